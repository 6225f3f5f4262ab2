#pragma once
// Runs a stored action once when the guard goes away, on every path.

#include <functional>
#include <optional>
#include <utility>

namespace waitg::defer {

class Defer {
 public:
  Defer() = default;
  explicit Defer(std::function<void()> action) : action_(std::move(action)) {}
  Defer(Defer&& o) noexcept : action_(std::exchange(o.action_, std::nullopt)) {}
  Defer& operator=(Defer&&) = delete;
  ~Defer() {
    if (auto a = std::exchange(action_, std::nullopt); a && *a) (*a)();
  }

 private:
  std::optional<std::function<void()>> action_;
};

}  // namespace waitg::defer
