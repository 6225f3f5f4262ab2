#include "common/cloudutil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "kit/base64.h"

namespace cloudstorage {
namespace {

bool HasDoctype(std::string_view xml) {
  for (size_t i = xml.find("<!"); i != std::string_view::npos; i = xml.find("<!", i + 2)) {
    std::string head(xml.substr(i + 2, 7));
    for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == "DOCTYPE") return true;
  }
  return false;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

kit::Error ParseXML(std::string_view text, pugi::xml_document& doc, const std::string& op) {
  if (HasDoctype(text)) return kit::New(op + ": XML answer with a DOCTYPE refused");
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!r) return kit::New(op + ": malformed XML answer: " + std::string(r.description()));
  return kit::Error();
}

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

kit::Result<std::string> URLDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return kit::New("malformed encoded name in listing");
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a < 0 || b < 0) return kit::New("malformed encoded name in listing");
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string MD5Base64(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return kit::Base64Encode(std::string(reinterpret_cast<char*>(d), n));
}

kit::Error RunParts(size_t n, int width, const std::function<kit::Error(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  kit::Error first;
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (;;) {
      if (failed.load()) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (kit::Error e = job(i)) {
        std::lock_guard l(mu);
        if (!first) first = e;
        failed.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> ts;
  for (int w = 1; w < width && static_cast<size_t>(w) < n; ++w) ts.emplace_back(worker);
  worker();
  for (auto& t : ts) t.join();
  return first;
}

bool CoversWholeContainer(const std::string& prefix) {
  size_t i = 0;
  while (i <= prefix.size()) {
    size_t j = prefix.find('/', i);
    if (j == std::string::npos) j = prefix.size();
    std::string_view seg(prefix.data() + i, j - i);
    if (!seg.empty() && seg != ".") return false;
    i = j + 1;
  }
  return true;
}

TempSibling::~TempSibling() { Discard(); }

void TempSibling::StartWriteback(uint64_t offset, uint64_t length) const {
  // Advisory: a failure shows in Commit's fsync.
  if (fd >= 0 && length > 0) {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
  }
}

void TempSibling::Discard() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

kit::Error TempSibling::Commit(const std::string& dest) {
  int f = fd;
  fd = -1;
  if (::fsync(f) != 0) {
    int e = errno;
    ::close(f);
    kit::Error err = kit::NewPathError("write", path, e);
    Discard();
    return err;
  }
  if (::close(f) != 0) {
    kit::Error err = kit::NewPathError("write", path, errno);
    Discard();
    return err;
  }
  if (::rename(path.c_str(), dest.c_str()) != 0) {
    kit::Error err = kit::NewPathError("rename", path, errno);
    Discard();
    return err;
  }
  path.clear();
  return kit::Error();
}

kit::Error OpenTempSibling(const std::string& dest, TempSibling& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    RAND_bytes(r, sizeof r);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    std::string tmp = dest + ".part-" + suffix;
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.path = tmp;
      out.fd = fd;
      return kit::Error();
    }
    if (errno != EEXIST) return kit::NewPathError("open", tmp, errno);
  }
  return kit::NewPathError("open", dest + ".part-*", EEXIST);
}

}  // namespace cloudstorage
