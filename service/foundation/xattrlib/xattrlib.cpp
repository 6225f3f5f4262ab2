#include "xattrlib/xattrlib.h"

#include <algorithm>
#include <cerrno>

#include "platform/fsplat/fsplat.h"
#include "types/msgpack.h"

namespace xattrlib {
namespace {

class PathTargetImpl : public Target {
 public:
  explicit PathTargetImpl(std::string path) : path_(std::move(path)) {}
  ssize_t List(char* buf, size_t size) override { return fsplat::LListXattr(path_, buf, size); }
  ssize_t Get(const std::string& n, char* buf, size_t size) override {
    return fsplat::LGetXattr(path_, n, buf, size);
  }
  int Set(const std::string& n, std::string_view v) override { return fsplat::LSetXattr(path_, n, v); }

 private:
  std::string path_;
};

class FdTargetImpl : public Target {
 public:
  explicit FdTargetImpl(int fd) : fd_(fd) {}
  ssize_t List(char* buf, size_t size) override { return fsplat::FListXattr(fd_, buf, size); }
  ssize_t Get(const std::string& n, char* buf, size_t size) override {
    return fsplat::FGetXattr(fd_, n, buf, size);
  }
  int Set(const std::string& n, std::string_view v) override { return fsplat::FSetXattr(fd_, n, v); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Target> PathTarget(std::string path) { return std::make_unique<PathTargetImpl>(std::move(path)); }
std::unique_ptr<Target> FdTarget(int fd) { return std::make_unique<FdTargetImpl>(fd); }

kit::Result<std::vector<std::string>> ListNames(Target& t) {
  std::vector<std::string> names;
  ssize_t size = t.List(nullptr, 0);
  if (size < 0) return kit::FromErrno(static_cast<int>(-size));
  if (size == 0) return names;
  std::string buf(static_cast<size_t>(size) + 1, '\0');
  ssize_t n = t.List(buf.data(), buf.size());
  if (n < 0) return kit::FromErrno(static_cast<int>(-n));
  size_t start = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (buf[i] != '\0') continue;
    names.push_back(fsplat::XattrNameFromSystem(std::string_view(buf).substr(start, i - start)));
    start = i + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

kit::Result<std::string> ReadValue(Target& t, const std::string& name) {
  std::string sysName = fsplat::XattrNameToSystem(name);
  std::string buf;
  for (size_t size = kFirstValueBuffer;; size *= 2) {
    if (size >= kValueBufferLimit) return kit::FromErrno(EOVERFLOW);
    buf.resize(size);
    ssize_t n = t.Get(sysName, buf.data(), size);
    // A value that fills the buffer exactly may have been cut: read again.
    if (n == -ERANGE || n == static_cast<ssize_t>(size)) continue;
    if (n < 0) return kit::FromErrno(static_cast<int>(-n));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

kit::Result<kit::Bytes> EncodeBlob(const std::vector<fs::Xattr>& attrs) {
  if (attrs.empty()) return kit::Bytes::Empty();
  // A value is binary even when it was never set.
  bool anyNil = std::any_of(attrs.begin(), attrs.end(), [](const fs::Xattr& a) { return a.Xvalue.IsNil(); });
  std::vector<fs::Xattr> fixed;
  if (anyNil) {
    fixed = attrs;
    for (auto& a : fixed) {
      if (a.Xvalue.IsNil()) a.Xvalue = kit::Bytes::Empty();
    }
  }
  auto body = msgpack::Marshal(anyNil ? fixed : attrs);
  if (!body.ok()) return body.error();
  std::string blob(1, static_cast<char>(kBlobVersion));
  blob += *body;
  return kit::Bytes(std::move(blob));
}

kit::Result<std::vector<fs::Xattr>> DecodeBlob(const kit::Bytes& blob) {
  uint8_t version = blob.bytes()[0];
  if (version != kBlobVersion) return kit::New("invalid version: " + std::to_string(version) + " received");
  std::vector<fs::Xattr> attrs;
  if (kit::Error e = msgpack::unmarshal(blob.view().substr(1), attrs, msgpack::kMaxReadSize))
    return kit::Wrap(e, "failed msgpack unmarshal for xattrs");
  return attrs;
}

fs::Ret<kit::Bytes> Get(Target& t) {
  auto names = ListNames(t);
  if (!names.ok()) return {kit::Bytes(), kit::Wrap(names.error(), "failed to retrieve file's xattr keys")};
  std::vector<fs::Xattr> attrs;
  kit::Error failures;
  for (const auto& name : *names) {
    auto v = ReadValue(t, name);
    if (!v.ok()) {
      kit::Error e = kit::Wrap(v.error(), "failed to retrieve xattrs value for key " + name);
      // Later failures wrap the earlier ones: the text lists them last to first.
      failures = failures ? kit::Wrap(failures, e.Text()) : e;
      continue;
    }
    attrs.push_back(fs::Xattr{name, kit::Bytes(std::move(*v))});
  }
  auto blob = EncodeBlob(attrs);
  if (!blob.ok()) return {kit::Bytes(), kit::Wrap(blob.error(), "Failed in msgpack marshalling of xattrs")};
  return {std::move(*blob), failures};
}

kit::Error Set(Target& t, const kit::Bytes& blob) {
  if (blob.empty()) return nullptr;
  auto attrs = DecodeBlob(blob);
  if (!attrs.ok()) return attrs.error();
  kit::Error last;
  for (const auto& a : *attrs) {
    int rc = t.Set(fsplat::XattrNameToSystem(a.Xkey), a.Xvalue.view());
    if (rc != 0) last = kit::Wrap(kit::FromErrno(-rc), "set xattr failed");
  }
  return last;
}

fs::Ret<kit::Bytes> GetXattrs(const std::string& path) {
  PathTargetImpl t(path);
  return Get(t);
}

fs::Ret<kit::Bytes> GetFileXattrs(int fd) {
  FdTargetImpl t(fd);
  return Get(t);
}

kit::Error SetXattrs(const kit::Bytes& blob, const std::string& path) {
  PathTargetImpl t(path);
  return Set(t, blob);
}

kit::Error SetFileXattrs(const kit::Bytes& blob, int fd) {
  FdTargetImpl t(fd);
  return Set(t, blob);
}

}  // namespace xattrlib
