// JSON tokenizer with line and column in its error texts, and a compact writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qnspec {

struct JsonNumber {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class JsonReader {
 public:
  // Nesting budget: the 128th nested object or array fails.
  static constexpr int kDepthBudget = 128;

  explicit JsonReader(std::string_view body) : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips whitespace; the next byte, or -1 at the end of the body.
  int peek();
  void bump() { ++p_; }

  // At '[' or '{' (not yet taken): spends one nesting unit.
  bool enter();
  void leave() { ++depth_left_; }

  // At '"': the unescaped string, which must be valid UTF-8.
  bool string(std::string& out);
  // At '"': the unescaped bytes, not checked for UTF-8 (byte fields).
  bool string_bytes(std::string& out) { return string_raw(out, false); }
  // At '"': a key, in place when it has no escapes, else unescaped into scratch.
  bool key(std::string_view& out);
  // At '-' or a digit.
  bool number(JsonNumber& out);
  // At 't', 'f' or 'n'.
  bool boolean(bool& out);
  bool null();

  // Sequence and object steps. `first` starts true; `more` tells whether an element or entry
  // follows. Objects stop at the key: the caller reads it with key() and then calls colon().
  bool seq_next(bool& first, bool& more);
  bool map_next(bool& first, bool& more);
  bool colon();
  // After the last element or entry the caller wants: takes ']' or '}'.
  bool end_seq();
  bool end_map();
  // Only whitespace may follow the value.
  bool end();

  bool skip_value();
  // Consumes the value at the cursor where possible and fails with
  // "invalid type: <found>, expected <expected>".
  bool invalid_type(std::string_view expected);
  // Fails with a text, positioned at the cursor.
  bool fail(std::string_view message);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  static std::string describe(const JsonNumber& n);

 private:
  bool string_raw(std::string& out, bool validate);
  bool hex4(std::uint32_t& out);
  bool literal(std::string_view word);
  bool next_item(char closer, std::string_view what, bool& first, bool& more);
  bool close(char closer, std::string_view what);
  bool eof_error(std::string_view what);
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kDepthBudget;
  std::string scratch_;
  std::string error_;
};

// Compact JSON: no whitespace, standard escapes, fields in the order written.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool v);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void f32(float v);
  void str(std::string_view v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // A record's writer refused a value (the first refusal is kept). The text is then incomplete
  // and must be discarded as a whole.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  std::string out_;
  bool comma_ = false;
  std::string error_;
};

}  // namespace qnspec
