#pragma once
// The read session behind a command's read handle.

#include <memory>

#include "handlers.h"
#include "syncer/rd/read_inner.h"

namespace syncer_ipc::read {

template <class Cmd>
infra::Expected<std::shared_ptr<syncer::rd::read::ReadInner>, syncer::error::Error> read_of(const Cmd& c) {
  auto r = std::dynamic_pointer_cast<syncer::rd::read::ReadInner>(c.rd);
  if (!r) return infra::unexpected(not_available(Cmd::kName));
  return r;
}

}  // namespace syncer_ipc::read
