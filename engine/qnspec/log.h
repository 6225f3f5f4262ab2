// Where the wire layer's few log lines go. The engine logger installs its sink at start; until
// then the lines are dropped.
#pragma once

#include <string_view>

namespace qnspec::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Process-wide; null drops the lines.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace qnspec::log
