#pragma once
// A seam for tests: a function that answers chosen commands in place of their
// handlers. Nothing in the library installs one, and it is not an export.

#include <functional>
#include <optional>

#include "handlers.h"

namespace syncer_ipc::seam {

// Returns an answer for the commands it takes, nothing for the others.
using Answer = std::function<std::optional<HandlerResult>(IpcCmd&)>;

// Replaces the installed function (an empty one removes it).
void install(Answer answer);
// The installed function's answer, if one is installed and takes the command.
std::optional<HandlerResult> try_answer(IpcCmd& cmd);

}  // namespace syncer_ipc::seam
