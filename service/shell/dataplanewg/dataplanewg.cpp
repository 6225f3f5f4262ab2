#include "dataplanewg/dataplanewg.h"

namespace utils {

void DataplaneWG::Add(int n) {
  std::lock_guard l(wgMutex_);
  ++counter_;
  wg_ += n;
}

void DataplaneWG::Done() {
  {
    std::lock_guard l(wgMutex_);
    if (counter_ > 0) --counter_;
    if (wg_ > 0) --wg_;
  }
  cv_.notify_all();
}

bool DataplaneWG::IsDone() {
  std::lock_guard l(wgMutex_);
  return counter_ == 0;
}

void DataplaneWG::Wait() {
  std::unique_lock l(wgMutex_);
  cv_.wait(l, [&] { return counter_ == 0; });
}

}  // namespace utils
