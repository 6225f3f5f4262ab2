#pragma once
// Request and response values of the engine's HTTP client: header maps with
// lower-case names, shared immutable bodies, and the request builder with its error
// state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/expected.h"
#include "qnconnector/http_error.h"
#include "qnspec/host.h"

namespace qnconnector::client {

// Header fields in insertion order; names are stored lower-case, a name may repeat.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool sensitive = false;  // printed as Sensitive by debug()
  };

  // Token characters only, non-empty.
  static bool valid_name(std::string_view name);
  // No CR, LF or NUL.
  static bool valid_value(std::string_view value);

  // Adds one more value for the name; false (and nothing added) when either is invalid.
  bool append(std::string_view name, std::string_view value, bool sensitive = false);
  // Replaces every value of the name with this one.
  bool insert(std::string_view name, std::string_view value, bool sensitive = false);
  // Removes every value of the name; how many went.
  size_t remove(std::string_view name);

  // The first value of the name (any case).
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // {"name": "value", "authorization": Sensitive}
  std::string debug() const;

 private:
  std::vector<Field> fields_;
};

// An immutable byte buffer shared by reference: copies share the bytes; nothing here
// ever copies them.
class Body {
 public:
  Body() = default;
  // Takes the bytes over.
  static Body from_vector(std::vector<uint8_t> bytes);
  static Body from_string(std::string text);
  // Shares a buffer someone else owns.
  static Body shared(std::shared_ptr<const std::vector<uint8_t>> bytes);
  // A view into memory that `owner` keeps alive.
  static Body view(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
    return Body(std::move(owner), data, size);
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Whether two bodies share the same bytes (not a comparison of contents).
  bool same_bytes(const Body& o) const { return data_ == o.data_ && size_ == o.size_; }
  // `n` bytes from `off`, sharing this body's owner. REQUIRES: off + n <= size().
  Body slice(size_t off, size_t n) const { return Body(owner_, data_ + off, n); }
  // Holders of this body's bytes, this one included (0 for an empty body).
  long use_count() const { return owner_.use_count(); }

 private:
  Body(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A complete request: method, absolute URI, headers and an in-memory body.
struct Request {
  std::string method;
  qnspec::Url url;
  HeaderMap headers;
  Body body;

  // The URI's text form: scheme "://" authority path ["?" query].
  std::string uri() const { return url.text(); }
  // "/path?query".
  std::string target() const;
  // Headers shown by debug(): sensitive values hidden.
  std::string debug() const;
};

// Builds a Request; the first bad input puts it in its error state and build() returns
// that error (InvalidRequest with the reason as cause).
class RequestBuilder {
 public:
  RequestBuilder() = default;
  RequestBuilder(std::string_view method, std::string_view uri) { this->method(method).uri(uri); }

  RequestBuilder& method(std::string_view m);
  RequestBuilder& uri(std::string_view u);
  RequestBuilder& header(std::string_view name, std::string_view value, bool sensitive = false);
  RequestBuilder& body(Body b);
  bool has_error() const { return error_.has_value(); }

  // Moves the request out; the builder is spent.
  infra::Expected<Request, Error> build();

 private:
  void fail(std::string why);
  Request req_;
  bool have_uri_ = false;
  std::optional<std::string> error_;
};

// A message text used as an error cause.
struct Reason {
  std::string text;
  std::string to_string() const { return text; }
  std::string debug() const;
};

}  // namespace qnconnector::client
