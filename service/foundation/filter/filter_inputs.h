// What the content filter reads from its callers, in one place.
//
// The filter reads a part of the shared records (content rule, object type,
// captured attributes) and writes levelled key/value lines to the service log.
// Those records and the logger are defined elsewhere in the service; until they
// are wired in, these are the least forms the filter needs, and the service
// converts into them at the one call of NewFilter and of each question.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvo {

// The rule fields the filter reads (the rest of a content rule it ignores).
struct FilterRule {
  std::vector<std::string> IncludeTypes;
  std::vector<std::string> ExcludeTypes;
  std::vector<std::string> IncludeFolders;
  std::vector<std::string> ExcludeFolders;
  std::vector<std::string> GlobalExcludeTypes;
  std::vector<std::string> GlobalExcludeFolders;
  std::vector<std::string> GlobalRegex;
  std::vector<std::string> OnlineMailExcludes;
  std::vector<std::string> PathSelection;
  std::vector<std::string> MimeTypes;
  bool NetworkPathExclusion = false;
  bool RelativePathExclusion = false;
};

// Object type codes, as the file-system layer reports them.
using ObjType = std::uint8_t;
inline constexpr ObjType kRegularFile = 1;
inline constexpr ObjType kFolder = 2;
inline constexpr ObjType kSoftLinkFile = 8;
inline constexpr ObjType kSoftLinkFolder = 9;
inline constexpr ObjType kUnknownObj = 99;

// The captured attributes the filter reads.
struct FilterAttrs {
  bool OneDriveOnDemand = false;
  std::string MIMEType;
};

// Levelled lines of key/value pairs.
class FilterLog {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;
  virtual ~FilterLog() = default;
  virtual void Debug(const Items& items) = 0;
  virtual void Info(const Items& items) = 0;
  virtual void Error(const Items& items) = 0;
};

}  // namespace halvo
