#pragma once
// SHA-1 and SHA-256 over OpenSSL's EVP interface: one-shot digests of a byte range and
// a streaming state that can be copied. The message-digest objects are fetched once
// per process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace infra::digest {

enum class Algo : uint8_t { Sha1, Sha256 };

// 20 or 32.
size_t digest_len(Algo a);
// SHA-256 only for exactly "SHA-256"; SHA-1 for every other name and for none.
Algo algo_or_sha1(std::optional<std::string_view> name);

// The digest of n bytes at p; a null p is taken as no data.
std::vector<uint8_t> digest(Algo a, const void* p, size_t n);

// A running digest. Copies carry the state so far (EVP_MD_CTX_copy_ex).
class Stream {
 public:
  explicit Stream(Algo a);
  Stream(const Stream& o);
  Stream& operator=(const Stream& o);
  Stream(Stream&& o) noexcept;
  Stream& operator=(Stream&& o) noexcept;
  ~Stream();

  Algo algo() const { return algo_; }
  // A null p is taken as no data.
  void update(const void* p, size_t n);
  // The digest of everything fed so far; the state is left as it was.
  std::vector<uint8_t> finish() const;

 private:
  Algo algo_;
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace infra::digest
