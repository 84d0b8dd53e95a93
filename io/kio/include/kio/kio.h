// The I/O library in one include: byte streams, seeking, buffered reading, transfers,
// in-memory streams, cursors, adapters, buffered and line writers, and copy.
#pragma once

#include "kio/adapters.h"
#include "kio/bufread.h"
#include "kio/bufreader.h"
#include "kio/bufwriter.h"
#include "kio/by_ref.h"
#include "kio/bytes.h"
#include "kio/copy.h"
#include "kio/cursor.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/linewriter.h"
#include "kio/seek.h"
