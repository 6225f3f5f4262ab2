#include "httpclient/request.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace utils {
namespace {

struct Handle {
  CURL* h = curl_easy_init();
  ~Handle() {
    if (h) curl_easy_cleanup(h);
  }
};

// One easy handle per thread: its connection cache makes later requests to
// the same host reuse the connection.
CURL* ThreadHandle() {
  thread_local Handle handle;
  if (handle.h) curl_easy_reset(handle.h);
  return handle.h;
}

struct Out {
  const HTTPRequest* req;
  HTTPResult* res;
  size_t limit;
  bool overflow = false;
  int fileErr = 0;
  uint64_t fileOff = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* o = static_cast<Out*>(user);
  size_t len = size * n;
  bool toFile = o->req->OutFd >= 0 && o->res->StatusCode >= 200 && o->res->StatusCode < 300;
  if (toFile) {
    size_t done = 0;
    while (done < len) {
      ssize_t w = ::pwrite(o->req->OutFd, data + done, len - done, static_cast<off_t>(o->fileOff));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        o->fileErr = errno ? errno : EIO;
        return 0;
      }
      done += static_cast<size_t>(w);
      o->fileOff += static_cast<uint64_t>(w);
    }
  } else {
    if (o->res->Body.size() + len > o->limit) {
      o->overflow = true;
      return 0;
    }
    o->res->Body.append(data, len);
  }
  o->res->BodyBytes += len;
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* o = static_cast<Out*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    o->res->Header.clear();  // a new response (after 100-continue)
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) o->res->StatusCode = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    o->res->Header.emplace_back(std::move(name), std::string(v));
  }
  return len;
}

struct In {
  const HTTPRequest* req;
  uint64_t sent = 0;
  int err = 0;
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* in = static_cast<In*>(user);
  uint64_t left = in->req->BodyLength - in->sent;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * n));
  if (want == 0) return 0;
  for (;;) {
    ssize_t r = ::pread(in->req->BodyFd, buf, want, static_cast<off_t>(in->req->BodyOffset + in->sent));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      in->err = r < 0 ? errno : EIO;  // the file shrank or failed
      return CURL_READFUNC_ABORT;
    }
    in->sent += static_cast<uint64_t>(r);
    return static_cast<size_t>(r);
  }
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* in = static_cast<In*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > in->req->BodyLength) return CURL_SEEKFUNC_FAIL;
  in->sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A memory body, rewindable when libcurl resends on a fresh connection.
struct Mem {
  std::string_view all;
  size_t pos;
};

size_t OnReadMem(char* buf, size_t size, size_t n, void* user) {
  auto* m = static_cast<Mem*>(user);
  size_t len = std::min(m->all.size() - m->pos, size * n);
  std::memcpy(buf, m->all.data() + m->pos, len);
  m->pos += len;
  return len;
}

int OnSeekMem(void* user, curl_off_t offset, int origin) {
  auto* m = static_cast<Mem*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > m->all.size()) return CURL_SEEKFUNC_FAIL;
  m->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

std::string HTTPResult::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

bool IsLoopbackURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    host = rest.substr(1, rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

kit::Result<HTTPResult> Perform(const HTTPRequest& req, const HTTPOptions& opts) {
  for (const auto& [k, v] : req.Header) {
    if (HasHeaderBreak(k) || HasHeaderBreak(v)) return kit::New("header " + k + " holds a line break or NUL; not sent");
  }
  CURL* h = ThreadHandle();
  if (!h) return kit::New("failed to create HTTP request");
  HTTPResult res;
  Out out{&req, &res, opts.MaxResponseBytes};
  out.fileOff = req.OutOffset;
  In in{&req};
  Mem mem{req.Body, 0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.CABundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.CABundle.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.RequestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const bool hasBody = req.BodyFd >= 0 || !req.Body.empty() || req.Method == "PUT" || req.Method == "POST";
  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.BodyFd >= 0) {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &in);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &in);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.BodyLength));
    } else {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadMem);
      curl_easy_setopt(h, CURLOPT_READDATA, &mem);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeekMem);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &mem);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
  } else if (req.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string where = req.Method + " " + req.URL.substr(0, req.URL.find('?'));
    if (out.overflow) {
      return kit::Make<TransportError>(where + ": response body exceeds " + std::to_string(opts.MaxResponseBytes) + " bytes",
                                       false, false);
    }
    if (out.fileErr) return kit::Wrap(kit::FromErrno(out.fileErr), where + ": writing the local file");
    if (in.err) return kit::Wrap(kit::FromErrno(in.err), where + ": reading the local file");
    bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
    bool retryable = timeout || rc == CURLE_COULDNT_CONNECT || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
                     rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE;
    return kit::Make<TransportError>(where + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)), timeout, retryable);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.StatusCode);
  return res;
}

}  // namespace utils
