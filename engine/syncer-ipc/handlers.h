#pragma once
// The handler of each command. A handler takes the command's fields over, runs
// inside the command's task and completes with a result or an engine error.

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "ipc_cmd.h"
#include "ipc_cmd_rsp.h"

namespace syncer_ipc {

using HandlerResult = infra::Expected<IpcCmdRsp, syncer::error::Error>;

#define VELMAR_DECLARE_HANDLER(Name, Num, Rep, Handler) \
  boost::asio::awaitable<HandlerResult> handle(cmd::Name c);
VELMAR_IPC_CMDS(VELMAR_DECLARE_HANDLER)
#undef VELMAR_DECLARE_HANDLER

// The answer of a command whose handler is not part of this build.
syncer::error::Error not_available(std::string_view cmd_name);

}  // namespace syncer_ipc
