// The byte source and sink of a descriptor transfer: a `Read` that knows how much is left
// (`ReadBuf`, what a write takes from) and a `Write` that knows how much room is left
// (`WriteBuf`, what a read fills). Descriptor objects and sockets take them by reference.
#pragma once

#include "kio/io.h"
#include "kio/iobuf.h"

namespace kio {

class ReadBuf : public Read, public IoBuf {};
class WriteBuf : public Write, public IoBufMut {};

}  // namespace kio
