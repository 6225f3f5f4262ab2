// A logger that keeps its lines in memory, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace restserver::testing {

class MemoryLogger : public logger::Logger {
 public:
  void Close() override {}
  void Rotate() override {}
  void SetLogLevel(int) override {}
  void DebugAt(const logger::Site&, std::span<const logger::Value> items) override { Add("debug", items); }
  void InfoAt(const logger::Site&, std::span<const logger::Value> items) override { Add("info", items); }
  void WarnAt(const logger::Site&, std::span<const logger::Value> items) override { Add("warn", items); }
  void ErrorAt(const logger::Site&, std::span<const logger::Value> items) override { Add("error", items); }
  kit::Error LogAt(const logger::Site&, std::span<const logger::Value> items) override {
    Add("", items);
    return {};
  }

  // Lines as "level k=v k=v".
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, std::span<const logger::Value> items) {
    std::string line = level;
    for (size_t i = 0; i < items.size(); ++i) line += (i % 2 ? "=" : " ") + items[i].Text();
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace restserver::testing
