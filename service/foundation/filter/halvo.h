// The content filter of a backup set: one rule turned into a ready-to-ask object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "types/types.h"

namespace halvo {

// Builds the filter of one backup set; the filter keeps log for its questions.
// networkPathsToExclude come from the job request; they need
// rule.NetworkPathExclusion. Fails with the reason a rule cannot be applied;
// a global expression that does not compile is only logged and left out.
// Expression time-outs are measured on the service clock (kit::Now).
kit::Result<std::unique_ptr<filter::Filter>> NewFilter(
    std::shared_ptr<logger::Logger> log, const std::string& fsetSourcePath,
    const std::vector<std::string>& networkPathsToExclude, const types::ContentRule& rule);

// The expression an extension type becomes: "*.txt" -> "(?i)(^.*\.txt$)".
std::string ExtensionExpression(std::string_view type);

}  // namespace halvo
