// What the content filter needs of the service log: levelled key/value lines.
//
// The service's logger is wired in through a small adapter at the one call of
// NewFilter; tests record the lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvo {

class FilterLog {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;  // key, value
  virtual ~FilterLog() = default;
  virtual void Debug(const Items& items) = 0;
  virtual void Info(const Items& items) = 0;
  virtual void Error(const Items& items) = 0;
};

}  // namespace halvo
