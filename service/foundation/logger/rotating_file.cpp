#include "rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace logger {
namespace {

namespace fs = std::filesystem;

std::string Errno(int err) { return std::strerror(err); }

// Only a plain file of ours with a single name is reused; anything else at the
// log path (a link, or a second name of some other file) is moved aside.
bool OwnPlainFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Creates every missing directory of `dir` private to the service: the
// default log folder lies under /tmp, where others could otherwise plant files.
bool MakeDirs(const fs::path& dir, std::string& err) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    err = dir.string() + ": not a directory";
    return false;
  }
  if (!MakeDirs(dir.parent_path() == dir ? fs::path() : dir.parent_path(), err)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = "mkdir " + dir.string() + ": " + Errno(errno);
    return false;
  }
  return true;
}

// Splits the base name at its last point: stem and extension (with the point).
void SplitName(const std::string& filename, std::string& stem, std::string& ext) {
  std::string base = fs::path(filename).filename().string();
  auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    stem = base;
    ext.clear();
  } else {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
}

constexpr char kBackupTimeFormat[] = "%04d-%02d-%02dT%02d-%02d-%02d.%03d";

std::string FormatBackupTime(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) milli += 1000, --secs;
  struct tm tm {};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, kBackupTimeFormat, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

// Reads the time text of a backup name; false when it is not one.
bool ParseBackupTime(const std::string& text, std::string& key) {
  int y, mo, d, h, mi, s, ms;
  char tail;
  if (text.size() != 23 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &tail) != 7)
    return false;
  key = text;  // fixed-width fields order like the times they hold
  return true;
}

bool GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  gzFile gz = gzdopen(out, "wb");
  bool ok = gz != nullptr;
  char buf[65536];
  ssize_t n;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0) {
    ok = gzwrite(gz, buf, static_cast<unsigned>(n)) == n;
  }
  ::close(in);
  if (gz) ok = gzclose(gz) == Z_OK && ok;
  else ::close(out);
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

}  // namespace

RotatingFile::RotatingFile() : clock_([] { return std::chrono::system_clock::now(); }) {}

RotatingFile::~RotatingFile() { CloseFile(); }

std::string RotatingFile::BackupName(const std::string& filename,
                                     std::chrono::system_clock::time_point t, bool local) {
  std::string stem, ext;
  SplitName(filename, stem, ext);
  fs::path dir = fs::path(filename).parent_path();
  return (dir / (stem + "-" + FormatBackupTime(t, local) + ext)).string();
}

std::string RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto len = static_cast<std::int64_t>(data.size());
  if (len > max_bytes_) {
    return "write length " + std::to_string(len) + " exceeds maximum file size " +
           std::to_string(max_bytes_);
  }
  if (fd_ < 0) {
    if (auto err = OpenExistingOrNew(len); !err.empty()) return err;
  }
  if (size_ + len > max_bytes_) {
    if (auto err = OpenNew(); !err.empty()) return err;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write " + filename_ + ": " + Errno(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

std::string RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return OpenNew();
}

std::string RotatingFile::Close() {
  std::lock_guard lock(mu_);
  return CloseFile();
}

std::string RotatingFile::CloseFile() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? std::string() : Errno(errno);
}

std::string RotatingFile::OpenExistingOrNew(std::int64_t write_len) {
  RemoveOldBackups();
  struct stat st {};
  if (::lstat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return "error getting log file info: " + Errno(errno);
  }
  if (!OwnPlainFile(st) || st.st_size + write_len >= max_bytes_) return OpenNew();
  // Never follow a link planted at the log path.
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !OwnPlainFile(fst) || fst.st_ino != st.st_ino) {
    ::close(fd);
    return OpenNew();
  }
  fd_ = fd;
  size_ = fst.st_size;
  return {};
}

std::string RotatingFile::OpenNew() {
  CloseFile();
  std::string err;
  if (!MakeDirs(fs::path(filename_).parent_path(), err)) {
    return "can't make directories for new logfile: " + err;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(filename_.c_str(), &st) == 0) {
    // Whatever sits at the path (a link included) is moved aside, not followed.
    if (OwnPlainFile(st)) mode = st.st_mode & 0777;
    // Two rotations within one millisecond would give the same name: the
    // later backup takes the next free millisecond rather than replace it.
    auto when = clock_();
    std::string backup = BackupName(filename_, when, local_time_);
    struct stat taken {};
    for (int i = 0; i < 1000 && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      when += std::chrono::milliseconds{1};
      backup = BackupName(filename_, when, local_time_);
    }
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      return "can't rename log file: " + Errno(errno);
    }
  }
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "can't open new logfile: " + Errno(errno);
  if (mode != 0600) ::fchmod(fd, mode);  // the umask must not narrow a kept mode
  fd_ = fd;
  size_ = 0;
  RemoveOldBackups();
  return {};
}

void RotatingFile::RemoveOldBackups() {
  if (max_backups_ <= 0 && !compress_) return;
  std::string stem, ext;
  SplitName(filename_, stem, ext);
  fs::path dir = fs::path(filename_).parent_path();
  std::string prefix = stem + "-";
  struct Backup {
    std::string key;
    fs::path path;
    bool gz;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec) || name.rfind(prefix, 0) != 0) continue;
    bool gz = false;
    std::string rest = name.substr(prefix.size());
    if (rest.size() >= ext.size() + 3 && rest.ends_with(ext + ".gz")) {
      gz = true;
      rest.resize(rest.size() - ext.size() - 3);
    } else if (rest.size() >= ext.size() && rest.ends_with(ext)) {
      rest.resize(rest.size() - ext.size());
    } else {
      continue;
    }
    std::string key;
    if (ParseBackupTime(rest, key)) backups.push_back({key, it->path(), gz});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.key > b.key; });
  std::vector<Backup> keep;
  if (max_backups_ > 0) {
    std::vector<std::string> seen;  // a backup and its .gz count once
    for (auto& b : backups) {
      if (std::find(seen.begin(), seen.end(), b.key) == seen.end()) seen.push_back(b.key);
      if (static_cast<int>(seen.size()) > max_backups_) {
        fs::remove(b.path, ec);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (!compress_) return;
  for (auto& b : keep) {
    if (b.gz) continue;
    if (GzipFile(b.path.string(), b.path.string() + ".gz")) fs::remove(b.path, ec);
  }
}

}  // namespace logger
