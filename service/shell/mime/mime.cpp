#include "mime/mime.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "fs/generic.h"

namespace mime {

namespace {

class refMimeDetector : public ::types::MimeDetector {
 public:
  explicit refMimeDetector(Params p)
      : param_(std::move(p)),
        magicMimePool_(param_.MagicMimePool),
        skipMimeInEstimate_(param_.Fset == nullptr || param_.Fset->BackupContents.MimeTypes.empty()) {}

  kit::Result<std::string> GetMimeType(const ::types::ObjParams& o) override {
    auto r = detect(o);
    if (!r.ok()) {
      if (param_.Logger) param_.Logger->Warn({"message", "error detecting mime", "Path", o.Path, "Cause", r.error().Text()});
      return std::string();
    }
    return r;
  }

  kit::Result<std::string> GetMimeTypeFromCache(const ::types::ObjParams& o) override {
    if (skipMimeInEstimate_) return std::string();
    return GetMimeType(o);
  }

 private:
  kit::Result<std::string> detect(const ::types::ObjParams& o) {
    if (o.ObjType != ::types::ObjType::RegularFile) return std::string();
    const std::string base = param_.Fset != nullptr ? param_.Fset->IOPath : std::string();
    const std::string abs = base.empty() ? o.Path : (base.back() == '/' ? base + o.Path : base + "/" + o.Path);
    fs::FileSystem* fsys = (param_.UserFS != nullptr && (o.Flag & ::types::Encrypted) != 0) ? param_.UserFS.get()
                                                                                          : param_.FS.get();
    if (fsys == nullptr) return kit::New("error opening file for mime detection Path=" + abs + ": no file system");
    // Never through a final link, never waiting on a FIFO or device.
    auto f = fsys->OpenFile(abs, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
    if (!f.ok()) return kit::Wrap(f.error(), "error opening file for mime detection Path=" + abs);
    struct Closer {
      fs::File* f;
      ~Closer() { f->Close(); }
    } closer{f->get()};
    auto st = (*f)->Stat();
    if (!st.err && st.value.Type != ::types::ObjType::RegularFile) return std::string();
    std::vector<char> buf(kMimeReadSize);
    auto rd = (*f)->ReadAt(buf, 0);
    if (rd.err && !generic::IsEOF(rd.err)) {
      if (kit::ErrnoOf(rd.err) == EISDIR) return std::string();
      return kit::Wrap(rd.err, "error reading mime buffer Path=" + abs);
    }
    if (magicMimePool_ == nullptr) return kit::New("MagicMimePool not provided");
    auto m = magicMimePool_->GetMagicMime();
    if (m == nullptr) return kit::New("magic mime pool is closed");
    auto r = m->FromBuffer(std::string_view(buf.data(), static_cast<size_t>(rd.value)));
    magicMimePool_->ReleaseMagicMime(std::move(m));
    return r;
  }

  Params param_;
  std::shared_ptr<magicmime::types::MagicMimePool> magicMimePool_;
  bool skipMimeInEstimate_;
};

}  // namespace

kit::Result<std::shared_ptr<::types::MimeDetector>> NewMimeTypeDetector(const Params& p) {
  if (p.MagicMimePool == nullptr) return kit::New("MagicMimePool not provided");
  return std::shared_ptr<::types::MimeDetector>(std::make_shared<refMimeDetector>(p));
}

}  // namespace mime
