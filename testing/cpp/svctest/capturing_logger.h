// A logger that keeps every line in memory, for tests of components that log.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace svctest {

struct LogLine {
  std::string level;
  std::vector<std::string> items;                              // as logged
  std::vector<std::pair<std::string, std::string>> kv;         // complete key/value pairs
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : kv) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  // "level k=v k=v".
  std::string Text() const {
    std::string line = level;
    for (size_t i = 0; i < items.size(); ++i) line += (i % 2 ? "=" : " ") + items[i];
    return line;
  }
};

class CapturingLogger : public logger::Logger {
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

  std::vector<LogLine> Records() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& l : Records()) out.push_back(l.Text());
    return out;
  }
  bool Contains(const std::string& text) {
    for (const auto& l : Texts()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, std::span<const logger::Value> items) {
    LogLine l{level, {}, {}};
    for (const auto& v : items) l.items.push_back(v.Text());
    for (size_t i = 0; i + 1 < l.items.size(); i += 2) l.kv.emplace_back(l.items[i], l.items[i + 1]);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace svctest
