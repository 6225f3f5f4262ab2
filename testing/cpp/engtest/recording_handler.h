#pragma once
// A test handler for the engine's C interface: installed through the dispatcher's
// seam, it answers the commands a test chose (by name, in order) and records the text
// form of every command it answered. Other commands reach their real handlers.
//
//   engtest::RecordingHandler h;
//   h.answer("ReadFetchQnObjects", [](syncer_ipc::IpcCmd&) { return syncer_ipc::HandlerResult(...); });

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "handler_seam.h"

namespace engtest {

class RecordingHandler {
 public:
  using Make = std::function<syncer_ipc::HandlerResult(syncer_ipc::IpcCmd&)>;

  RecordingHandler() {
    syncer_ipc::seam::install([this](syncer_ipc::IpcCmd& c) { return take(c); });
  }
  ~RecordingHandler() { syncer_ipc::seam::install(nullptr); }
  RecordingHandler(const RecordingHandler&) = delete;
  RecordingHandler& operator=(const RecordingHandler&) = delete;

  // The next command of that name is answered by `make`.
  void answer(std::string cmd_name, Make make) {
    std::lock_guard lk(mu_);
    queued_[std::move(cmd_name)].push_back(std::move(make));
  }
  // Text forms of the commands answered so far, in order.
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::optional<syncer_ipc::HandlerResult> take(syncer_ipc::IpcCmd& c) {
    Make make;
    {
      std::lock_guard lk(mu_);
      auto it = queued_.find(std::string(syncer_ipc::cmd_name(c)));
      if (it == queued_.end() || it->second.empty()) return std::nullopt;
      make = std::move(it->second.front());
      it->second.pop_front();
      seen_.push_back(syncer_ipc::text_form(c));
    }
    return make(c);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Make>> queued_;
  std::vector<std::string> seen_;
};

}  // namespace engtest
