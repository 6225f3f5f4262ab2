// The job layer's entry points as the service shell holds them.
#pragma once

#include <functional>
#include <memory>

#include "networkcheck/networkcheck.h"
#include "spec/spec.h"

namespace shuttle {

// Replaceable so the shell's tests can stand in a job of their own.
using NewNetworkCheckFunc =
    std::function<kit::Result<std::shared_ptr<spec::NetworkCheckJob>>(networkcheck::Params*)>;
inline NewNetworkCheckFunc NewNetworkCheck = networkcheck::NewNetworkCheckJob;

}  // namespace shuttle
