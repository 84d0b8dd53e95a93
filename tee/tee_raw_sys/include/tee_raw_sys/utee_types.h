// The records of the TEE system calls, as trusted applications pass them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_raw_sys {

struct utee_params {
  uint64_t types;
  uint64_t vals[8];
};
static_assert(sizeof(utee_params) == 72 && offsetof(utee_params, vals) == 8);

// One attribute as a user passes it: a buffer (a = address, b = length) or, with bit 29 of
// the id set, two values.
struct utee_attribute {
  uint64_t a;
  uint64_t b;
  uint32_t attribute_id;
  uint32_t padding;

  bool is_value() const { return (attribute_id & TEE_ATTR_FLAG_VALUE) != 0; }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(utee_attribute) == 24 && offsetof(utee_attribute, b) == 8 &&
              offsetof(utee_attribute, attribute_id) == 16);

struct utee_object_info {
  uint32_t obj_type;
  uint32_t obj_size;
  uint32_t max_obj_size;
  uint32_t obj_usage;
  uint32_t data_size;
  uint32_t data_pos;
  uint32_t handle_flags;

  friend bool operator==(const utee_object_info&, const utee_object_info&) = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(utee_object_info) == 28 && offsetof(utee_object_info, obj_size) == 4 &&
              offsetof(utee_object_info, max_obj_size) == 8 &&
              offsetof(utee_object_info, obj_usage) == 12 &&
              offsetof(utee_object_info, data_size) == 16 &&
              offsetof(utee_object_info, data_pos) == 20 &&
              offsetof(utee_object_info, handle_flags) == 24);

}  // namespace tee_raw_sys
