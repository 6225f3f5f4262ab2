// What the stores use of the service foundations, in one place: the kit's
// error value, the service logger, the shared types and utilities.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"
#include "logger/logger.h"
#include "logger/missed_file.h"
#include "types/types.h"
#include "types/utils.h"

namespace storekit {

using Error = kit::Error;
using kit::New;
using kit::Wrap;

// The service logger.
using Logger = logger::Logger;
using LoggerPtr = std::shared_ptr<logger::Logger>;

// A job's progress log: lines meant for the user.
using ProgressLog = logger::ProgressLog;
using ProgressLogPtr = std::shared_ptr<logger::ProgressLog>;

}  // namespace storekit

