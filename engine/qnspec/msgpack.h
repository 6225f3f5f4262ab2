// MessagePack pull reader and append-only writer. The reader walks the body in place: it hands
// out one value header at a time and the record readers build their records straight from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qnspec {

enum class MpType : std::uint8_t { Nil, Bool, UInt, Int, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

// One value's marker and the data that follows it directly. Str, Bin and Ext payloads are left
// in the input; Array and Map entries follow.
struct MpHead {
  MpType type = MpType::Nil;
  std::uint8_t marker = 0;
  bool boolean = false;
  std::uint64_t u = 0;    // UInt
  std::int64_t i = 0;     // Int: every signed encoding, negative fixint included
  double f = 0;           // F32 (widened) and F64
  std::uint32_t len = 0;  // payload bytes (Str, Bin, Ext) or entries (Array, Map)
};

// The name of a marker in error texts: "FixStr(3)", "Map16", "Reserved", ...
std::string mp_marker_name(std::uint8_t marker);

class MpReader {
 public:
  // Nesting budget: at most 1023 arrays, maps or extension values inside each other.
  static constexpr int kDepthBudget = 1024;

  explicit MpReader(std::span<const std::uint8_t> body);
  MpReader(const MpReader&) = delete;
  MpReader& operator=(const MpReader&) = delete;

  // Reads the next marker and its fixed-size data.
  bool head(MpHead& h);
  // True when the next value is nil; nothing is taken.
  bool next_is_nil() const { return p_ < end_ && *p_ == 0xC0; }
  // Takes n payload bytes; refuses a length beyond the remaining input.
  bool payload(std::uint32_t n, std::string_view& out);
  // Spends one nesting unit; fails with "depth limit exceeded" on the last one.
  bool enter();
  void leave() { ++depth_left_; }
  // Skips the rest of a value whose head was read, nested values included.
  bool skip(const MpHead& h);
  bool skip_value();

  // Records the first failure; always returns false.
  bool fail(std::string message);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  bool need(std::size_t n, bool marker);
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_left_ = kDepthBudget;
  std::string error_;
};

// Appends to one growing buffer. Named form (maps keyed by wire keys) by default; the
// positional form writes records as arrays of their values.
class MpWriter {
 public:
  explicit MpWriter(bool named = true) : named_(named) {}

  bool named() const { return named_; }
  void nil();
  void boolean(bool v);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void f32(float v);
  void str(std::string_view v);
  void bin(std::string_view bytes);
  void array_header(std::uint32_t n);
  void map_header(std::uint32_t n);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

  // A record's writer refused a value (the first refusal is kept). The bytes are then
  // incomplete and must be discarded as a whole.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void be(std::uint64_t v, int width);
  std::string out_;
  bool named_;
  std::string error_;
};

}  // namespace qnspec
