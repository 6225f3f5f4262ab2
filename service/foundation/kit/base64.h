// Standard base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "kit/result.h"

namespace kit {

std::string Base64Encode(std::string_view bytes);
// Strict: padding required; CR and LF are skipped. Errors name the offending
// position ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kit
