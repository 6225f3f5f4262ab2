#include "troubleshoot/encrypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace utils {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// Reads up to n bytes, fewer only at the end of the file.
ssize_t ReadFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void PutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A new sibling of `path`, created exclusively; its name in `out`.
int CreateTempSibling(const std::string& path, std::string& out) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    if (RAND_bytes(rnd, sizeof rnd) != 1) return -1;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
    out = dir + "." + base + ".enc-" + suffix;
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int CreateProfileFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

kit::Error EncryptFileInPlace(const std::string& path, const std::string& password) {
  Fd in;
  in.fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in.fd < 0) {
    if (path.empty() || errno == ENOENT) return kit::New("file does not exist");
    return kit::Wrap(kit::FromErrno(errno), "failed to read input file");
  }
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return kit::Wrap(kit::FromErrno(errno), "failed to read input file");
  if (!S_ISREG(st.st_mode)) return kit::Wrap(kit::New("not a regular file"), "failed to read input file");
  const uint64_t length = static_cast<uint64_t>(st.st_size);

  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return kit::Wrap(kit::New("random source failed"), "failed to generate IV");

  CipherCtx ctx;
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
    return kit::Wrap(kit::New("cipher set-up failed"), "failed to create AES cipher");
  }
  EVP_CIPHER_CTX_set_padding(ctx.c, 0);  // blanks, added below

  std::string tmp;
  Fd out;
  out.fd = CreateTempSibling(path, tmp);
  if (out.fd < 0) return kit::Wrap(kit::FromErrno(errno), "failed to write encrypted file");
  auto fail = [&](kit::Error cause, const char* context) {
    ::unlink(tmp.c_str());
    return kit::Wrap(std::move(cause), context);
  };

  unsigned char header[32];
  PutLE64(header, length);
  PutLE64(header + 8, kProfilePieceSize);
  std::memcpy(header + 16, iv, 16);
  if (!WriteAll(out.fd, header, sizeof header)) return fail(kit::FromErrno(errno), "failed to write encrypted file");

  std::vector<unsigned char> plain(kProfilePieceSize + 16), sealed(kProfilePieceSize + 32);
  uint64_t seen = 0;
  for (;;) {
    ssize_t n = ReadFull(in.fd, plain.data(), kProfilePieceSize);
    if (n < 0) return fail(kit::FromErrno(errno), "failed to read input file");
    if (n == 0) break;
    seen += static_cast<uint64_t>(n);
    size_t len = static_cast<size_t>(n);
    if (len % 16 != 0) {
      size_t pad = 16 - len % 16;
      std::memset(plain.data() + len, 0x20, pad);
      len += pad;
    }
    int outLen = 0;
    if (EVP_EncryptUpdate(ctx.c, sealed.data(), &outLen, plain.data(), static_cast<int>(len)) != 1) {
      return fail(kit::New("cipher failed"), "failed to write encrypted file");
    }
    if (!WriteAll(out.fd, sealed.data(), static_cast<size_t>(outLen))) {
      return fail(kit::FromErrno(errno), "failed to write encrypted file");
    }
    if (static_cast<size_t>(n) < kProfilePieceSize) break;  // a short piece is the last
  }
  if (seen != length) return fail(kit::New("file changed while it was encrypted"), "failed to read input file");
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(kit::FromErrno(errno), "failed to write encrypted file");
  }
  out.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(kit::FromErrno(errno), "failed to write encrypted file");
  return kit::Error();
}

}  // namespace utils
