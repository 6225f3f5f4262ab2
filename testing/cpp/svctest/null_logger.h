// A logger that drops every line, for walks too large to keep their logs.
#pragma once

#include <span>

#include "logger/logger.h"

namespace svctest {

class NullLogger : public logger::Logger {
 public:
  void Close() override {}
  void Rotate() override {}
  void SetLogLevel(int) override {}
  void DebugAt(const logger::Site&, std::span<const logger::Value>) override {}
  void InfoAt(const logger::Site&, std::span<const logger::Value>) override {}
  void WarnAt(const logger::Site&, std::span<const logger::Value>) override {}
  void ErrorAt(const logger::Site&, std::span<const logger::Value>) override {}
  kit::Error LogAt(const logger::Site&, std::span<const logger::Value>) override { return {}; }
};

}  // namespace svctest
