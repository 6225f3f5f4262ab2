#pragma once
// RFC 4648 Base64 with the standard alphabet: "=" padded encoding, strict decoding
// (padding required, no stray characters, no non-zero trailing bits).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/expected.h"

namespace qnproxy::base64 {

std::string encode(std::string_view bytes);
// On failure the text says why, e.g. "Invalid symbol 33, offset 4.".
infra::Expected<std::vector<uint8_t>, std::string> decode(std::string_view text);

}  // namespace qnproxy::base64
