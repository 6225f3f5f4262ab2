// Upload and download of a 256 MiB file with our S3 store (multipart, 4 in
// flight, signed payloads) and our Azure store (4 MiB blocks with their MD5,
// 4 in flight, shared key) against a minimal in-process HTTP sink and source
// on 127.0.0.1, beside one plain libcurl PUT and GET of the same file in the
// same run, in interleaved rounds. Prints median throughput ratios (goals >= 0.5x for S3, >= 0.7x for
// Azure) and the peak resident memory growth of each transfer (goal <=
// (4 + 1) x part or block size + a small constant).
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "awsdl/s3storage.h"
#include "azuredl/azurestorage.h"
#include "kit/base64.h"

namespace {

constexpr size_t kSize = 256u << 20;

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figure {
  double mibps = 0;
  long peakKiB = 0;
};

template <class F>
Figure Measure(F&& f) {
  ResetPeak();
  long before = PeakKiB();
  auto t0 = std::chrono::steady_clock::now();
  f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {kSize / s / (1 << 20), PeakKiB() - before};
}

Figure Median(std::vector<Figure> v) {
  std::sort(v.begin(), v.end(), [](const Figure& a, const Figure& b) { return a.mibps < b.mibps; });
  Figure m = v[v.size() / 2];
  for (const auto& f : v) m.peakKiB = std::max(m.peakKiB, f.peakKiB);
  return m;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
  const std::string path = "/tmp/bench-s3-" + std::to_string(::getpid());
  {
    std::string chunk(1 << 20, 'b');
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < kSize / chunk.size(); ++i) out << chunk;
  }
  static const std::string source(kSize, 's');
  httplib::Server svr;
  std::atomic<int> part{0};
  // The sink reads bodies in pieces and drops them, so its own memory stays
  // out of the figures.
  svr.Put(".*", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    reader([](const char*, size_t) { return true; });
    res.set_header("ETag", "\"etag-" + std::to_string(++part) + "\"");
  });
  svr.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("uploads")) {
      res.set_content("<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
    } else {
      res.set_content("<CompleteMultipartUploadResult></CompleteMultipartUploadResult>", "application/xml");
    }
  });
  svr.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"src\"");
    unsigned long long from = 0, to = 0;
    if (std::sscanf(req.get_header_value("x-ms-range").c_str(), "bytes=%llu-%llu", &from, &to) == 2) {
      to = std::min<unsigned long long>(to, source.size() - 1);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(source.size()));
      res.set_content_provider(to - from + 1, "application/octet-stream",
                               [from](size_t off, size_t len, httplib::DataSink& sink) {
                                 sink.write(source.data() + from + off, len);
                                 return true;
                               });
      return;
    }
    res.set_content_provider(source.size(), "application/octet-stream",
                             [](size_t off, size_t len, httplib::DataSink& sink) {
                               sink.write(source.data() + off, len);
                               return true;
                             });
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  awsdl::S3Config cfg;
  cfg.Endpoint = base;
  cfg.Region = "us-east-1";
  cfg.Creds = []() -> kit::Result<awsdl::Credentials> { return awsdl::Credentials{"AKID", "secret", ""}; };
  auto store = awsdl::NewS3Storage(nullptr, std::make_shared<awsdl::S3Client>(cfg), "bench");

  azuredl::BlobClientOptions ao;
  ao.ServiceURL = base + "/acct/";
  ao.SharedKey = {"acct", kit::Base64Encode("bench-account-key")};
  auto azure = azuredl::NewAzureStorage(*azuredl::BlobClient::New(ao), "bench", 10, nullptr);

  auto plainGet = [&](bool durable) {
    CURL* h = curl_easy_init();
    FILE* f = std::fopen((path + ".ref").c_str(), "wb");
    curl_easy_setopt(h, CURLOPT_URL, (base + "/bench/obj").c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    curl_easy_perform(h);
    std::fflush(f);
    if (durable) ::fsync(::fileno(f));
    std::fclose(f);
    curl_easy_cleanup(h);
  };
  // Rounds interleave ours and the reference so a busy machine slows both;
  // the figures are the medians (memory: the largest growth seen).
  constexpr int kRounds = 3;
  std::vector<Figure> up, down, azUp, azDown, refUp, refDown, refDownSync;
  for (int round = 0; round < kRounds; ++round) {
    up.push_back(Measure([&] {
      if (auto e = store->UploadFile(path, "obj")) std::fprintf(stderr, "upload: %s\n", e.Text().c_str());
    }));
    refUp.push_back(Measure([&] {
      CURL* h = curl_easy_init();
      FILE* f = std::fopen(path.c_str(), "rb");
      curl_easy_setopt(h, CURLOPT_URL, (base + "/bench/ref").c_str());
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READDATA, f);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kSize));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_perform(h);
      std::fclose(f);
      curl_easy_cleanup(h);
    }));
    down.push_back(Measure([&] {
      if (auto e = store->Download("obj", path + ".out")) std::fprintf(stderr, "download: %s\n", e.Text().c_str());
    }));
    refDown.push_back(Measure([&] { plainGet(false); }));
    refDownSync.push_back(Measure([&] { plainGet(true); }));
    azUp.push_back(Measure([&] {
      if (auto e = azure->UploadFile(path, "obj")) std::fprintf(stderr, "azure upload: %s\n", e.Text().c_str());
    }));
    azDown.push_back(Measure([&] {
      if (auto e = azure->Download("obj", path + ".out")) {
        std::fprintf(stderr, "azure download: %s\n", e.Text().c_str());
      }
    }));
  }
  const Figure u = Median(up), d = Median(down), au = Median(azUp), ad = Median(azDown), ru = Median(refUp),
               rd = Median(refDown), rds = Median(refDownSync);
  svr.stop();
  th.join();
  for (const char* s : {"", ".out", ".ref"}) ::unlink((path + s).c_str());

  std::printf("%d rounds, medians\n", kRounds);
  std::printf("upload    ours %7.1f MiB/s  plain libcurl %7.1f MiB/s  ratio %.2f (goal >= 0.5)\n", u.mibps, ru.mibps,
              u.mibps / ru.mibps);
  std::printf("download  ours %7.1f MiB/s  plain libcurl %7.1f MiB/s  ratio %.2f (goal >= 0.5)\n", d.mibps, rd.mibps,
              d.mibps / rd.mibps);
  // Ours fsyncs before the rename into place; the plain GET does not.
  std::printf("download  plain libcurl + fsync %7.1f MiB/s  ours / that %.2f\n", rds.mibps, d.mibps / rds.mibps);
  std::printf("peak RSS growth: upload %ld KiB, download %ld KiB (goal <= %zu KiB + a small constant)\n", u.peakKiB,
              d.peakKiB, (awsdl::MaxConcurrency + 1) * awsdl::DefaultPartSize / 1024);
  std::printf("azure upload    ours %7.1f MiB/s  plain libcurl %7.1f MiB/s  ratio %.2f (goal >= 0.7)\n", au.mibps,
              ru.mibps, au.mibps / ru.mibps);
  std::printf("azure download  ours %7.1f MiB/s  plain libcurl %7.1f MiB/s  ratio %.2f (goal >= 0.7); "
              "ours / (plain + fsync) %.2f\n",
              ad.mibps, rd.mibps, ad.mibps / rd.mibps, ad.mibps / rds.mibps);
  std::printf("azure peak RSS growth: upload %ld KiB, download %ld KiB (goal <= %llu KiB + a small constant)\n",
              au.peakKiB, ad.peakKiB,
              static_cast<unsigned long long>((azuredl::MaxConcurrency + 1) * azuredl::DefaultUploadBlockSize / 1024));
  return 0;
}
