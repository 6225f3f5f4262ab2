#include "syncer/rst/restore_ckpt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "infra/debugfmt.h"
#include "qnspec/text_forms.h"
#include "syncer/rst/ckpt_file.h"

namespace syncer::rst::restore_ckpt {

using infra::debugfmt::quoted;

std::string CheckpointKey::debug() const {
  return "CheckpointKey { path: " + quoted(path) + ", key_type: " + quoted(key_type) +
         ", offset: " + std::to_string(offset) + " }";
}

std::string CheckpointCookie::debug() const {
  return "CheckpointCookie { parent_path: " + quoted(parent_path) + ", leading_path: " + quoted(leading_path) +
         ", cookie: " + quoted(cookie) + " }";
}

// ---------------------------------------------------------------- the file

namespace {
using ckpt_file::Node;

// Fields by the version that added them; sizes, alignments and offsets are the format's.
Node schema(uint32_t v) {
  std::vector<Node::Field> cookie{{"parent_path", Node::path(), 0}};
  if (v >= 1) cookie.push_back({"leading_path", Node::path(), 24});
  cookie.push_back({"cookie", Node::text(), 48});
  std::vector<Node::Field> key{{"path", Node::path(), 0}};
  if (v >= 1) key.push_back({"key_type", Node::text(), 24});
  key.push_back({"offset", Node::u64(), 48});
  std::vector<Node::Field> f;
  if (v >= 2) {
    f.push_back({"snapshot_id", Node::text(), 0});
    f.push_back({"diff_base_snapshot_id", Node::optional(Node::text()), 216});
  }
  f.push_back({"paths", Node::list(Node::path()), 24});
  if (v >= 1) f.push_back({"resume_path", Node::path(), 48});
  f.push_back({"ccookie", Node::record("CheckpointCookie", 72, 8, std::move(cookie)), 72});
  f.push_back({"done_items", Node::list(Node::record("CheckpointKey", 56, 8, std::move(key))), 144});
  if (v >= 1) f.push_back({"inflight_folders", Node::list(Node::path()), 168});
  if (v >= 3) f.push_back({"exclude_quarantined", Node::boolean(), 240});
  if (v >= 4) {
    f.push_back({"done_containers", Node::list(Node::path()), 192});
    f.push_back({"is_container_checkpoint", Node::boolean(), 241});
  }
  return Node::record("CheckpointContent", 248, 8, std::move(f));
}

void write_paths(ckpt_file::Out& o, const std::vector<std::string>& v) {
  o.u64(v.size());
  for (const auto& p : v) o.text(p);
}

std::vector<std::string> read_paths(ckpt_file::In& in) {
  const uint64_t n = in.count(8);
  std::vector<std::string> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(in.utf8());
  return v;
}

void write_content(ckpt_file::Out& o, const CheckpointContent& c) {
  o.header(kFileVersion);
  o.node(schema(kFileVersion));
  o.text(c.snapshot_id);
  o.opt_text(c.diff_base_snapshot_id);
  write_paths(o, c.paths);
  o.text(c.resume_path);
  o.text(c.ccookie.parent_path);
  o.text(c.ccookie.leading_path);
  o.text(c.ccookie.cookie);
  o.u64(c.done_items.size());
  for (const auto& k : c.done_items) {
    o.text(k.path);
    o.text(k.key_type);
    o.u64(k.offset);
  }
  write_paths(o, c.inflight_folders);
  o.boolean(c.exclude_quarantined);
  write_paths(o, c.done_containers);
  o.boolean(c.is_container_checkpoint);
}

CheckpointContent read_content(ckpt_file::In& in) {
  const uint32_t v = ckpt_file::read_header(in, kFileVersion);
  ckpt_file::check_schema(in, schema(v), v);
  CheckpointContent c;
  if (v >= 2) {
    c.snapshot_id = in.utf8();
    c.diff_base_snapshot_id = in.opt_utf8();
  }
  c.paths = read_paths(in);
  if (v >= 1) c.resume_path = in.utf8();
  c.ccookie.parent_path = in.utf8();
  if (v >= 1) c.ccookie.leading_path = in.utf8();
  c.ccookie.cookie = in.utf8();
  const uint64_t n = in.count(16);
  for (uint64_t i = 0; i < n; ++i) {
    CheckpointKey k;
    k.path = in.utf8();
    k.key_type = v >= 1 ? in.utf8() : std::string(kKeyBlock);
    k.offset = in.u64();
    c.done_items.push_back(std::move(k));
  }
  if (v >= 1) c.inflight_folders = read_paths(in);
  if (v >= 3) c.exclude_quarantined = in.boolean();
  if (v >= 4) {
    c.done_containers = read_paths(in);
    c.is_container_checkpoint = in.boolean();
  }
  return c;
}
}  // namespace

std::string encode(const CheckpointContent& c) {
  ckpt_file::Out o;
  write_content(o, c);
  return o.take();
}

infra::Expected<CheckpointContent, std::string> decode(std::string_view bytes) {
  try {
    ckpt_file::In in(bytes);
    return read_content(in);
  } catch (const ckpt_file::ReadError& e) {
    return infra::unexpected(std::string(e.what()));
  }
}

infra::Expected<CheckpointContent, std::string> load_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return infra::unexpected("Io(Os { code: " + std::to_string(errno) + " })");
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return infra::unexpected("Io(Os { code: " + std::to_string(e) + " })");
  }
  infra::Expected<CheckpointContent, std::string> out = infra::unexpected(std::string());
  try {
    ckpt_file::In in(fd, static_cast<uint64_t>(st.st_size));
    out = read_content(in);
  } catch (const ckpt_file::ReadError& e) {
    out = infra::unexpected(std::string(e.what()));
  }
  ::close(fd);
  return out;
}

std::error_code save_file(const std::string& path, const CheckpointContent& c) {
  return ckpt_file::write_file(path, [&](ckpt_file::Out& o) { write_content(o, c); });
}

std::optional<std::string> first_non_utf8_path(const CheckpointContent& c) {
  const auto bad = [](const std::string& p) { return !qnspec::text::is_utf8(p); };
  for (const auto* v : {&c.paths, &c.inflight_folders, &c.done_containers})
    for (const auto& p : *v)
      if (bad(p)) return p;
  for (const auto* p : {&c.resume_path, &c.ccookie.parent_path, &c.ccookie.leading_path, &c.ccookie.cookie,
                        &c.snapshot_id})
    if (bad(*p)) return *p;
  if (c.diff_base_snapshot_id && bad(*c.diff_base_snapshot_id)) return *c.diff_base_snapshot_id;
  for (const auto& k : c.done_items)
    if (bad(k.path)) return k.path;
  return std::nullopt;
}


}  // namespace syncer::rst::restore_ckpt
