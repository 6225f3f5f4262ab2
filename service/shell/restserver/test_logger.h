// A logger that keeps its lines in memory, for tests.
#pragma once

#include <string>
#include <vector>

#include "svctest/capturing_logger.h"

namespace restserver::testing {

class MemoryLogger : public svctest::CapturingLogger {
 public:
  // Lines as "level k=v k=v".
  std::vector<std::string> Lines() { return Texts(); }
};

}  // namespace restserver::testing
