// The logfmt record of one log line and the time stamps of log lines.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "value.h"

namespace logger {

// Appends `key=value` pairs separated by blanks (no newline). A pair whose
// value cannot be encoded gets the value "unsupported value type". Returns
// an empty text on success, else the reason the record cannot be written
// (a key that is null or empty once cleaned).
std::string EncodeKeyvals(std::span<const Value> keyvals, std::string& out);

// Appends one value as logfmt writes it (bare, quoted, or null).
void AppendValue(const Value& v, std::string& out);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// zone: "Z" at offset zero, else +hh:mm.
std::string FormatTimestamp(std::chrono::system_clock::time_point t, bool local);

// Process-wide choice of local time over UTC for line time stamps; starts as
// UTC and is set whenever a logger is created with options.
void SetUseLocalTime(bool local);
bool UseLocalTime();

}  // namespace logger
