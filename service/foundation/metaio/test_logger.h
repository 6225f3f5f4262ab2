// A logger that keeps its lines, for tests of components that log.
#pragma once

#include <vector>

#include "svctest/capturing_logger.h"

namespace metaio::testing {

using Line = svctest::LogLine;

// Lines as level and key/value pairs.
class RecordingLogger : public svctest::CapturingLogger {
 public:
  std::vector<Line> Lines() { return Records(); }
};

}  // namespace metaio::testing
