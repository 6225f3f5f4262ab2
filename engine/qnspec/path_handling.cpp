#include "qnspec/path_handling.h"

#include "qnspec/log.h"
#include "qnspec/record_codec.h"

namespace qnspec::path_handling {
namespace {

constexpr std::string_view kTarget = "qnspec::path_handling";
constexpr std::string_view kReadLine = "Deserializing path with invalid UTF-8 characters. Path=";
constexpr std::string_view kWriteLine = "Serializing path with invalid UTF-8 characters. Path=";
constexpr std::string_view kExpected = "a string or array of bytes";

void log_bytes(std::string_view target, std::string_view line, std::string_view path) {
  std::string message(line);
  message += debug_path(path);
  log::write(log::Level::Info, target, message);
}


bool read_byte_array_mp(MpReader& r, std::uint32_t n, std::string& out) {
  if (!r.enter()) return false;
  out.clear();
  out.reserve(std::min<std::size_t>(n, r.remaining()));
  for (std::uint32_t k = 0; k < n; ++k) {
    std::uint8_t b = 0;
    if (!wire::IntKind<std::uint8_t>::read(r, b)) return false;
    out += static_cast<char>(b);
  }
  r.leave();
  return true;
}

}  // namespace

std::string debug_path(std::string_view path) { return text::quoted(path); }

bool read_path_msgpack(MpReader& r, std::string& out, std::string_view target, std::string_view log_line) {
  MpHead h;
  if (!r.head(h)) return false;
  switch (h.type) {
    case MpType::Str:
    case MpType::Bin: {
      std::string_view s;
      if (!r.payload(h.len, s)) return false;
      out.assign(s);
      // Text that is valid UTF-8 is a plain path; anything that came as bytes is logged.
      if (h.type == MpType::Bin || !text::is_utf8(s)) log_bytes(target, log_line, out);
      return true;
    }
    case MpType::Array:
      if (!read_byte_array_mp(r, h.len, out)) return false;
      log_bytes(target, log_line, out);
      return true;
    default:
      return wire::mp_invalid_type(r, h, kExpected);
  }
}

bool read_path_json(JsonReader& r, std::string& out, std::string_view target, std::string_view log_line) {
  const int c = r.peek();
  if (c == '"') return r.string(out);
  if (c != '[') return r.invalid_type(kExpected);
  if (!r.enter()) return false;
  r.bump();
  out.clear();
  bool first = true, more = true;
  for (;;) {
    if (!r.seq_next(first, more)) return false;
    if (!more) break;
    std::uint8_t b = 0;
    if (!wire::IntKind<std::uint8_t>::read(r, b)) return false;
    out += static_cast<char>(b);
  }
  r.bump();
  r.leave();
  log_bytes(target, log_line, out);
  return true;
}

void write_path(MpWriter& w, std::string_view path, std::string_view target) {
  if (text::is_utf8(path)) return w.str(path);
  log_bytes(target, kWriteLine, path);
  w.bin(path);
}

void write_path(JsonWriter& w, std::string_view path, std::string_view target) {
  if (text::is_utf8(path)) return w.str(path);
  log_bytes(target, kWriteLine, path);
  w.begin_array();
  for (char c : path) w.uint(static_cast<unsigned char>(c));
  w.end_array();
}

bool Kind::read(MpReader& r, std::string& out) { return read_path_msgpack(r, out, kTarget, kReadLine); }
bool Kind::read(JsonReader& r, std::string& out) { return read_path_json(r, out, kTarget, kReadLine); }
void Kind::write(MpWriter& w, const std::string& v) { write_path(w, v, kTarget); }
void Kind::write(JsonWriter& w, const std::string& v) { write_path(w, v, kTarget); }
void Kind::debug(std::string& out, const std::string& v) { out += debug_path(v); }

}  // namespace qnspec::path_handling

namespace qnspec::arc_path_handling {
namespace {
constexpr std::string_view kTarget = "qnspec::arc_path_handling";
constexpr std::string_view kReadLine = "Deserializing path with invalid UTF-8 characters. Path=";
}  // namespace

bool Kind::read(MpReader& r, SharedPath& out) {
  std::string path;
  if (!path_handling::read_path_msgpack(r, path, kTarget, kReadLine)) return false;
  out = std::make_shared<const std::string>(std::move(path));
  return true;
}
bool Kind::read(JsonReader& r, SharedPath& out) {
  std::string path;
  if (!path_handling::read_path_json(r, path, kTarget, kReadLine)) return false;
  out = std::make_shared<const std::string>(std::move(path));
  return true;
}
void Kind::write(MpWriter& w, const SharedPath& v) { path_handling::write_path(w, *v, kTarget); }
void Kind::write(JsonWriter& w, const SharedPath& v) { path_handling::write_path(w, *v, kTarget); }
void Kind::debug(std::string& out, const SharedPath& v) {
  out += v ? path_handling::debug_path(*v) : std::string("None");
}

}  // namespace qnspec::arc_path_handling

namespace qnspec::optional_path_handling {
namespace {
constexpr std::string_view kTarget = "qnspec::optional_path_handling";
constexpr std::string_view kReadLine = "Deserializing optional path with invalid UTF-8 characters. Path=";
}  // namespace

bool Kind::read(MpReader& r, std::optional<std::string>& out) {
  if (r.next_is_nil()) {
    MpHead h;
    r.head(h);
    out.reset();
    return true;
  }
  return path_handling::read_path_msgpack(r, out.emplace(), kTarget, kReadLine);
}
bool Kind::read(JsonReader& r, std::optional<std::string>& out) {
  if (r.peek() == 'n') {
    out.reset();
    return r.null();
  }
  return path_handling::read_path_json(r, out.emplace(), kTarget, kReadLine);
}
void Kind::write(MpWriter& w, const std::optional<std::string>& v) {
  if (v) path_handling::write_path(w, *v, kTarget);
  else w.nil();
}
void Kind::write(JsonWriter& w, const std::optional<std::string>& v) {
  if (v) path_handling::write_path(w, *v, kTarget);
  else w.null();
}
void Kind::debug(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(" + path_handling::debug_path(*v) + ")";
}

}  // namespace qnspec::optional_path_handling
