#pragma once
// The rebuild stream of an init_map answer: the service pulls listed objects from
// it one command at a time. The map rebuild implements it.

namespace syncer_ipc::backup {

class ObjectReceiver {
 public:
  virtual ~ObjectReceiver() = default;
};

}  // namespace syncer_ipc::backup
