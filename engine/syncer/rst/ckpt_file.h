#pragma once
// The checkpoint-file serializer shared by the engine's checkpoint files (the map
// checkpoint and the restore checkpoint): a 16-byte header (magic, serializer version, file
// version, compression flag), a self-describing schema of the stored record, then the record.
//
// Values: unsigned integers little-endian; a text is its u64 byte length and the bytes; a
// bool one byte (1 true, anything else false); an optional one presence byte (1 present)
// and the value; a list its u64 count and the elements; a record its fields back to back.
//
// Reading goes through an 8192-byte buffer in one pass and never reserves more than what is
// left of the input; failures come back as texts in the serializer's debug form.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "infra/expected.h"

namespace syncer::rst::ckpt_file {

inline constexpr char kMagic[9] = {'V', 'L', 'M', 'R', 'C', 'K', 'P', 'T', 0};
inline constexpr uint16_t kSerializerVersion = 2;
inline constexpr size_t kBufSize = 8192;
inline constexpr size_t kHeaderSize = 16;

// A schema node.
struct Node {
  enum Tag : uint8_t { Record = 1, Primitive = 3, List = 4, Optional = 7 };
  enum Kind : uint8_t { U64 = 8, Text = 9, Bool = 12 };
  // Layout bytes after a text kind and a list.
  static constexpr uint8_t kLayoutText = 3, kLayoutPath = 0, kLayoutList = 3;

  struct Field;
  uint8_t tag = Primitive;
  uint8_t kind = 0;    // Primitive
  uint8_t layout = 0;  // Primitive of kind Text, List
  std::string name;    // Record
  std::optional<uint64_t> size, align;
  std::vector<Field> fields;  // Record
  std::vector<Node> inner;    // List and Optional: the one element node

  static Node record(std::string name, uint64_t size, uint64_t align, std::vector<Field> fields);
  static Node u64();
  static Node text();
  static Node path();
  static Node boolean();
  static Node list(Node elem, uint8_t layout = kLayoutList);
  static Node optional(Node elem);

 private:
  static Node prim(uint8_t kind, uint8_t layout);
};
struct Node::Field {
  std::string name;
  Node node;
  std::optional<uint64_t> offset;
};
inline Node Node::u64() { return prim(U64, 0); }
inline Node Node::text() { return prim(Text, kLayoutText); }
inline Node Node::path() { return prim(Text, kLayoutPath); }
inline Node Node::boolean() { return prim(Bool, 0); }

// A failed read: the text is the failure's debug form.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes being written: kept whole (encode) or drained to a file descriptor every 8192 bytes.
class Out {
 public:
  Out() = default;
  explicit Out(int fd) : fd_(fd) {}

  void u8(uint8_t v);
  void le(uint64_t v, int n);
  void u64(uint64_t v) { le(v, 8); }
  void text(std::string_view s);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void opt_u64(std::optional<uint64_t> v);
  void opt_text(const std::optional<std::string>& v);
  void node(const Node& n);
  void header(uint32_t file_version);

  // The bytes kept (encode only).
  std::string take() { return std::move(buf_); }
  // Writes what is left; the first write error.
  std::error_code flush();

 private:
  void drain_if_full();
  int fd_ = -1;
  std::string buf_;
  std::error_code err_;
};

// Bytes being read, from memory or from a file through an 8192-byte buffer.
class In {
 public:
  explicit In(std::string_view bytes) : mem_(bytes), left_(bytes.size()) {}
  // `size`: the file's length, the bound for every count read from it.
  In(int fd, uint64_t size) : fd_(fd), left_(size) {}

  uint8_t u8();
  uint64_t le(int n);
  uint64_t u64() { return le(8); }
  std::string text();
  // A text that must be valid UTF-8.
  std::string utf8();
  bool boolean() { return u8() == 1; }
  bool present() { return u8() == 1; }
  std::optional<std::string> opt_utf8();
  // A count of elements each at least `min_size` bytes long, checked against what is left.
  uint64_t count(uint64_t min_size);
  uint64_t left() const { return left_; }

 private:
  void fill();
  int fd_ = -1;
  std::string_view mem_;
  std::string buf_;
  size_t at_ = 0;
  uint64_t left_;
};

// Reads the header; returns the file version. Fails when the magic, the serializer version,
// a version above `expected_version` or compression rule the file out.
uint32_t read_header(In& in, uint32_t expected_version);
// Reads the stored schema and compares its structure with `expected`.
void check_schema(In& in, const Node& expected, uint32_t version);
Node read_node(In& in);
// The first structural difference, as "At location [..]: ..", or none.
std::optional<std::string> diff(const Node& expected, const Node& stored);

// Creates or truncates the file at `path` (owner-only), writes `write`'s bytes through the
// buffer and syncs them to disk; the first error.
std::error_code write_file(const std::string& path, const std::function<void(Out&)>& write);

}  // namespace syncer::rst::ckpt_file
