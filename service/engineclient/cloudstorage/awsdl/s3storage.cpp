#include "awsdl/s3storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "common/cloudutil.h"
#include "kit/clock.h"

namespace awsdl {
namespace {

using cloudstorage::RunParts;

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

class s3Storage final : public spec::CloudStorageDL {
 public:
  s3Storage(std::shared_ptr<logger::Logger> log, std::shared_ptr<S3Client> client, std::string bucket,
            uint64_t partSize)
      : client_(std::move(client)), bucketName_(std::move(bucket)), partSize_(partSize), logger_(std::move(log)) {}

  kit::Error CreateContainer() override { return kit::Error(); }

  kit::Error Delete(const std::string& key) override {
    const auto start = kit::Now();
    stats_.totalDeleteRequests++;
    kit::Error err = client_->DeleteObject(bucketName_, key);
    stats_.totalDeleteTime += MsSince(start);
    if (err) {
      stats_.failedDeletes++;
      return kit::Wrap(err, "failed to delete object");
    }
    stats_.successfulDeletes++;
    return kit::Error();
  }

  kit::Error DeleteAll(const std::string& prefix) override {
    if (CoversWholeBucket(prefix)) {
      return kit::Wrap(kit::New("prefix \"" + prefix + "\" would cover the whole bucket; refused"),
                       "failed to delete all objects");
    }
    const auto start = kit::Now();
    if (logger_) logger_->Info({"message", "Deleting objects", "prefix", prefix});
    kit::Error recorded;
    uint64_t batches = 0, okBatches = 0, deleted = 0, elapsed = 0;
    std::string token;
    std::set<std::string> seenTokens;
    bool first = true;
    while (!recorded && (first || !token.empty())) {
      first = false;
      auto page = client_->ListObjectsV2(bucketName_, prefix, token);
      if (!page.ok()) {
        stats_.failedDeletes++;
        recorded = kit::Wrap(page.error(), "failed to list objects for deletion");
        break;
      }
      for (size_t i = 0; i < page->Keys.size() && !recorded; i += kDeleteBatch) {
        std::vector<std::string> batch(page->Keys.begin() + static_cast<long>(i),
                                       page->Keys.begin() + static_cast<long>(std::min(i + kDeleteBatch, page->Keys.size())));
        const auto t0 = kit::Now();
        auto failed = client_->DeleteObjects(bucketName_, batch);
        elapsed += MsSince(t0);
        ++batches;
        if (!failed.ok()) {
          stats_.failedDeletes++;
          recorded = kit::Wrap(failed.error(), "failed to delete batch of objects");
        } else if (!failed->empty()) {
          stats_.failedDeletes++;
          recorded = kit::New("failed to delete object " + (*failed)[0].Key + ": " + (*failed)[0].Message);
        } else {
          deleted += batch.size();
          ++okBatches;
        }
      }
      token = page->NextContinuationToken;
      if (!token.empty() && !seenTokens.insert(token).second && !recorded) {
        stats_.failedDeletes++;
        recorded = kit::New("failed to list objects for deletion: continuation token repeated");
      }
    }
    stats_.totalDeleteRequests += batches;
    stats_.successfulDeletes += okBatches;
    stats_.totalDeleteTime += elapsed;
    if (logger_) {
      logger_->Info({"message", "Deletion done", "TotalDeletedItems", deleted, "TotalBatches", okBatches,
                     "DurationMs", MsSince(start)});
    }
    return kit::Wrap(recorded, "failed to delete all objects");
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
      return kit::Wrap(err, "failed to download object");
    }
    stats_.successfulDownloads++;
    stats_.totalBytesDownloaded += bytes;
    return kit::Error();
  }

  kit::Result<std::string> Get(const std::string& key) override {
    stats_.totalDownloadRequests++;
    const auto start = kit::Now();
    auto r = client_->GetObject(bucketName_, key, kMaxGetBytes);
    stats_.totalDownloadTime += MsSince(start);
    if (!r.ok()) {
      stats_.failedDownloads++;
      auto* t = kit::As<utils::TransportError>(r.error());
      bool tooLong = t && t->Text().find("exceeds") != std::string::npos;
      return kit::Wrap(r.error(), tooLong ? "failed to read object content" : "failed to get object content");
    }
    stats_.successfulDownloads++;
    stats_.totalBytesDownloaded += r->size();
    return r;
  }

  spec::NetworkStats GetNetworkStats() override { return stats_.Snapshot(); }

  bool IsNotFoundError(const kit::Error& err) override { return IsNotFound(err); }

  kit::Result<std::vector<std::string>> List(const std::string& prefix) override {
    stats_.totalListRequests++;
    const auto start = kit::Now();
    std::vector<std::string> names;
    std::string token;
    std::set<std::string> seen;
    kit::Error err;
    do {
      auto page = client_->ListObjectsV2(bucketName_, prefix, token);
      if (!page.ok()) {
        err = page.error();
        break;
      }
      for (auto& k : page->Keys) names.push_back(k.substr(prefix.size()));
      token = page->NextContinuationToken;
      if (!token.empty() && !seen.insert(token).second) {
        err = kit::New("continuation token repeated");
        break;
      }
    } while (!token.empty());
    stats_.totalListTime += MsSince(start);
    if (err) {
      stats_.failedLists++;
      return kit::Wrap(err, "failed to list objects");
    }
    stats_.successfulLists++;
    return names;
  }

  kit::Error UploadContent(const std::string& key, const std::string& content) override {
    stats_.totalUploadRequests++;
    const auto start = kit::Now();
    kit::Error err = client_->PutObject(bucketName_, key, content);
    stats_.totalUploadTime += MsSince(start);
    if (err) {
      stats_.failedUploads++;
      return kit::Wrap(err, "failed to upload content to object");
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
      return kit::Wrap(err, "failed to upload object");
    }
    stats_.successfulUploads++;
    stats_.totalBytesUploaded += size;
    return kit::Error();
  }

 private:
  kit::Error upload(int fd, uint64_t size, const std::string& key) {
    if (size <= partSize_) return client_->PutObjectFromFile(bucketName_, key, fd, 0, size);
    auto id = client_->CreateMultipartUpload(bucketName_, key);
    if (!id.ok()) return id.error();
    const size_t parts = static_cast<size_t>((size + partSize_ - 1) / partSize_);
    std::vector<std::string> etags(parts);
    kit::Error err = RunParts(parts, MaxConcurrency, [&](size_t i) -> kit::Error {
      uint64_t off = i * partSize_;
      auto etag = client_->UploadPart(bucketName_, key, *id, static_cast<int>(i + 1), fd, off,
                                      std::min(partSize_, size - off));
      if (!etag.ok()) return etag.error();
      etags[i] = *etag;
      return kit::Error();
    });
    if (!err) err = client_->CompleteMultipartUpload(bucketName_, key, *id, etags);
    if (err) {
      // No half-made object or stored parts are left behind.
      if (kit::Error abortErr = client_->AbortMultipartUpload(bucketName_, key, *id); abortErr && logger_) {
        logger_->Error({"message", "failed to abort multipart upload", "key", key, "error", abortErr});
      }
    }
    return err;
  }

  // Fills a temporary sibling of dest and renames it over dest when whole.
  kit::Error downloadInto(const std::string& key, const std::string& dest, uint64_t& bytes) {
    cloudstorage::TempSibling t;
    if (kit::Error e = cloudstorage::OpenTempSibling(dest, t)) return e;
    auto fail = [&](kit::Error e) {
      t.Discard();
      return e;
    };
    auto firstPart = client_->GetRangeToFile(bucketName_, key, 0, partSize_ - 1, "", t.fd, 0);
    uint64_t total = 0;
    std::string etag;
    if (!firstPart.ok()) {
      const S3Error* e = kit::As<S3Error>(firstPart.error());
      if (!(e && e->Status() == 416)) return fail(firstPart.error());
      // A range of an empty object is unsatisfiable: check that it is empty.
      auto head = client_->HeadObject(bucketName_, key);
      if (!head.ok()) return fail(head.error());
      if (head->Size != 0) return fail(firstPart.error());
    } else {
      total = firstPart->Total;
      etag = firstPart->ETag;
      t.StartWriteback(0, firstPart->Written);
    }
    if (total > partSize_) {
      const size_t parts = static_cast<size_t>((total + partSize_ - 1) / partSize_);
      kit::Error err = RunParts(parts - 1, MaxConcurrency, [&](size_t i) -> kit::Error {
        uint64_t from = (i + 1) * partSize_;
        uint64_t to = std::min(total, from + partSize_) - 1;
        auto r = client_->GetRangeToFile(bucketName_, key, from, to, etag, t.fd, from);
        if (!r.ok()) return r.error();
        if (r->Total != total) return kit::New("object changed size during the download");
        t.StartWriteback(from, r->Written);
        return kit::Error();
      });
      if (err) return fail(err);
    }
    if (kit::Error e = t.Commit(dest)) return e;
    bytes = total;
    return kit::Error();
  }

  std::shared_ptr<S3Client> client_;
  std::string bucketName_;
  uint64_t partSize_;
  std::shared_ptr<logger::Logger> logger_;
  cloudstorage::StoreCounters stats_;
};

}  // namespace

bool CoversWholeBucket(const std::string& prefix) { return cloudstorage::CoversWholeContainer(prefix); }

std::shared_ptr<spec::CloudStorageDL> NewS3Storage(std::shared_ptr<logger::Logger> log,
                                                   std::shared_ptr<S3Client> client, std::string bucketName,
                                                   uint64_t partSize) {
  return std::make_shared<s3Storage>(std::move(log), std::move(client), std::move(bucketName), partSize);
}

}  // namespace awsdl
