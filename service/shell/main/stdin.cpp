#include "main/stdin.h"

#include <unistd.h>

#include <cerrno>

#include "kit/error.h"

namespace mainopts {
namespace {

enum class LineStatus { kLine, kEnd, kError };

// Reads lines out of a file descriptor through one buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  LineStatus Next(std::string& line, kit::Error& err) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        return Finish(line, err);
      }
      // Room for the longest line and its carriage return; more is too long.
      if (buf_.size() > kMaxLineBytes) return TooLong(err);
      if (eof_) {
        if (buf_.empty()) return LineStatus::kEnd;
        line.swap(buf_);
        buf_.clear();
        return Finish(line, err);
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = kit::FromErrno(errno);
        return LineStatus::kError;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  static LineStatus Finish(std::string& line, kit::Error& err) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= kMaxLineBytes) return TooLong(err);
    return LineStatus::kLine;
  }
  static LineStatus TooLong(kit::Error& err) {
    err = kit::New("token too long");
    return LineStatus::kError;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace

kit::Result<StdinItems> readStdinData(int fd) {
  LineReader reader(fd);
  StdinItems items;
  for (size_t i = 0; i < items.size(); ++i) {
    kit::Error err;
    switch (reader.Next(items[i], err)) {
      case LineStatus::kLine:
        break;
      case LineStatus::kEnd:
        return kit::New("no item " + std::to_string(i + 1) + " received from stdin");
      case LineStatus::kError:
        return kit::Wrap(err, "error reading item " + std::to_string(i + 1) + " from stdin");
    }
  }
  return items;
}

}  // namespace mainopts
