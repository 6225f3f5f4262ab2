#include "logger/missed_file.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "types/types.h"
#include "types/utils.h"

namespace logger {

const std::set<std::int64_t> IgnoreMissedErrors = {300001, 300003, 300004, 300005, 300012};
const std::set<std::int64_t> MissedErrors = {300000, 300006, 300007, 300010, 300013};
const std::set<std::int64_t> SilentErrors = {300005};
const std::set<std::int64_t> ExpectedErrors = {300001, 300002};
const std::set<std::int64_t> DoNotLogErrors = {300001, 300002, 300005};
const std::map<std::int64_t, std::string> MissedErrorString = {
    {300000, "EFSINTERNAL"},    {300003, "EMEDIA"},         {300006, "ERFILELOCKED"},
    {300007, "EFILEPATHLONG"}, {300010, "EVIRUSINFECTED"}, {300013, "EINVALIDENCODING"}};
const std::map<std::string, std::int64_t> MissedErrorStringToCode = [] {
  std::map<std::string, std::int64_t> m;
  for (const auto& [code, name] : MissedErrorString) m[name] = code;
  return m;
}();

namespace {

// The numeric code of the first error in the chain that has one, else 0.
std::int64_t CodeOf(const kit::Error& err) {
  const auto* c = kit::As<types::ErrorCode>(err);
  return c ? c->Code() : 0;
}

// Rank of a restore error; a lower rank is reported first.
int Priority(const kit::Error& err) {
  const auto* c = kit::As<types::ErrorCode>(err);
  if (!c) return 0;
  switch (c->Code()) {
    case 100072: return 1;
    case 100094: case 100095: return 2;
    case 300002: case 300004: case 300005: return 3;
    case 300011: return 4;
    case 300001: return 5;
    case 300006: return 6;
    case 300007: return 7;
    case 300009: return 8;
    case 300008: return 9;
    case 300010: return 10;
    default: return 99999;
  }
}

// Errors that carry no code say least about the cause: they lose to any
// ranked one.
int Effective(int rank) { return rank == 0 ? 100000 : rank; }

std::string LineTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d,%03d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::string MissedFileLine(std::chrono::system_clock::time_point t, const std::string& path,
                           const std::string& size, const kit::Error& err) {
  std::string line = LineTime(t) + " File = " + path;
  if (!size.empty()) line += ", FileSize = " + size + " bytes";
  line += ", Error = " + err.Text();
  if (std::int64_t code = CodeOf(err); code != 0) line += ", Code = " + std::to_string(code);
  line += '\n';
  return line;
}

MissedFile::MissedFile(const MissedFileLogParams& params)
    : params_(params), ignorable_(IgnoreMissedErrors), missed_(MissedErrors) {
  file_.set_filename((std::filesystem::path(params.FilePath) / params.FileName).string());
  file_.set_max_bytes(1048576);
  file_.set_max_backups(8);
  for (const auto& name : params.NonIgnorableErrorCodes) {
    auto it = MissedErrorStringToCode.find(name);
    if (it == MissedErrorStringToCode.end()) continue;
    missed_.insert(it->second);
    ignorable_.erase(it->second);
  }
  for (std::int64_t code : missed_) stats_.MissedFileErrorCountMap[code] = 0;
}

kit::Error MissedFile::Close() {
  std::lock_guard lock(mu_);
  auto err = file_.Close();
  return err.empty() ? kit::Error() : kit::New(err);
}

kit::Error MissedFile::Rotate() {
  std::lock_guard lock(mu_);
  auto err = file_.Rotate();
  return err.empty() ? kit::Error() : kit::New(err);
}

std::pair<kit::Error, std::string> MissedFile::GetPriorityError() {
  std::lock_guard lock(mu_);
  return {priority_err_, priority_path_};
}

MissedFileStats MissedFile::GetStats() {
  std::lock_guard lock(mu_);
  return stats_;
}

void MissedFile::OfferPriorityError(const kit::Error& err, const std::string& path) {
  int rank = Priority(err);
  if (priority_err_ && Effective(rank) >= Effective(priority_)) return;
  priority_err_ = err;
  priority_ = rank;
  priority_path_ = path;
}

kit::Error MissedFile::Log(const std::string& path, const std::string& size,
                           const kit::Error& err) {
  if (path.empty()) return kit::New("File Name cannot be empty");
  if (!err) return kit::New("Error cannot be nil");
  std::string line = MissedFileLine(std::chrono::system_clock::now(), path, size, err);
  std::lock_guard lock(mu_);
  bool write = true;
  if (params_.LogType == kBackupLog) {
    std::int64_t code = CodeOf(err);
    if (ignorable_.contains(code)) {
      ++stats_.IgnMissedCnt;
    } else {
      ++stats_.MissedCnt;
      if (missed_.contains(code)) {
        ++stats_.MissedFileErrorCountMap[static_cast<std::uint64_t>(code)];
      } else {
        ++stats_.UnknownBackupErrors[utils::RootError(err).Text()];
      }
    }
    write = !DoNotLogErrors.contains(code);
  } else if (params_.LogType == kRestoreLog) {
    OfferPriorityError(err, path);
  }
  if (!write) return nullptr;
  auto werr = file_.Write(line);
  return werr.empty() ? kit::Error() : kit::New(werr);
}

kit::Error MissedFile::Message(const std::string& text) {
  std::string line = LineTime(std::chrono::system_clock::now()) + " " + text + "\n";
  std::lock_guard lock(mu_);
  auto werr = file_.Write(line);
  return werr.empty() ? kit::Error() : kit::New(werr);
}

std::shared_ptr<MissedFile> NewMissedFileLogger(const std::string& path, const std::string& name,
                                                int log_type,
                                                const std::vector<std::string>& non_ignorable) {
  return std::make_shared<MissedFile>(MissedFileLogParams{path, name, log_type, non_ignorable});
}

}  // namespace logger
