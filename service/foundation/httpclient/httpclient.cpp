#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <cstring>

namespace utils {
namespace {

// libcurl's global set-up is not safe beside other threads: done once while
// the process is still single-threaded, before main.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->body->size() + len > s->limit) {
    s->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  s->body->append(data, len);
  return len;
}

// Keeps the text of the last status line ("200 OK").
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(rest);
  }
  return len;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

bool HasHeaderBreak(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

HTTPClient::HTTPClient(std::string authToken, std::shared_ptr<logger::Logger> log, HTTPOptions opts)
    : AuthToken(std::move(authToken)), Logger(std::move(log)), Options(std::move(opts)) {}

kit::Result<HTTPResponse> HTTPClient::PostRequest(const std::string& endpoint, std::string_view body) const {
  if (Logger) Logger->Debug({"[HTTP]", "Making API request", "endpoint", endpoint});
  auto createFailed = [&](kit::Error err) -> kit::Result<HTTPResponse> {
    if (Logger) Logger->Error({"[HTTP]", "Creating request failed", "endpoint", endpoint, "error", err});
    return err;
  };
  if (!kCurlReady) return createFailed(kit::New("HTTP client library failed to initialise"));
  if (HasHeaderBreak(AuthToken)) {
    return createFailed(kit::New("auth-token header value holds a line break or NUL; not sent"));
  }
  Easy e;
  if (!e.h) return createFailed(kit::New("failed to create HTTP request"));

  if (!AuthToken.empty()) e.headers = curl_slist_append(e.headers, ("auth-token: " + AuthToken).c_str());
  e.headers = curl_slist_append(e.headers, "content-type: application/json");
  e.headers = curl_slist_append(e.headers, "Expect:");  // send the body at once

  HTTPResponse rsp;
  Sink sink{&rsp.Body, Options.MaxResponseBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from http_proxy and kin
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Options.CABundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, Options.CABundle.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Options.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(Options.RequestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &rsp.Status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text;
    if (sink.overflow) {
      text = "response body exceeds " + std::to_string(Options.MaxResponseBytes) + " bytes";
    } else {
      text = std::string("Post \"") + endpoint + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    kit::Error err = kit::New(text);
    if (Logger) Logger->Error({"[HTTP]", "API call failed", "endpoint", endpoint, "error", err});
    return err;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &rsp.StatusCode);
  if (Logger) Logger->Debug({"[HTTP]", "API call successful", "endpoint", endpoint, "status", rsp.Status});
  return rsp;
}

}  // namespace utils
