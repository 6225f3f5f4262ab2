#include "security/gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "kit/base64.h"

namespace security {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
const char kAuthFailed[] = "cipher: message authentication failed";

kit::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return kit::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return kit::New(buf);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

kit::Result<std::string> Unhex(std::string_view part, const char* name) {
  auto bad = [&](const std::string& why) {
    return kit::New(std::string("invalid token: ") + name + " is not valid hexadecimal: " + why);
  };
  if (part.size() % 2 != 0) return bad("odd length");
  std::string out;
  out.reserve(part.size() / 2);
  for (size_t i = 0; i < part.size(); i += 2) {
    int hi = HexVal(part[i]), lo = HexVal(part[i + 1]);
    if (hi < 0 || lo < 0) return bad("invalid byte at offset " + std::to_string(hi < 0 ? i : i + 1));
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

kit::Result<std::string> DeriveKey(std::string_view password, std::string_view salt) {
  std::string key(32, '\0');
  static const unsigned char kNoSalt = 0;
  const auto* s = salt.empty() ? &kNoSalt : reinterpret_cast<const unsigned char*>(salt.data());
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                        kPBKDF2Iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return kit::Wrap(OpenSSLError("PBKDF2 failed"), "key derivation failed");
  }
  return key;
}

// AES-256 in GCM mode with the standard 12-byte nonce; the key comes with the nonce.
kit::Result<CipherCtx> NewGCM(bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return kit::Wrap(OpenSSLError("no cipher context"), "block creation failed");
  int rc = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (rc != 1) return kit::Wrap(OpenSSLError("cipher init failed"), "block creation failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return kit::Wrap(OpenSSLError("nonce size refused"), "new GCM creation failed");
  }
  return ctx;
}

}  // namespace

kit::Result<std::string> EncryptSecretGCM(std::string_view plaintext, std::string_view password) {
  std::string salt(kSaltSize, '\0'), nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return kit::Wrap(OpenSSLError("random source failed"), "failed to generate salt");
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return kit::Wrap(OpenSSLError("random source failed"), "failed to generate IV");
  }
  auto key = DeriveKey(password, salt);
  if (!key.ok()) return key.error();
  auto ctx = NewGCM(true);
  if (!ctx.ok()) return ctx.error();
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return kit::Wrap(OpenSSLError("key setup failed"), "block creation failed");
  }
  std::string sealed(plaintext.size() + kTagSize, '\0');
  int n = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(ctx->get(), out, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx->get(), out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) != 1) {
    return kit::Wrap(OpenSSLError("seal failed"), "encryption failed");
  }
  std::string inner = Hex(salt) + "-" + Hex(nonce) + "-" + Hex(sealed);
  return kit::Base64Encode(inner);
}

kit::Result<std::string> decryptGCMCommon(std::string_view token, std::string_view password, char separator) {
  auto inner = kit::Base64Decode(token);
  if (!inner.ok()) return kit::Wrap(inner.error(), "base64 decoding failed");
  std::vector<std::string_view> parts;
  std::string_view rest = *inner;
  while (parts.size() < 3) {
    size_t at = rest.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  if (parts.size() < 3) {
    return kit::New("invalid token: expected 3 parts, got " + std::to_string(parts.size()));
  }
  auto salt = Unhex(parts[0], "salt");
  if (!salt.ok()) return salt.error();
  auto nonce = Unhex(parts[1], "nonce");
  if (!nonce.ok()) return nonce.error();
  auto sealed = Unhex(parts[2], "sealed data");
  if (!sealed.ok()) return sealed.error();
  if (nonce->size() != kNonceSize) {
    return kit::New("invalid token: nonce is " + std::to_string(nonce->size()) + " bytes, want 12");
  }
  auto key = DeriveKey(password, *salt);
  if (!key.ok()) return key.error();
  auto ctx = NewGCM(false);
  if (!ctx.ok()) return ctx.error();
  if (sealed->size() < kTagSize) return kit::Wrap(kit::New(kAuthFailed), "decryption failed");
  if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
    return kit::Wrap(OpenSSLError("key setup failed"), "block creation failed");
  }
  size_t ctLen = sealed->size() - kTagSize;
  std::string plain(ctLen, '\0');
  int n = 0, fin = 0;
  auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  if (ctLen > 0 && EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()), &n, in,
                                     static_cast<int>(ctLen)) != 1) {
    return kit::Wrap(kit::New(kAuthFailed), "decryption failed");
  }
  std::string tag = sealed->substr(ctLen);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &fin) != 1) {
    ERR_clear_error();
    return kit::Wrap(kit::New(kAuthFailed), "decryption failed");
  }
  return plain;
}

kit::Result<std::string> DecryptTokenGCM(std::string_view token, std::string_view password) {
  return decryptGCMCommon(token, password, '-');
}

kit::Error DecryptQuennarParamsGCM(std::string_view token, std::string_view password, models::SessionInfo& out) {
  models::SessionInfo fresh;
  kit::Error err;
  auto plain = decryptGCMCommon(token, password, '-');
  if (!plain.ok()) {
    err = plain.error();
  } else {
    err = kit::Wrap(kit::json::Unmarshal(*plain, fresh), "unmarshalling Failed");
  }
  out = fresh;
  return err;
}

kit::Error DecryptProxyParamsGCM2(std::string_view token, std::string_view password, proxyutil::ProxyParams& out) {
  proxyutil::ProxyParams fresh;
  kit::Error err;
  auto plain = decryptGCMCommon(token, password, '-');
  if (!plain.ok()) {
    err = plain.error();
  } else {
    err = kit::Wrap(kit::json::Unmarshal(*plain, fresh), "Unmarshalling of proxy params Failed");
  }
  out = std::move(fresh);
  return err;
}

kit::Result<std::string> EncryptProxyParamsGCM(const JsonMap& params, std::string_view password) {
  auto text = kit::json::Marshal(params);
  if (!text.ok()) return kit::Wrap(text.error(), "json marshalling failed");
  return EncryptSecretGCM(*text, password);
}

kit::Error DecryptProxyParamsGCM(std::string_view token, std::string_view password, JsonMap& out) {
  out.clear();
  auto plain = decryptGCMCommon(token, password, '-');
  if (!plain.ok()) return plain.error();
  return kit::Wrap(kit::json::Unmarshal(*plain, out), "unmarshalling Failed");
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace security
