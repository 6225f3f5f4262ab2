// What the stores use of the service foundations, in one place: the kit's
// error value and the service logger.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <array>
#include <cstdint>
#include <utility>

#include "kit/error.h"
#include "logger/logger.h"

namespace storekit {

using Error = kit::Error;
using kit::New;
using kit::Wrap;

// The service logger.
using Logger = logger::Logger;
using LoggerPtr = std::shared_ptr<logger::Logger>;

// PROVISIONAL until the service logger offers it: a job's progress log,
// lines meant for the user.
class ProgressLog {
 public:
  virtual ~ProgressLog() = default;
  virtual void Log(const std::string& text) = 0;
};
using ProgressLogPtr = std::shared_ptr<ProgressLog>;

}  // namespace storekit

// PROVISIONAL: shared data-mover types and helpers the stores use; they belong
// to the foundation's types and utils and move there when those land.
namespace types {

enum class ObjType : uint8_t {
  RegularFile = 1,
  Folder = 2,
  BlockDevice = 4,
  CharDevice = 5,
  Socket = 6,
  Pipe = 7,
  SoftLinkFile = 8,
  SoftLinkFolder = 9,
  JunctionPoint = 10,
  ReparsePoint = 11,
  Unknown = 99,
};

enum class ChType : uint8_t {
  NoChange = 0,
  Added = 1,
  Modified = 2,
  Deleted = 3,
  StatModified = 4,
  AddedRenameTarget = 5,
  RemovedRenameSource = 6,
};

using SizeT = uint64_t;

struct FsetStats {
  uint64_t FileCount = 0;
  uint64_t FolderCount = 0;
  uint64_t SpecialFileCount = 0;
  uint64_t FileSize = 0;
};

inline constexpr std::array<std::string_view, 4> CorruptDBErrList = {
    "database disk image is malformed",
    "file is not a database",
    "malformed database schema",
    "invalid database entry",
};

}  // namespace types

namespace utils {

// True when any text of the list occurs inside value.
template <typename List>
bool IsStringPresent(const List& list, std::string_view value) {
  for (std::string_view t : list) {
    if (value.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Lexical clean of a slash-separated path: repeated separators, "." and ".."
// resolved, no trailing separator; "" becomes ".".
inline std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  size_t dotdot = 0;  // length of out that ".." may not remove
  if (rooted) {
    out = "/";
    dotdot = 1;
  }
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (i < p.size() && p[i] != '/') out += p[i++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// True when the cleaned path begins with the cleaned parent and "/".
inline bool IsParent(std::string_view parent, std::string_view path) {
  std::string cp = CleanPath(parent);
  std::string c = CleanPath(path);
  if (cp == ".") return false;
  if (cp == "/") return c.size() > 1 && c.front() == '/';
  return c.size() > cp.size() && c.compare(0, cp.size(), cp) == 0 && c[cp.size()] == '/';
}

// folder joined with "<jobID>-checkpoint.db".
inline std::string GetCheckpointPath(const std::string& folder, uint64_t job_id) {
  std::string name = std::to_string(job_id) + "-checkpoint.db";
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace utils
