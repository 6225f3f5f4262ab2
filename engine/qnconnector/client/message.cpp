#include "qnconnector/client/message.h"

#include "infra/debugfmt.h"

namespace qnconnector::client {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool same_name(std::string_view stored, std::string_view asked) {
  if (stored.size() != asked.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i)
    if (stored[i] != lower(asked[i])) return false;
  return true;
}

std::string quoted(std::string_view s) { return infra::debugfmt::quoted(s); }
}  // namespace

bool HeaderMap::valid_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool HeaderMap::valid_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HeaderMap::append(std::string_view name, std::string_view value, bool sensitive) {
  if (!valid_name(name) || !valid_value(value)) return false;
  fields_.push_back(Field{lowered(name), std::string(value), sensitive});
  return true;
}

bool HeaderMap::insert(std::string_view name, std::string_view value, bool sensitive) {
  if (!valid_name(name) || !valid_value(value)) return false;
  remove(name);
  return append(name, value, sensitive);
}

size_t HeaderMap::remove(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (same_name(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (same_name(f.name, name)) out.emplace_back(f.value);
  return out;
}

std::string HeaderMap::debug() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += quoted(fields_[i].name) + ": " + (fields_[i].sensitive ? std::string("Sensitive") : quoted(fields_[i].value));
  }
  return out + "}";
}

Body Body::from_vector(std::vector<uint8_t> bytes) {
  return shared(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

Body Body::from_string(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  const auto* p = reinterpret_cast<const uint8_t*>(owner->data());
  const size_t n = owner->size();
  return Body(std::move(owner), p, n);
}

Body Body::shared(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!bytes) return Body();
  const uint8_t* p = bytes->data();
  const size_t n = bytes->size();
  return Body(std::move(bytes), p, n);
}

std::string Request::target() const {
  std::string t = url.path.empty() ? std::string("/") : url.path;
  if (url.query) t += "?" + *url.query;
  return t;
}

std::string Request::debug() const {
  return "Request { method: " + method + ", uri: " + quoted(uri()) + ", headers: " + headers.debug() +
         ", body: " + std::to_string(body.size()) + " bytes }";
}

RequestBuilder& RequestBuilder::method(std::string_view m) {
  if (error_) return *this;
  if (!HeaderMap::valid_name(m)) fail("invalid HTTP method");
  else req_.method = std::string(m);
  return *this;
}

RequestBuilder& RequestBuilder::uri(std::string_view u) {
  if (error_) return *this;
  auto url = qnspec::parse_url(u);
  if (!url || !url->host) {
    fail("invalid uri character or not an absolute URI");
    return *this;
  }
  if (url->scheme != "https" && url->scheme != "http") {
    fail("unsupported URI scheme");
    return *this;
  }
  // The parser drops tabs and line breaks; anything else the request line cannot carry is refused.
  const std::string target = url->path + url->query.value_or("");
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      fail("invalid uri character");
      return *this;
    }
  }
  req_.url = std::move(*url);
  have_uri_ = true;
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value, bool sensitive) {
  if (error_) return *this;
  if (!HeaderMap::valid_name(name)) fail("invalid HTTP header name");
  else if (!HeaderMap::valid_value(value)) fail("failed to parse header value");
  else req_.headers.append(name, value, sensitive);
  return *this;
}

RequestBuilder& RequestBuilder::body(Body b) {
  req_.body = std::move(b);
  return *this;
}

void RequestBuilder::fail(std::string why) {
  if (!error_) error_ = std::move(why);
}

infra::Expected<Request, Error> RequestBuilder::build() {
  if (!error_ && !have_uri_) fail("no URI");
  if (!error_ && req_.method.empty()) req_.method = "GET";
  if (error_) return infra::unexpected(Error(Error::Kind::InvalidRequest).with_cause(Reason{*error_}));
  return std::move(req_);
}

std::string Reason::debug() const { return quoted(text); }

}  // namespace qnconnector::client
