#include "keychain/keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>

namespace keychain {
namespace {

constexpr std::string_view kMagic{"VKCH", 4};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint64_t kMaxField = std::numeric_limits<std::uint32_t>::max();

// Serialises writers within the process; flock covers other processes.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether close succeeded (it can report a failed write).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The keychain file's location, checked against the rules in the header.
struct Location {
  std::string path;
  std::string dir;
};

Status CheckLocation(std::string_view keychain_path, Location* loc) {
  if (keychain_path.empty() || keychain_path.find('\0') != std::string_view::npos) {
    return kParamError;
  }
  std::filesystem::path p{std::string(keychain_path)};
  if (!p.has_filename()) return kParamError;
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return (errno == ENOENT || errno == ENOTDIR) ? kNoSuchKeychain : kIOError;
  }
  if (!S_ISDIR(st.st_mode)) return kNoSuchKeychain;
  // Anyone who can write the folder can swap the file under us.
  if (st.st_mode & S_IWOTH) return kUnsafeLocation;
  loc->path = p.string();
  loc->dir = std::move(dir);
  return kSuccess;
}

// Reads the whole file; a missing file leaves *bytes empty and *exists false.
Status ReadKeychainFile(const Location& loc, std::string* bytes, bool* exists) {
  *exists = false;
  bytes->clear();
  Fd fd(::open(loc.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT) return kSuccess;
    return errno == ELOOP ? kInvalidKeychain : kIOError;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kIOError;
  if (!S_ISREG(st.st_mode)) return kInvalidKeychain;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return kUnsafeLocation;
  *exists = true;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kIOError;
    }
    if (n == 0) break;
    bytes->append(buf, static_cast<std::size_t>(n));
  }
  return kSuccess;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Temporary file in the same folder, fsync, rename over the keychain, fsync the folder.
Status WriteKeychainFile(const Location& loc, std::string_view bytes) {
  std::string tmp = loc.path + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.ok()) return kIOError;
  bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && WriteAll(fd.get(), bytes) &&
            ::fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  if (!ok || ::rename(tmp.c_str(), loc.path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kIOError;
  }
  // The rename is done; syncing the folder only makes it durable sooner.
  Fd dir(::open(loc.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) ::fsync(dir.get());
  return kSuccess;
}

// Exclusive lock of one keychain's writers across processes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }

  Status Acquire(const Location& loc) {
    std::string lock_path = loc.path + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd_ < 0) return kIOError;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return kIOError;
    }
    return kSuccess;
  }

 private:
  int fd_ = -1;
};

Status LoadItems(const Location& loc, std::vector<Item>* items) {
  std::string bytes;
  bool exists = false;
  if (Status s = ReadKeychainFile(loc, &bytes, &exists); s != kSuccess) return s;
  items->clear();
  if (!exists) return kSuccess;
  return DecodeKeychain(bytes, items);
}

// Read-modify-write under both locks; `change` decides, and only its success is written.
template <typename Change>
Status Mutate(std::string_view keychain_path, Change change) {
  Location loc;
  if (Status s = CheckLocation(keychain_path, &loc); s != kSuccess) return s;
  std::lock_guard<std::mutex> guard(WriterMutex());
  FileLock lock;
  if (Status s = lock.Acquire(loc); s != kSuccess) return s;
  std::vector<Item> items;
  if (Status s = LoadItems(loc, &items); s != kSuccess) return s;
  if (Status s = change(items); s != kSuccess) return s;
  return WriteKeychainFile(loc, EncodeKeychain(items));
}

std::vector<Item>::iterator FindItem(std::vector<Item>& items, std::string_view service,
                                     std::string_view account) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->service == service && it->account == account) return it;
  }
  return items.end();
}

bool FitsFormat(std::string_view s) { return s.size() <= kMaxField; }

void PutU32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutBytes(std::string* out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out->append(s);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U32(std::uint32_t* v) {
    if (in_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    }
    in_.remove_prefix(4);
    return true;
  }
  bool Bytes(std::string* s) {
    std::uint32_t n = 0;
    if (!U32(&n) || in_.size() < n) return false;
    s->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Magic() {
    if (in_.substr(0, kMagic.size()) != kMagic) return false;
    in_.remove_prefix(kMagic.size());
    return true;
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string ErrorMessage(Status status) {
  switch (status) {
#define KEYCHAIN_STATUS_CASE(name, value, message) \
  case value:                                      \
    return message;
    KEYCHAIN_STATUS_TABLE(KEYCHAIN_STATUS_CASE)
#undef KEYCHAIN_STATUS_CASE
  }
  return "Unknown keychain status " + std::to_string(status) + ".";
}

std::string EncodeKeychain(const std::vector<Item>& items) {
  std::string out(kMagic);
  PutU32(&out, kFormatVersion);
  PutU32(&out, static_cast<std::uint32_t>(items.size()));
  for (const Item& item : items) {
    PutBytes(&out, item.service);
    PutBytes(&out, item.account);
    PutBytes(&out, item.password);
    PutBytes(&out, item.access.description);
    PutU32(&out, static_cast<std::uint32_t>(item.access.trusted_apps.size()));
    for (const std::string& app : item.access.trusted_apps) PutBytes(&out, app);
  }
  return out;
}

Status DecodeKeychain(std::string_view bytes, std::vector<Item>* items) {
  items->clear();
  Reader r(bytes);
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  if (!r.Magic() || !r.U32(&version) || version != kFormatVersion || !r.U32(&count)) {
    return kInvalidKeychain;
  }
  // Counts are not trusted for reservations: every item must be backed by bytes.
  for (std::uint32_t i = 0; i < count; ++i) {
    Item item;
    std::uint32_t apps = 0;
    if (!r.Bytes(&item.service) || !r.Bytes(&item.account) || !r.Bytes(&item.password) ||
        !r.Bytes(&item.access.description) || !r.U32(&apps)) {
      return kInvalidKeychain;
    }
    for (std::uint32_t a = 0; a < apps; ++a) {
      std::string app;
      if (!r.Bytes(&app)) return kInvalidKeychain;
      item.access.trusted_apps.push_back(std::move(app));
    }
    items->push_back(std::move(item));
  }
  if (!r.AtEnd()) return kInvalidKeychain;
  return kSuccess;
}

Status FindGenericPassword(std::string_view keychain_path, std::string_view service,
                           std::string_view account, std::string* password, Access* access) {
  Location loc;
  if (Status s = CheckLocation(keychain_path, &loc); s != kSuccess) return s;
  // Writers replace the file by rename, so a reader needs no lock.
  std::vector<Item> items;
  if (Status s = LoadItems(loc, &items); s != kSuccess) return s;
  auto it = FindItem(items, service, account);
  if (it == items.end()) return kItemNotFound;
  if (password != nullptr) *password = std::move(it->password);
  if (access != nullptr) *access = std::move(it->access);
  return kSuccess;
}

Status ModifyGenericPassword(std::string_view keychain_path, std::string_view service,
                             std::string_view account, std::string_view password) {
  if (!FitsFormat(password)) return kParamError;
  return Mutate(keychain_path, [&](std::vector<Item>& items) {
    auto it = FindItem(items, service, account);
    if (it == items.end()) return kItemNotFound;
    it->password.assign(password);
    return kSuccess;
  });
}

Status AddGenericPassword(std::string_view keychain_path, std::string_view service,
                          std::string_view account, std::string_view password,
                          const Access& access) {
  bool fits = FitsFormat(service) && FitsFormat(account) && FitsFormat(password) &&
              FitsFormat(access.description) && access.trusted_apps.size() <= kMaxField;
  for (const std::string& app : access.trusted_apps) fits = fits && FitsFormat(app);
  if (!fits) return kParamError;
  return Mutate(keychain_path, [&](std::vector<Item>& items) {
    if (FindItem(items, service, account) != items.end()) return kDuplicateItem;
    if (items.size() >= kMaxField) return kParamError;
    items.push_back(Item{std::string(service), std::string(account), std::string(password),
                         access});
    return kSuccess;
  });
}

Status DeleteGenericPassword(std::string_view keychain_path, std::string_view service,
                             std::string_view account) {
  return Mutate(keychain_path, [&](std::vector<Item>& items) {
    auto it = FindItem(items, service, account);
    if (it == items.end()) return kItemNotFound;
    items.erase(it);
    return kSuccess;
  });
}

Status ListItems(std::string_view keychain_path, std::vector<Item>* items) {
  Location loc;
  if (Status s = CheckLocation(keychain_path, &loc); s != kSuccess) return s;
  return LoadItems(loc, items);
}

}  // namespace keychain
