#include "mime/magicmime.h"

#include <magic.h>

#include <mutex>
#include <vector>

#include "kit/chan.h"

namespace unixmagic {

namespace {
// libmagic's opening and loading touch process-wide state; every pool of the
// process does them one at a time.
std::mutex& loadMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

class magicMime : public magicmime::types::MagicMIME {
 public:
  ~magicMime() override { Close(); }

  kit::Error Init(const std::string&, const std::string& dbPath, int flags) override {
    std::lock_guard load(loadMutex());
    magic_t c = magic_open(flags);
    if (c == nullptr) return kit::New("error while opening magic mime");
    const std::string db = dbPath.empty() ? magicmime::kMagicDBFile : dbPath + "/" + magicmime::kMagicDBFile;
    if (magic_load(c, db.c_str()) != 0) {
      const char* e = magic_error(c);
      std::string text = e != nullptr ? e : "magic_load failed";
      magic_close(c);
      return kit::New(text);
    }
    std::lock_guard l(mutex_);
    cookie_ = c;
    return {};
  }

  kit::Result<std::string> FromBuffer(std::string_view buf) override {
    std::lock_guard l(mutex_);
    if (cookie_ == nullptr) return kit::New("magic mime instance is closed");
    if (buf.empty()) return std::string("application/octet-stream");
    // libmagic's answer lives in the handle: copied before the lock goes.
    if (const char* r = magic_buffer(cookie_, buf.data(), buf.size())) return std::string(r);
    const char* e = magic_error(cookie_);
    if (e != nullptr && *e != '\0') return kit::New(std::string("Failed to get MIME type from buffer: ") + e);
    return std::string("application/octet-stream");
  }

  kit::Error Close() override {
    std::lock_guard l(mutex_);  // waits for a detection in flight
    if (cookie_ != nullptr) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  magic_t cookie_ = nullptr;
};

}  // namespace unixmagic

namespace magicmime {

namespace {

class magicMimePool : public types::MagicMimePool {
 public:
  explicit magicMimePool(size_t n) : poolChan_(n) {}
  ~magicMimePool() override { Close(); }

  void Close() override {
    std::call_once(closeOnce_, [this] {
      for (auto& m : magicMimeList_) m->Close();
    });
  }
  std::shared_ptr<types::MagicMIME> GetMagicMime() override {
    auto m = poolChan_.Recv();
    return m ? *m : nullptr;
  }
  void ReleaseMagicMime(std::shared_ptr<types::MagicMIME> m) override {
    if (m != nullptr) poolChan_.TrySend(std::move(m));
  }

  void add(std::shared_ptr<types::MagicMIME> m) {
    magicMimeList_.push_back(m);
    poolChan_.TrySend(std::move(m));
  }

 private:
  kit::Chan<std::shared_ptr<types::MagicMIME>> poolChan_;
  std::vector<std::shared_ptr<types::MagicMIME>> magicMimeList_;
  std::once_flag closeOnce_;
};

}  // namespace

kit::Result<std::shared_ptr<types::MagicMIME>> GetMagicMimeLib(const std::string& libPath, const std::string& dbPath) {
  auto m = std::make_shared<unixmagic::magicMime>();
  if (kit::Error e = m->Init(libPath, dbPath, kMagicMimeType)) return e;
  return std::shared_ptr<types::MagicMIME>(std::move(m));
}

kit::Result<std::shared_ptr<types::MagicMimePool>> NewMagicPool(int size, const std::string& libPath,
                                                                 const std::string& dbPath) {
  if (size <= 0) return kit::New("magic number must greater than zero");
  auto pool = std::make_shared<magicMimePool>(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) {
    auto m = GetMagicMimeLib(libPath, dbPath);
    if (!m.ok()) {
      pool->Close();
      return m.error();
    }
    pool->add(*m);
  }
  return std::shared_ptr<types::MagicMimePool>(std::move(pool));
}

}  // namespace magicmime
