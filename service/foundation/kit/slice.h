// Lists and byte strings that tell "never set" (nil) from "set but empty",
// which both codecs write differently (null/nil against []/empty).
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// A std::vector that remembers whether it was ever set. Default-constructed
// it is nil; constructed from elements (even none) or MakeEmpty() it is not.
template <class T>
class Slice : public std::vector<T> {
 public:
  Slice() = default;
  Slice(std::initializer_list<T> init) : std::vector<T>(init), set_(true) {}
  Slice(std::vector<T> v) : std::vector<T>(std::move(v)), set_(true) {}  // NOLINT: implicit by design
  template <class It>
  Slice(It first, It last) : std::vector<T>(first, last), set_(true) {}

  static Slice Empty() { return Slice(std::vector<T>{}); }
  static Slice Nil() { return Slice(); }

  bool IsNil() const { return this->empty() && !set_; }
  void MakeEmpty() { this->clear(); set_ = true; }
  void MakeNil() { this->clear(); set_ = false; }

  friend bool operator==(const Slice& a, const Slice& b) {
    return a.IsNil() == b.IsNil() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool set_ = false;
};

// A byte string that remembers whether it was ever set.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string s) : data_(std::move(s)), set_(true) {}  // NOLINT: implicit by design
  Bytes(std::string_view s) : data_(s), set_(true) {}         // NOLINT
  Bytes(const char* s) : data_(s), set_(true) {}              // NOLINT
  Bytes(const void* p, size_t n) : data_(static_cast<const char*>(p), n), set_(true) {}

  static Bytes Nil() { return Bytes(); }
  static Bytes Empty() { return Bytes(std::string()); }

  bool IsNil() const { return data_.empty() && !set_; }
  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  const char* data() const { return data_.data(); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data_.data()); }
  const std::string& str() const { return data_; }
  std::string& mutable_str() { set_ = true; return data_; }
  std::string_view view() const { return data_; }
  operator std::string_view() const { return data_; }  // NOLINT

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.IsNil() == b.IsNil() && a.data_ == b.data_;
  }

 private:
  std::string data_;
  bool set_ = false;
};

}  // namespace kit
