#include "azuredl/azurestorage.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "common/cloudutil.h"
#include "kit/base64.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/sync.h"
#include "kit/thread.h"

namespace azuredl {
namespace {

uint64_t MsSince(kit::Time start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Now() - start).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Equal-length block ids, unique per upload so two uploads of one name never
// mix their uncommitted blocks.
std::string BlockID(const std::string& uploadTag, size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s-%08zu", uploadTag.c_str(), i);
  return kit::Base64Encode(buf);
}

class azureStorage final : public spec::CloudStorageDL {
 public:
  azureStorage(std::shared_ptr<BlobClient> client, std::string container, uint32_t workers,
               std::shared_ptr<logger::Logger> log)
      : client_(std::move(client)),
        containerName_(std::move(container)),
        deleteWorkersCount_(workers ? workers : 10),
        logger_(std::move(log)) {}

  kit::Error CreateContainer() override {
    kit::Error err = client_->CreateContainer(containerName_);
    if (err && !HasErrorCode(err, "ContainerAlreadyExists")) return kit::Wrap(err, "failed to create container");
    return kit::Error();
  }

  kit::Error Delete(const std::string& key) override {
    const auto start = kit::Now();
    stats_.totalDeleteRequests++;
    kit::Error err = client_->DeleteBlob(containerName_, key);
    stats_.totalDeleteTime += MsSince(start);
    if (err) {
      stats_.failedDeletes++;
      return kit::Wrap(err, "failed to delete blob");
    }
    stats_.successfulDeletes++;
    return kit::Error();
  }

  kit::Error DeleteAll(const std::string& prefix) override {
    if (cloudstorage::CoversWholeContainer(prefix)) {
      return kit::New("refusing to delete all blobs: prefix \"" + prefix + "\" would cover the whole container");
    }
    const auto start = kit::Now();
    kit::Chan<std::string> queue(2 * static_cast<size_t>(deleteWorkersCount_));
    kit::Once once;
    kit::Error first;
    std::atomic<bool> recorded{false};
    std::atomic<uint64_t> deleted{0}, workTime{0};
    auto record = [&](kit::Error e) {
      once.Do([&] {
        first = std::move(e);
        recorded.store(true);
      });
    };
    if (logger_) logger_->Info({"message", "Deleting blobs", "prefix", prefix, "workers", deleteWorkersCount_});

    std::vector<kit::Thread> workers;
    for (uint32_t w = 0; w < deleteWorkersCount_; ++w) {
      auto t = kit::Thread::Start(
          [&] {
            panicHandler(logger_.get(), [&] {
              while (auto name = queue.Recv()) {
                if (recorded.load()) continue;  // drained so the lister never waits for ever
                const auto t0 = kit::Now();
                kit::Error err = Delete(*name);
                workTime += MsSince(t0);
                if (!err) {
                  deleted++;
                } else if (!HasErrorCode(err, "BlobNotFound")) {
                  record(kit::Wrap(err, "failed to delete blob '" + *name + "'"));
                }
              }
            });
          },
          kit::ThreadOptions::Named("blob-delete"));
      if (!t.ok()) {
        record(kit::Wrap(t.error(), "failed to start delete workers"));
        break;
      }
      workers.push_back(std::move(*t));
    }

    uint64_t pages = 0;
    std::string marker;
    std::set<std::string> seen;
    while (!recorded.load()) {
      auto page = client_->ListBlobs(containerName_, prefix, marker);
      if (!page.ok()) {
        record(kit::Wrap(page.error(), "failed to list blobs for deletion"));
        break;
      }
      if (logger_) logger_->Info({"message", "Page fetched", "BlobsCount", page->Names.size()});
      ++pages;
      if (recorded.load()) break;
      for (auto& n : page->Names) queue.Send(std::move(n));
      marker = page->NextMarker;
      if (marker.empty()) break;
      if (!seen.insert(marker).second) {
        record(kit::New("failed to list blobs for deletion: listing marker repeated"));
        break;
      }
    }
    if (logger_) logger_->Info({"message", "Done fetching pages", "TotalPages", pages});
    queue.Close();
    for (auto& t : workers) t.Join();

    const uint64_t took = MsSince(start);
    stats_.totalDeleteTime += took;
    if (logger_) {
      logger_->Info({"message", "Deletion completed", "TotalDeletedItems", deleted.load(), "DurationMs", took,
                     "TotalDeleteTimeMs", workTime.load()});
    }
    return first;
  }

  kit::Error Download(const std::string& key, const std::string& dest) override {
    stats_.totalDownloadRequests++;
    Fd out;
    out.fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) {
      stats_.failedDownloads++;
      return kit::Wrap(kit::NewPathError("open", dest, errno), "failed to create local file");
    }
    const auto start = kit::Now();
    uint64_t bytes = 0;
    kit::Error err = downloadInto(key, dest, bytes);
    stats_.totalDownloadTime += MsSince(start);
    if (err) {
      stats_.failedDownloads++;
      return kit::Wrap(err, "failed to download blob");
    }
    stats_.successfulDownloads++;
    stats_.totalBytesDownloaded += bytes;
    return kit::Error();
  }

  kit::Result<std::string> Get(const std::string& key) override {
    stats_.totalDownloadRequests++;
    const auto start = kit::Now();
    auto r = client_->GetBlob(containerName_, key, kMaxGetBytes);
    stats_.totalDownloadTime += MsSince(start);
    if (!r.ok()) {
      stats_.failedDownloads++;
      auto* t = kit::As<utils::TransportError>(r.error());
      bool body = t && t->Text().find("exceeds") != std::string::npos;
      return kit::Wrap(r.error(), body ? "failed to read blob content" : "failed to download blob content");
    }
    stats_.successfulDownloads++;
    stats_.totalBytesDownloaded += r->size();
    return r;
  }

  spec::NetworkStats GetNetworkStats() override { return stats_.Snapshot(); }

  bool IsNotFoundError(const kit::Error& err) override { return HasErrorCode(err, "BlobNotFound"); }

  kit::Result<std::vector<std::string>> List(const std::string& prefix) override {
    stats_.totalListRequests++;
    const auto start = kit::Now();
    std::vector<std::string> names;
    std::string marker;
    std::set<std::string> seen;
    kit::Error err;
    for (;;) {
      auto page = client_->ListBlobs(containerName_, prefix, marker);
      if (!page.ok()) {
        err = page.error();
        break;
      }
      for (auto& n : page->Names) names.push_back(n.substr(prefix.size()));
      marker = page->NextMarker;
      if (marker.empty()) break;
      if (!seen.insert(marker).second) {
        err = kit::New("listing marker repeated");
        break;
      }
    }
    stats_.totalListTime += MsSince(start);
    if (err) {
      stats_.failedLists++;
      return kit::Wrap(err, "failed to list blobs");
    }
    stats_.successfulLists++;
    return names;
  }

  kit::Error UploadContent(const std::string& key, const std::string& content) override {
    stats_.totalUploadRequests++;
    const auto start = kit::Now();
    kit::Error err = client_->PutBlob(containerName_, key, content);
    stats_.totalUploadTime += MsSince(start);
    if (err) {
      stats_.failedUploads++;
      return kit::Wrap(err, "failed to upload text to blob");
    }
    stats_.successfulUploads++;
    stats_.totalBytesUploaded += content.size();
    return kit::Error();
  }

  kit::Error UploadFile(const std::string& src, const std::string& key) override {
    stats_.totalUploadRequests++;
    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
      stats_.failedUploads++;
      return kit::Wrap(kit::NewPathError("open", src, errno), "failed to open local file");
    }
    const auto start = kit::Now();
    struct stat st{};
    uint64_t size = ::fstat(in.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    kit::Error err = upload(in.fd, size, key);
    stats_.totalUploadTime += MsSince(start);
    if (err) {
      stats_.failedUploads++;
      return kit::Wrap(err, "failed to upload blob");
    }
    stats_.successfulUploads++;
    stats_.totalBytesUploaded += size;
    return kit::Error();
  }

 private:
  // One Put Blob up to a block; above it blocks with their MD5, 4 in flight,
  // committed by one block list only when every block arrived. Blocks never
  // committed stay invisible to listings and expire on the service.
  kit::Error upload(int fd, uint64_t size, const std::string& key) {
    const uint64_t bs = DefaultUploadBlockSize;
    if (size <= bs) return client_->PutBlobFromFile(containerName_, key, fd, 0, size);
    unsigned char r[6];
    RAND_bytes(r, sizeof r);
    char tag[16];
    std::snprintf(tag, sizeof tag, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    const size_t blocks = static_cast<size_t>((size + bs - 1) / bs);
    std::vector<std::string> ids(blocks);
    kit::Error err = cloudstorage::RunParts(blocks, MaxConcurrency, [&](size_t i) -> kit::Error {
      const uint64_t off = i * bs;
      std::string buf(static_cast<size_t>(std::min(bs, size - off)), '\0');
      size_t done = 0;
      while (done < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kit::Wrap(n < 0 ? kit::FromErrno(errno) : kit::New("file shorter than its size"),
                                     "reading the local file");
        done += static_cast<size_t>(n);
      }
      ids[i] = BlockID(tag, i);
      return client_->PutBlock(containerName_, key, ids[i], buf);
    });
    if (err) return err;
    return client_->PutBlockList(containerName_, key, ids);
  }

  // Fills a temporary sibling of dest and renames it over dest when whole.
  kit::Error downloadInto(const std::string& key, const std::string& dest, uint64_t& bytes) {
    const uint64_t bs = DefaultDownloadBlockSize;
    cloudstorage::TempSibling t;
    if (kit::Error e = cloudstorage::OpenTempSibling(dest, t)) return e;
    auto first = client_->GetRangeToFile(containerName_, key, 0, bs - 1, "", t.fd, 0);
    uint64_t total = 0;
    std::string etag;
    if (!first.ok()) {
      // A range of an empty blob is unsatisfiable: check that it is empty.
      if (!HasErrorCode(first.error(), "InvalidRange")) return first.error();
      auto props = client_->GetProperties(containerName_, key);
      if (!props.ok()) return props.error();
      if (props->Total != 0) return first.error();
    } else {
      total = first->Total;
      etag = first->ETag;
      t.StartWriteback(0, first->Written);
    }
    if (total > bs) {
      if (etag.empty()) return kit::New("blob answer without an ETag");
      const size_t blocks = static_cast<size_t>((total + bs - 1) / bs);
      kit::Error err = cloudstorage::RunParts(blocks - 1, MaxConcurrency, [&](size_t i) -> kit::Error {
        const uint64_t from = (i + 1) * bs;
        const uint64_t to = std::min(total, from + bs) - 1;
        auto r = client_->GetRangeToFile(containerName_, key, from, to, etag, t.fd, from);
        if (!r.ok()) return r.error();
        if (r->Total != total) return kit::New("blob changed size during the download");
        t.StartWriteback(from, r->Written);
        return kit::Error();
      });
      if (err) return err;
    }
    if (kit::Error e = t.Commit(dest)) return e;
    bytes = total;
    return kit::Error();
  }

  std::shared_ptr<BlobClient> client_;
  std::string containerName_;
  uint32_t deleteWorkersCount_;
  std::shared_ptr<logger::Logger> logger_;
  cloudstorage::StoreCounters stats_;
};

}  // namespace

std::shared_ptr<spec::CloudStorageDL> NewAzureStorage(std::shared_ptr<BlobClient> client, std::string containerName,
                                                      uint32_t deleteWorkersCount,
                                                      std::shared_ptr<logger::Logger> log) {
  return std::make_shared<azureStorage>(std::move(client), std::move(containerName), deleteWorkersCount,
                                        std::move(log));
}

}  // namespace azuredl
