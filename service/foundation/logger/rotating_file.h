// A log file that is moved aside to a time-stamped backup when it would grow
// past its size limit. Backups are named "<stem>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace logger {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RotatingFile();
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Settings; changed only before the first write.
  void set_filename(std::string name) { filename_ = std::move(name); }
  const std::string& filename() const { return filename_; }
  void set_max_bytes(std::int64_t n) { max_bytes_ = n; }
  std::int64_t max_bytes() const { return max_bytes_; }
  void set_max_backups(int n) { max_backups_ = n; }
  int max_backups() const { return max_backups_; }
  void set_compress(bool on) { compress_ = on; }
  void set_local_time(bool on) { local_time_ = on; }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Writes `data` in one write, rotating first when it would pass the limit.
  // Returns an empty text on success, else the failure's message.
  std::string Write(std::string_view data);
  // Moves the active file aside now and starts a fresh one.
  std::string Rotate();
  // Closes the active file; the next write opens it again.
  std::string Close();

  // Name of the backup of `filename` made at `t`.
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t, bool local);

 private:
  std::string OpenExistingOrNew(std::int64_t write_len);
  std::string OpenNew();
  std::string CloseFile();
  void RemoveOldBackups();

  std::mutex mu_;
  std::string filename_;
  std::int64_t max_bytes_ = 10 * 1048576;  // 10 MB
  int max_backups_ = 32;
  bool compress_ = false;
  bool local_time_ = false;
  Clock clock_;
  int fd_ = -1;        // active file, -1 while closed
  std::int64_t size_ = 0;  // bytes in the active file
};

}  // namespace logger
