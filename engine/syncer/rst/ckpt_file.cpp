#include "syncer/rst/ckpt_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "qnspec/text_forms.h"

namespace syncer::rst::ckpt_file {

namespace {
constexpr int kMaxDepth = 16;

[[noreturn]] void fail(std::string text) { throw ReadError(std::move(text)); }
[[noreturn]] void eof() { fail("Io(Kind(UnexpectedEof))"); }

const char* kind_name(uint8_t k) {
  switch (k) {
    case Node::U64: return "u64";
    case Node::Text: return "String";
    case Node::Bool: return "bool";
    default: return "?";
  }
}

std::string describe(const Node& n) {
  switch (n.tag) {
    case Node::Record: return "struct " + n.name + " with " + std::to_string(n.fields.size()) + " fields";
    case Node::Primitive: return std::string("primitive ") + kind_name(n.kind);
    case Node::List: return "vector";
    case Node::Optional: return "option";
    default: return "tag " + std::to_string(n.tag);
  }
}

Node read_node_at(In& in, int depth) {
  if (depth > kMaxDepth) fail("General(\"schema nested too deep\")");
  Node n;
  n.tag = in.u8();
  switch (n.tag) {
    case Node::Record: {
      n.name = in.text();
      const uint64_t count = in.count(2);  // a field is at least a name length and a tag
      if (in.present()) n.size = in.u64();
      if (in.present()) n.align = in.u64();
      for (uint64_t i = 0; i < count; ++i) {
        Node::Field f;
        f.name = in.text();
        f.node = read_node_at(in, depth + 1);
        if (in.present()) f.offset = in.u64();
        n.fields.push_back(std::move(f));
      }
      return n;
    }
    case Node::Primitive:
      n.kind = in.u8();
      if (n.kind != Node::U64 && n.kind != Node::Text && n.kind != Node::Bool)
        fail("Schema(\"Corrupt schema, type " + std::to_string(n.kind) +
             " encountered. Perhaps data is from future version?\")");
      if (n.kind == Node::Text) n.layout = in.u8();
      return n;
    case Node::List:
      n.inner.push_back(read_node_at(in, depth + 1));
      n.layout = in.u8();
      return n;
    case Node::Optional:
      n.inner.push_back(read_node_at(in, depth + 1));
      return n;
    default:
      if (n.tag >= 1 && n.tag <= 20)
        fail("Schema(\"schema variant " + std::to_string(n.tag) + " does not occur in checkpoint files\")");
      fail("Schema(\"Corrupt, or future schema, schema variant " + std::to_string(n.tag) + " encountered\")");
  }
}

std::optional<std::string> diff_at(const Node& want, const Node& got, const std::string& loc) {
  const auto at = [&](const std::string& what) { return "At location [" + loc + "]: " + what; };
  if (want.tag != got.tag) return at("In memory schema: " + describe(want) + ", file schema: " + describe(got));
  switch (want.tag) {
    case Node::Record: {
      const std::string here = loc + "/" + got.name;
      if (want.fields.size() != got.fields.size()) {
        return "At location [" + here + "]: In memory struct " + want.name + " has " +
               std::to_string(want.fields.size()) + " fields, disk format struct " + got.name + " has " +
               std::to_string(got.fields.size()) + " fields";
      }
      for (size_t i = 0; i < want.fields.size(); ++i)
        if (auto d = diff_at(want.fields[i].node, got.fields[i].node, here + "/" + got.fields[i].name)) return d;
      return std::nullopt;
    }
    case Node::Primitive:
      if (want.kind != got.kind)
        return at(std::string("Application protocol has datatype ") + kind_name(want.kind) + ", but disk format has " +
                  kind_name(got.kind));
      return std::nullopt;
    case Node::List: return diff_at(want.inner.at(0), got.inner.at(0), loc + "/*");
    case Node::Optional: return diff_at(want.inner.at(0), got.inner.at(0), loc + "/?");
    default: return std::nullopt;
  }
}
}  // namespace

// ---------------------------------------------------------------- nodes

Node Node::record(std::string name, uint64_t size, uint64_t align, std::vector<Field> fields) {
  Node n;
  n.tag = Record;
  n.name = std::move(name);
  n.size = size;
  n.align = align;
  n.fields = std::move(fields);
  return n;
}

Node Node::prim(uint8_t kind, uint8_t layout) {
  Node n;
  n.tag = Primitive;
  n.kind = kind;
  n.layout = layout;
  return n;
}

Node Node::list(Node elem, uint8_t layout) {
  Node n;
  n.tag = List;
  n.layout = layout;
  n.inner.push_back(std::move(elem));
  return n;
}

Node Node::optional(Node elem) {
  Node n;
  n.tag = Optional;
  n.inner.push_back(std::move(elem));
  return n;
}

// ---------------------------------------------------------------- writing

void Out::drain_if_full() {
  if (fd_ < 0 || buf_.size() < kBufSize) return;
  const auto e = flush();
  (void)e;  // kept in err_
}

std::error_code Out::flush() {
  if (fd_ < 0) return err_;
  size_t at = 0;
  while (!err_ && at < buf_.size()) {
    const ssize_t w = ::write(fd_, buf_.data() + at, buf_.size() - at);
    if (w < 0) {
      if (errno == EINTR) continue;
      err_ = std::error_code(errno, std::generic_category());
      break;
    }
    at += static_cast<size_t>(w);
  }
  buf_.clear();
  return err_;
}

void Out::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  drain_if_full();
}

void Out::le(uint64_t v, int n) {
  for (int i = 0; i < n; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

void Out::text(std::string_view s) {
  u64(s.size());
  for (size_t at = 0; at < s.size();) {
    const size_t n = std::min(s.size() - at, kBufSize);
    buf_.append(s.substr(at, n));
    at += n;
    drain_if_full();
  }
}

void Out::opt_u64(std::optional<uint64_t> v) {
  u8(v ? 1 : 0);
  if (v) u64(*v);
}

void Out::opt_text(const std::optional<std::string>& v) {
  u8(v ? 1 : 0);
  if (v) text(*v);
}

void Out::node(const Node& n) {
  u8(n.tag);
  switch (n.tag) {
    case Node::Record:
      text(n.name);
      u64(n.fields.size());
      opt_u64(n.size);
      opt_u64(n.align);
      for (const auto& f : n.fields) {
        text(f.name);
        node(f.node);
        opt_u64(f.offset);
      }
      break;
    case Node::Primitive:
      u8(n.kind);
      if (n.kind == Node::Text) u8(n.layout);
      break;
    case Node::List:
      node(n.inner.at(0));
      u8(n.layout);
      break;
    case Node::Optional: node(n.inner.at(0)); break;
    default: break;
  }
}

void Out::header(uint32_t file_version) {
  for (char c : kMagic) u8(static_cast<uint8_t>(c));
  le(kSerializerVersion, 2);
  le(file_version, 4);
  u8(0);
}

std::error_code write_file(const std::string& path, const std::function<void(Out&)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  Out out(fd);
  write(out);
  auto ec = out.flush();
  if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  return ec;
}

// ---------------------------------------------------------------- reading

void In::fill() {
  if (fd_ < 0) eof();
  buf_.resize(kBufSize);
  at_ = 0;
  for (;;) {
    const ssize_t r = ::read(fd_, buf_.data(), buf_.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail("Io(Os { code: " + std::to_string(errno) + " })");
    if (r == 0) eof();
    buf_.resize(static_cast<size_t>(r));
    return;
  }
}

uint8_t In::u8() {
  if (left_ == 0) eof();
  if (fd_ < 0) {
    const auto v = static_cast<uint8_t>(mem_[mem_.size() - left_]);
    --left_;
    return v;
  }
  if (at_ >= buf_.size()) fill();
  --left_;
  return static_cast<uint8_t>(buf_[at_++]);
}

uint64_t In::le(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{u8()} << (8 * i);
  return v;
}

uint64_t In::count(uint64_t min_size) {
  const uint64_t n = u64();
  if (min_size > 0 && n > left_ / min_size) eof();
  return n;
}

std::string In::text() {
  const uint64_t n = count(1);
  std::string s;
  s.reserve(n);
  if (fd_ < 0) {
    s.assign(mem_.substr(mem_.size() - left_, n));
    left_ -= n;
    return s;
  }
  while (s.size() < n) {
    if (at_ >= buf_.size()) fill();
    const size_t take = std::min<uint64_t>(n - s.size(), buf_.size() - at_);
    s.append(buf_, at_, take);
    at_ += take;
    left_ -= take;
  }
  return s;
}

std::string In::utf8() {
  auto s = text();
  if (auto bad = qnspec::text::check_utf8(s)) fail("Utf8(" + qnspec::text::utf8_fault_detail(*bad) + ")");
  return s;
}

std::optional<std::string> In::opt_utf8() {
  if (!present()) return std::nullopt;
  return utf8();
}

uint32_t read_header(In& in, uint32_t expected_version) {
  for (char m : kMagic)
    if (in.u8() != static_cast<uint8_t>(m)) fail("General(\"not a file of the new file format\")");
  const uint64_t sv = in.le(2);
  if (sv > kSerializerVersion)
    fail("General(\"file created by a newer, incompatible serializer (file format " + std::to_string(sv) + ")\")");
  const uint64_t fv = in.le(4);
  if (fv > expected_version)
    fail("Version(\"File has later version (" + std::to_string(fv) + ") than structs in memory (" +
         std::to_string(expected_version) + ").\")");
  if (in.u8() != 0) fail("General(\"compression is not supported\")");
  return static_cast<uint32_t>(fv);
}

Node read_node(In& in) { return read_node_at(in, 0); }

std::optional<std::string> diff(const Node& expected, const Node& stored) { return diff_at(expected, stored, ""); }

void check_schema(In& in, const Node& expected, uint32_t version) {
  const auto prefix = "Schema(\"Saved schema differs from in-memory schema for version " + std::to_string(version) +
                      ". Error: ";
  const Node got = read_node(in);
  if (auto d = diff(expected, got)) fail(prefix + *d + "\")");
}

}  // namespace syncer::rst::ckpt_file
