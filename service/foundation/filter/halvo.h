// The content filter of a backup set: one rule turned into a ready-to-ask object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter.h"
#include "filter_inputs.h"
#include "kit/result.h"
#include "timed_regex.h"

namespace halvo {

// Builds the filter of one backup set. log must outlive the filter.
// networkPathsToExclude come from the job request; they need
// rule.NetworkPathExclusion. Fails with the reason a rule cannot be applied;
// a global expression that does not compile is only logged and left out.
kit::Result<std::unique_ptr<filter::Filter>> NewFilter(
    std::shared_ptr<FilterLog> log, const std::string& fsetSourcePath,
    const std::vector<std::string>& networkPathsToExclude, const FilterRule& rule);

// As NewFilter, with the clock that expression time-outs are measured by.
kit::Result<std::unique_ptr<filter::Filter>> NewFilterWithClock(
    std::shared_ptr<FilterLog> log, const std::string& fsetSourcePath,
    const std::vector<std::string>& networkPathsToExclude, const FilterRule& rule, Clock clock);

// The expression an extension type becomes: "*.txt" -> "(?i)(^.*\.txt$)".
std::string ExtensionExpression(std::string_view type);

}  // namespace halvo
