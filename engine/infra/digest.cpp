#include "infra/digest.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace infra::digest {

namespace {

// Fetched once; the implicit EVP_sha1() path would look the provider up on every init.
const EVP_MD* md_of(Algo a) {
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = a == Algo::Sha256 ? sha256 : sha1;
  if (!md) throw std::runtime_error("OpenSSL has no SHA-1/SHA-256 digest");
  return md;
}

EVP_MD_CTX* new_ctx(Algo a) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) throw std::bad_alloc();
  if (EVP_DigestInit_ex(c, md_of(a), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw std::runtime_error("EVP_DigestInit_ex failed");
  }
  return c;
}

EVP_MD_CTX* copy_ctx(const EVP_MD_CTX* from) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) throw std::bad_alloc();
  if (EVP_MD_CTX_copy_ex(c, from) != 1) {
    EVP_MD_CTX_free(c);
    throw std::runtime_error("EVP_MD_CTX_copy_ex failed");
  }
  return c;
}

}  // namespace

size_t digest_len(Algo a) { return a == Algo::Sha256 ? 32 : 20; }

Algo algo_or_sha1(std::optional<std::string_view> name) {
  return name && *name == "SHA-256" ? Algo::Sha256 : Algo::Sha1;
}

std::vector<uint8_t> digest(Algo a, const void* p, size_t n) {
  std::vector<uint8_t> out(digest_len(a));
  unsigned int len = 0;
  static const unsigned char kNone = 0;
  if (!p) n = 0;
  if (EVP_Digest(p ? p : &kNone, n, out.data(), &len, md_of(a), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  out.resize(len);
  return out;
}

Stream::Stream(Algo a) : algo_(a), ctx_(new_ctx(a)) {}
Stream::Stream(const Stream& o) : algo_(o.algo_), ctx_(copy_ctx(o.ctx_)) {}
Stream& Stream::operator=(const Stream& o) {
  if (this != &o) {
    EVP_MD_CTX* c = copy_ctx(o.ctx_);
    EVP_MD_CTX_free(ctx_);
    ctx_ = c;
    algo_ = o.algo_;
  }
  return *this;
}
Stream::Stream(Stream&& o) noexcept : algo_(o.algo_), ctx_(std::exchange(o.ctx_, nullptr)) {}
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    algo_ = o.algo_;
  }
  return *this;
}
Stream::~Stream() { EVP_MD_CTX_free(ctx_); }

void Stream::update(const void* p, size_t n) {
  if (!p || n == 0) return;
  if (!ctx_) ctx_ = new_ctx(algo_);  // a moved-from stream starts over
  if (EVP_DigestUpdate(ctx_, p, n) != 1) throw std::runtime_error("EVP_DigestUpdate failed");
}

std::vector<uint8_t> Stream::finish() const {
  EVP_MD_CTX* c = ctx_ ? copy_ctx(ctx_) : new_ctx(algo_);
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  if (ok != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
  out.resize(len);
  return out;
}

}  // namespace infra::digest
