// Handlers of commands whose engine machinery is not part of this build: each
// answers with an engine error, so that no command is accepted silently. A
// component that brings a handler marks it Own in the command table.

#include <string>

#include "handlers.h"

namespace syncer_ipc {

syncer::error::Error not_available(std::string_view cmd_name) {
  std::string text = "IpcCmd::";
  text += cmd_name;
  text += " is not available in this build";
  return syncer::error::Error::unknown(text);
}

// The handler column of the command table picks which commands get one here.
#define VELMAR_HANDLER_Own(Name)
#define VELMAR_HANDLER_Unavailable(Name)                          \
  boost::asio::awaitable<HandlerResult> handle(cmd::Name) {       \
    co_return infra::unexpected(not_available(cmd::Name::kName)); \
  }
#define VELMAR_HANDLER(Name, Num, Rep, Handler) VELMAR_HANDLER_##Handler(Name)
VELMAR_IPC_CMDS(VELMAR_HANDLER)
#undef VELMAR_HANDLER
#undef VELMAR_HANDLER_Unavailable
#undef VELMAR_HANDLER_Own

}  // namespace syncer_ipc
