// The TA request protocol: the records the kernel exchanges with a trusted application's
// server over the Unix-domain stream socket "/tmp/<uuid>.sock", and their compact encoding.
//
// Encoding: every unsigned integer (u32 fields, lengths, variant numbers) is a variable-length
// integer: below 251 one byte; below 2^16 the byte 251 and a u16; below 2^32 252 and a u32;
// otherwise 253 and a u64 (all little endian). A choice record starts with its variant
// number; text and byte vectors are their length then their bytes; fields follow one another
// in order. A ParamType travels as its position in the list below, not its value.
//
// Frame (kernel to server): the encoded request's length as a u32 little endian, then the
// record. Reply (server to kernel, OpenSession and InvokeCommand only): the encoded response
// alone, in at most REPLY_MAX bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/result.h"
#include "lib/slice.h"
#include "lib/string.h"
#include "lib/vec.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel::protocal {

inline constexpr size_t REPLY_MAX = 1024;

// The GlobalPlatform parameter-type numbers.
enum class ParamType : uint32_t {
  None = 0,
  ValueInput = 1,
  ValueOutput = 2,
  ValueInout = 3,
  MemrefInput = 5,
  MemrefOutput = 6,
  MemrefInout = 7,
};

struct Value {
  uint32_t a = 0;
  uint32_t b = 0;
  friend bool operator==(const Value&, const Value&) = default;
};

struct TEEParam {
  lib::Vec<uint8_t> data;  // the bytes of a memory-reference parameter
  Value value;
};

struct Parameter {
  TEEParam raw;
  ParamType param_type = ParamType::None;
};

// Exactly four parameters; the default is four empty ones.
struct Parameters {
  Parameter params[4];
};

enum class RequestKind : uint32_t {
  OpenSession = 0,
  CloseSession = 1,
  InvokeCommand = 2,
  RequestCancellation = 3,
  Panic = 4,
};

// One request; only the fields of its kind are encoded.
struct TeeRequest {
  RequestKind kind = RequestKind::Panic;
  lib::String uuid;                // OpenSession
  uint32_t connection_method = 0;  // OpenSession
  uint32_t session_id = 0;         // CloseSession, InvokeCommand, RequestCancellation
  uint32_t cmd_id = 0;             // InvokeCommand
  uint32_t panic_code = 0;         // Panic
  Parameters params;               // OpenSession, InvokeCommand

  static TeeResult<TeeRequest> open_session(lib::StrView uuid, uint32_t connection_method);
  static TeeRequest close_session(uint32_t session_id);
  static TeeRequest invoke_command(uint32_t session_id, uint32_t cmd_id);
  static TeeRequest panic(uint32_t panic_code);
};

enum class ResponseKind : uint32_t {
  OpenSession = 0,
  CloseSession = 1,
  InvokeCommand = 2,
  RequestCancellation = 3,
};

struct TeeResponse {
  ResponseKind kind = ResponseKind::CloseSession;
  uint32_t session_id = 0;  // OpenSession
  uint32_t result = 0;      // every kind
  Parameters params;        // InvokeCommand
};

enum class DecodeError : uint8_t {
  Truncated,  // the bytes end inside the record
  Invalid,    // a variant, kind or prefix out of range, a value too large, text not UTF-8
  NoMemory,   // a byte vector the heap cannot hold
};

// The encoded size of a record.
size_t encoded_len(const TeeRequest& r);
size_t encoded_len(const TeeResponse& r);
// The record's bytes, written into a buffer of exactly encoded_len bytes; OutOfMemory when
// none can be had.
TeeResult<lib::Vec<uint8_t>> encode(const TeeRequest& r);
TeeResult<lib::Vec<uint8_t>> encode(const TeeResponse& r);
// The request frame: the length as a u32 little endian, then the record.
TeeResult<lib::Vec<uint8_t>> encode_frame(const TeeRequest& r);

// Decodes one record from the start of `bytes`, ignoring what follows it. A byte vector
// longer than the bytes left is Truncated before anything is reserved for it.
lib::Result<TeeResponse, DecodeError> decode_response(lib::Bytes bytes);
lib::Result<TeeRequest, DecodeError> decode_request(lib::Bytes bytes);

// The variable-length form of v into out (at most 9 bytes); the count written.
size_t put_varint(uint64_t v, uint8_t* out);

}  // namespace tee_kernel::protocal
