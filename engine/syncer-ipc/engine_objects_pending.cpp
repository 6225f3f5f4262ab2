// Stand-ins for the engine objects whose components are not part of this build
// yet. No command can carry such an object (its builder does not exist), so
// these are reached only with empty handles; each owner replaces its entries
// here with the real ones when it lands.

#include "engine_objects.h"

#include "syncer/error.h"

namespace syncer_ipc {

using syncer::error::Error;

std::string debug_form(const ExpungeParams&) { return "ExpungeParams"; }
std::string debug_form(const NetworkCheckParams&) { return "NetworkCheckParams"; }

Error report_to_expunge(const ExpungeRef&, Error e) { return e; }

}  // namespace syncer_ipc
