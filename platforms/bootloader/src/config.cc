/*
 * Reads key=value text into a Config that starts out with the built-in defaults. load_config opens
 * the file on the volume, checks that it is UTF-8 and hands the text to parse_config, which sends
 * each pair through apply to the parser for its key. Fields are written as lines are read, so an
 * error on one line keeps what earlier lines set and drops the rest. Failures are logged and not
 * passed on: the caller gets the config as it stands at that point.
 */
#include "bootloader/config.h"

#include "bootloader/log.h"

namespace bootloader {

namespace {

constexpr lib::StrView TARGET = "bootloader::config";
constexpr lib::StrView NAME = CONFIG_FILE_NAME;

// Removes every leading and trailing double quote.
lib::StrView strip_quotes(lib::StrView s) {
  // The two ends close in on each other, and the b < e tests stop a string made only of quotes
  // from running past itself: `""` gives an empty view. Quotes need not pair up, so `"abc` gives
  // abc.
  size_t b = 0, e = s.size();
  while (b < e && s.data()[b] == '"') ++b;
  while (e > b && s.data()[e - 1] == '"') --e;
  return s.slice(b, e);
}

lib::Result<void, ParseError> parse_paths(lib::StrView value, Config& config) {
  if (value.is_empty() || !value.starts_with('[') || !value.ends_with(']') || value.size() < 2)
    return lib::Err(ParseError("kernel_paths must be an array"));
  lib::Vec<lib::String> paths;
  // Commas split the list before quotes are removed, so a comma inside a quoted path still ends
  // the piece. `["a", "b",]` gives a and b, the empty piece after the last comma being skipped.
  for (lib::StrView piece : value.slice(1, value.size() - 1).split(',')) {
    lib::StrView name = strip_quotes(piece.trim());
    if (name.is_empty()) continue;
    paths.push(lib::String::from(name));
  }
  // A list with names replaces the earlier one instead of adding to it; `[]` leaves the earlier
  // list in force.
  if (!paths.is_empty()) config.kernel_paths = std::move(paths);
  return lib::Ok();
}

lib::Result<void, ParseError> parse_level(lib::StrView value, Config& config) {
  static constexpr struct {
    lib::StrView name;
    log::Level level;
  } LEVELS[] = {{"error", log::Level::Error},
                {"warn", log::Level::Warn},
                {"info", log::Level::Info},
                {"debug", log::Level::Debug},
                {"trace", log::Level::Trace}};
  // Quotes are optional, but the name must match in lower case: INFO is an error.
  const lib::StrView name = strip_quotes(value);
  for (const auto& l : LEVELS) {
    if (name == l.name) {
      config.log_level = l.level;
      return lib::Ok();
    }
  }
  return lib::Err(ParseError("invalid log level"));
}

lib::Result<void, ParseError> apply(lib::StrView key, lib::StrView value, Config& config) {
  if (key == "kernel_paths") return parse_paths(value, config);
  if (key == "log_level") return parse_level(value, config);
  // An unknown key leaves this null and ends in Ok, so it is ignored and its value is not even
  // parsed.
  uint64_t* field = nullptr;
  if (key == "kernel_base_paddr") field = &config.kernel_base_paddr;
  if (key == "phys_virt_offset") field = &config.phys_virt_offset;
  if (key == "multiboot_magic") field = &config.multiboot_magic;
  // TRY returns before the store, so a bad number leaves the field as it was.
  if (field) *field = TRY(parse_number(value));
  return lib::Ok();
}

// Digits after an optional "+", accumulated without overflow.
lib::Option<uint64_t> parse_digits(lib::StrView s, unsigned base) {
  // A lone "+" becomes empty and is refused. The hex prefix is cut off before this call, so
  // "0x+10" reads as 16.
  if (s.starts_with('+')) s = s.slice_from(1);
  if (s.is_empty()) return lib::None;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      return lib::None;
    }
    // "12" goes 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. 18446744073709551615 still fits; one more
    // overflows in the addition and gives None.
    if (__builtin_mul_overflow(v, uint64_t(base), &v) || __builtin_add_overflow(v, d, &v))
      return lib::None;
  }
  return v;
}

}  // namespace

Config Config::defaults() {
  Config c;
  // Order matters: load_kernel takes the first path that opens.
  c.kernel_paths.push(lib::String::from("hello-kernel"));
  c.kernel_paths.push(lib::String::from("hello-kernel.bin"));
  return c;
}

lib::fmt::Result PathList::fmt_debug(lib::fmt::Formatter& f) const {
  TRY(f.write_str("["));
  for (size_t i = 0; i < paths.len(); ++i) {
    TRY(f.write_fmt("{}\"{}\"", i ? ", " : "", paths[i].as_str()));
  }
  return f.write_str("]");
}

lib::Result<uint64_t, ParseError> parse_number(lib::StrView text) {
  lib::StrView t = strip_quotes(text.trim());
  // Underscores go before the prefix test, so 0xffff_8000 works as a grouped number and 0_x10 also
  // reads as hex 16.
  lib::String s;
  for (char c : t) {
    if (c != '_') s.push(c);
  }
  if (s.as_str().starts_with("0x") || s.as_str().starts_with("0X")) {
    auto v = parse_digits(s.as_str().slice_from(2), 16);
    if (v.is_none()) return lib::Err(ParseError("invalid hex number"));
    return *v;
  }
  auto v = parse_digits(s.as_str(), 10);
  if (v.is_none()) return lib::Err(ParseError("invalid number"));
  return *v;
}

lib::Result<void, ParseError> parse_config(lib::StrView text, Config& config) {
  for (lib::StrView line : text.split('\n')) {
    line = line.trim();
    if (line.is_empty() || line.starts_with('#')) continue;
    // The cut ignores quotes: `["a#b"]` is left as `["a`, which parse_paths then refuses for its
    // missing bracket.
    if (auto hash = line.find('#')) line = line.slice(0, *hash).trim();
    if (line.is_empty()) continue;
    auto kv = line.split_once('=');
    if (kv.is_none()) return lib::Err(ParseError("missing '='"));
    TRY(apply(kv->first.trim(), kv->second.trim(), config));
  }
  return lib::Ok();
}

Config load_config(VolumeSource& source) {
  Config config = Config::defaults();
  auto fs = source.open_file_system();
  if (fs.is_err()) {
    BL_LOG_WARN(TARGET, "config: get_image_file_system failed: {:?}", fs.error());
    return config;
  }
  auto root = (*fs)->open_root();
  if (root.is_err()) {
    BL_LOG_WARN(TARGET, "config: open_volume failed: {:?}", root.error());
    return config;
  }
  auto name = to_ucs2(NAME);
  auto file = (*root)->open(name->as_slice().data());
  if (file.is_err()) {
    BL_LOG_INFO(TARGET, "{} not found, using defaults", NAME);
    return config;
  }
  // Opening can succeed on a directory as well, so the kind is settled before any read; a
  // directory counts as no config file.
  auto dir = (*file)->is_directory();
  if (dir.is_err()) {
    BL_LOG_WARN(TARGET, "{}: open failed: {:?}", NAME, dir.error());
    BL_LOG_INFO(TARGET, "{} not found, using defaults", NAME);
    return config;
  }
  if (*dir) {
    file->reset();
    BL_LOG_INFO(TARGET, "{} not found, using defaults", NAME);
    return config;
  }
  auto size = (*file)->size();
  if (size.is_err()) {
    BL_LOG_WARN(TARGET, "{} read failed: {:?}", NAME, size.error());
    return config;
  }
  auto content = read_whole(**file, *size);
  if (content.is_err()) {
    BL_LOG_WARN(TARGET, "{} read failed: {:?}", NAME, content.error());
    return config;
  }
  lib::Slice<const uint8_t> bytes = content->as_slice();
  // The bytes are viewed as text below, so this check has to come first.
  if (!is_utf8(bytes)) {
    BL_LOG_WARN(TARGET, "{} is not valid UTF-8, using defaults", NAME);
    return config;
  }
  auto parsed =
      parse_config(lib::StrView(reinterpret_cast<const char*>(bytes.data()), bytes.len()), config);
  if (parsed.is_err()) BL_LOG_ERROR(TARGET, "{} parse error: {}", NAME, parsed.error());
  // Also reached after a parse error, so the log shows the values that will really be used.
  BL_LOG_INFO(TARGET,
              "{}: kernel_paths={:?} kernel_base_paddr={:#x} phys_virt_offset={:#x} "
              "multiboot_magic={:#x}",
              NAME, PathList{config.kernel_paths}, config.kernel_base_paddr,
              config.phys_virt_offset, config.multiboot_magic);
  return config;
}

}  // namespace bootloader
