// GCM tokens: every sensitive value exchanged with the desktop client.
//
// Token = base64(hex(salt) "-" hex(nonce) "-" hex(ciphertext || tag)), with
// a 16-byte random salt, a 12-byte random nonce, and an AES-256-GCM key from
// PBKDF2-HMAC-SHA256 (10000 iterations) over the password. Readers use the
// first three "-"-separated parts, accept either hex case and any salt length,
// and refuse fewer parts, bad hex or a nonce that is not 12 bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/json.h"
#include "kit/result.h"
#include "security/proxy_params.h"
#include "security/session_info.h"

namespace security {

inline constexpr int kPBKDF2Iterations = 10000;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

kit::Result<std::string> EncryptSecretGCM(std::string_view plaintext, std::string_view password);

// The plaintext, unchanged.
kit::Result<std::string> DecryptTokenGCM(std::string_view token, std::string_view password);

// Always overwrites `out`: all zero when decryption fails, the fields read
// before the error when the JSON is bad ("unmarshalling Failed: ...").
kit::Error DecryptQuennarParamsGCM(std::string_view token, std::string_view password, models::SessionInfo& out);

// Fills both fields of `out` in the same way ("Unmarshalling of proxy params Failed: ...").
kit::Error DecryptProxyParamsGCM2(std::string_view token, std::string_view password, proxyutil::ProxyParams& out);

using JsonMap = std::map<std::string, kit::json::Value>;

// A token of the map's JSON text (keys sorted).
kit::Result<std::string> EncryptProxyParamsGCM(const JsonMap& params, std::string_view password);
// `out` is cleared after a decryption failure and partly filled after a JSON one.
kit::Error DecryptProxyParamsGCM(std::string_view token, std::string_view password, JsonMap& out);

// The decryption step every reader shares.
kit::Result<std::string> decryptGCMCommon(std::string_view token, std::string_view password, char separator);

// Compares secrets without leaking where they differ through timing.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace security
