#pragma once
// The engine error: a shared, immutable kind with a fixed code and printed text,
// plus an abort hint that can be set once and tells the caller to stop the whole job.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "infra/io_error.h"
#include "syncer/error_kinds.h"

namespace infra::error {
class Error;
}
namespace infra::runtime {
class JoinError;
}

namespace syncer::error {

// An error of another layer kept inside a kind: its printed and debug texts,
// and the original value for callers that need more than the text.
class Wrapped {
 public:
  Wrapped() = default;
  Wrapped(std::string display, std::string debug) : display_(std::move(display)), debug_(std::move(debug)) {}
  template <class T>
  static Wrapped of(T value, std::string display, std::string debug) {
    Wrapped w(std::move(display), std::move(debug));
    w.payload_ = std::make_shared<const T>(std::move(value));
    w.type_ = &typeid(T);
    return w;
  }
  const std::string& display() const { return display_; }
  const std::string& debug() const { return debug_; }
  // The original value when it was of type T, else null.
  template <class T>
  const T* get() const {
    return type_ && *type_ == typeid(T) ? static_cast<const T*>(payload_.get()) : nullptr;
  }

 private:
  std::string display_;
  std::string debug_;
  std::shared_ptr<const void> payload_;
  const std::type_info* type_ = nullptr;
};

using SharedPath = std::shared_ptr<const std::string>;

class ErrorKind {
 public:
  enum class Tag : uint8_t {
#define SYNCER_ERROR_TAG(name, code, print) name,
    SYNCER_ERROR_KINDS(SYNCER_ERROR_TAG)
#undef SYNCER_ERROR_TAG
  };
  static constexpr int kCount = 99;

  explicit ErrorKind(Tag tag) : tag_(tag) {}
  ErrorKind(Tag tag, std::string text) : tag_(tag) { text_ = std::move(text); }

  // Carried values, set by the maker of the kind (see error_kinds.h for which kind uses which).
  ErrorKind&& text(std::string v) && { text_ = std::move(v); return std::move(*this); }
  ErrorKind&& text2(std::string v) && { text2_ = std::move(v); return std::move(*this); }
  ErrorKind&& path(std::string v) && { path_ = std::make_shared<const std::string>(std::move(v)); return std::move(*this); }
  ErrorKind&& path(SharedPath v) && { path_ = std::move(v); return std::move(*this); }
  ErrorKind&& path2(std::string v) && { path2_ = std::make_shared<const std::string>(std::move(v)); return std::move(*this); }
  ErrorKind&& counts(uint64_t a, uint64_t b = 0, uint64_t c = 0) && { a_ = a; b_ = b; c_ = c; return std::move(*this); }
  ErrorKind&& inner(Wrapped w) && { inner_ = std::move(w); return std::move(*this); }

  Tag tag() const { return tag_; }
  int64_t errcode() const { return code_of(tag_); }
  static int64_t code_of(Tag tag);
  static const char* name_of(Tag tag);
  // The printed text.
  std::string to_string() const;

  const std::string& text_value() const { return text_; }
  const std::string& text2_value() const { return text2_; }
  const std::string& path_value() const;
  const std::string& path2_value() const;
  uint64_t count(int i) const { return i == 0 ? a_ : i == 1 ? b_ : c_; }
  const Wrapped& inner_value() const { return inner_; }

 private:
  friend struct KindView;
  Tag tag_;
  std::string text_, text2_;
  SharedPath path_, path2_;
  uint64_t a_ = 0, b_ = 0, c_ = 0;
  Wrapped inner_;
};

class Error {
 public:
  using Tag = ErrorKind::Tag;

  explicit Error(ErrorKind kind) : kind_(std::make_shared<const ErrorKind>(std::move(kind))) {}
  Error(Tag tag) : Error(ErrorKind(tag)) {}
  static Error new_(ErrorKind kind) { return Error(std::move(kind)); }
  // Kind Unknown carrying a copy of the message.
  static Error unknown(std::string_view message) { return Error(ErrorKind(Tag::Unknown, std::string(message))); }

  // Conversions from the errors of other layers.
  static Error from_text(std::string text) { return Error(ErrorKind(Tag::Unknown, std::move(text))); }
  static Error from_io(const std::error_code& ec);
  static Error from_io(const infra::io::Error& e);
  static Error from_io_text(std::string text);  // an I/O failure known only by its text
  static Error from_infra(const infra::error::Error& e);
  static Error from_join(const infra::runtime::JoinError& e);
  static Error reply_dropped() { return Error(Tag::ReplyDropped); }
  static Error permit_acquire() { return Error(Tag::PermitAcquire); }
  static Error cpu_pool_build(std::string text) { return Error(ErrorKind(Tag::CpuPoolBuild).inner(Wrapped(text, text))); }
  static Error channel_send(std::string text) { return Error(ErrorKind(Tag::ChannelSend, std::move(text))); }

  Error(const Error& o) : kind_(o.kind_), hint_(o.hint_.load(std::memory_order_acquire)) {}
  Error(Error&& o) noexcept : kind_(std::move(o.kind_)), hint_(o.hint_.load(std::memory_order_acquire)) {}
  Error& operator=(const Error& o) {
    kind_ = o.kind_;
    hint_.store(o.hint_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  Error& operator=(Error&& o) noexcept {
    kind_ = std::move(o.kind_);
    hint_.store(o.hint_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }

  const ErrorKind& kind() const { return *kind_; }
  Tag tag() const { return kind_->tag(); }
  int64_t errcode() const { return kind_->errcode(); }
  // Sets the hint if unset; a set hint never changes. Copies made earlier keep their state.
  void set_abort_hint() const { hint_.store(true, std::memory_order_release); }
  bool abort_hint() const { return hint_.load(std::memory_order_acquire); }
  // The cache-server view: a Network error becomes QuillmereUnavailable with an unset
  // hint; anything else is a copy.
  Error map_err_kw_specific() const;

  // The printed text of the kind.
  std::string to_string() const { return kind_->to_string(); }
  // "Error { kind: <printed text>, abort_hint: false }"
  std::string debug() const;

 private:
  std::shared_ptr<const ErrorKind> kind_;
  mutable std::atomic<bool> hint_{false};
};

}  // namespace syncer::error
