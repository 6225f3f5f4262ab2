// A logger that keeps its lines, for tests of components that log.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace metaio::testing {

struct Line {
  std::string level;
  std::vector<std::pair<std::string, std::string>> kv;
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : kv) {
      if (k == key) return v;
    }
    return "<absent>";
  }
};

class RecordingLogger : public logger::Logger {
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
    return nullptr;
  }

  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(const char* level, std::span<const logger::Value> items) {
    Line l{level, {}};
    for (size_t i = 0; i + 1 < items.size(); i += 2) l.kv.emplace_back(items[i].Text(), items[i + 1].Text());
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace metaio::testing
