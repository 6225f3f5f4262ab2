// Path fields: the raw bytes of a file-system path, which need not be valid UTF-8. Valid UTF-8
// goes out as text; anything else as MessagePack bin or a JSON array of byte values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qnspec {
class MpReader;
class MpWriter;
class JsonReader;
class JsonWriter;
}  // namespace qnspec

namespace qnspec::path_handling {

// "\"...\"" with escapes, each byte outside valid UTF-8 as \xHH.
std::string debug_path(std::string_view path);

// Reads one path value; `log_line` is the text logged (with the debug form) when the value came
// as bytes, and `target` the module the line is logged under.
bool read_path_msgpack(MpReader& r, std::string& out, std::string_view target, std::string_view log_line);
bool read_path_json(JsonReader& r, std::string& out, std::string_view target, std::string_view log_line);
void write_path(MpWriter& w, std::string_view path, std::string_view target);
void write_path(JsonWriter& w, std::string_view path, std::string_view target);

// Field kind of a path held as its bytes.
struct Kind {
  static bool read(MpReader& r, std::string& out);
  static bool read(JsonReader& r, std::string& out);
  static void write(MpWriter& w, const std::string& v);
  static void write(JsonWriter& w, const std::string& v);
  static void debug(std::string& out, const std::string& v);
};

}  // namespace qnspec::path_handling

namespace qnspec::arc_path_handling {

// One path shared by several in-flight items; its bytes never change after reading.
using SharedPath = std::shared_ptr<const std::string>;

struct Kind {
  static bool read(MpReader& r, SharedPath& out);
  static bool read(JsonReader& r, SharedPath& out);
  // REQUIRES: v is not null.
  static void write(MpWriter& w, const SharedPath& v);
  static void write(JsonWriter& w, const SharedPath& v);
  static void debug(std::string& out, const SharedPath& v);
};

}  // namespace qnspec::arc_path_handling

namespace qnspec::optional_path_handling {

// Nil or null is absent, both ways; a present path is read and written as a path field.
struct Kind {
  static bool read(MpReader& r, std::optional<std::string>& out);
  static bool read(JsonReader& r, std::optional<std::string>& out);
  static void write(MpWriter& w, const std::optional<std::string>& v);
  static void write(JsonWriter& w, const std::optional<std::string>& v);
  static void debug(std::string& out, const std::optional<std::string>& v);
};

}  // namespace qnspec::optional_path_handling
