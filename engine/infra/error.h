#pragma once
// The infrastructure error: memory allocation and logging failures.

#include <string>

namespace infra::error {

class Error {
 public:
  enum class Kind { MemoryAllocationError, LoggerError };

  static Error memory_allocation(std::string text) { return {Kind::MemoryAllocationError, std::move(text)}; }
  static Error logger(std::string text) { return {Kind::LoggerError, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Memory Allocation Failed. Error x" / "Error Occurred in Logger. Error x"
  std::string to_string() const;
  // MemoryAllocationError("x") / LoggerError("x")
  std::string debug() const;

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace infra::error
