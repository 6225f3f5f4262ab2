// Pieces both object-store clients share: XML answers with DTDs refused,
// MD5 in base64, percent-decoding, part fan-out and the temporary sibling a
// download fills before it is renamed into place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"
#include "spec.h"

namespace pugi {
class xml_document;
}

namespace cloudstorage {

// A store's request counters, bumped from any thread; NetworkStats is their
// snapshot, with file counts and average latencies (whole ms) derived.
struct StoreCounters {
  std::atomic<uint64_t> totalUploadRequests{0}, successfulUploads{0}, failedUploads{0};
  std::atomic<uint64_t> totalDownloadRequests{0}, successfulDownloads{0}, failedDownloads{0};
  std::atomic<uint64_t> totalDeleteRequests{0}, successfulDeletes{0}, failedDeletes{0};
  std::atomic<uint64_t> totalListRequests{0}, successfulLists{0}, failedLists{0};
  std::atomic<uint64_t> totalBytesUploaded{0}, totalBytesDownloaded{0};
  std::atomic<uint64_t> totalUploadTime{0}, totalDownloadTime{0}, totalDeleteTime{0}, totalListTime{0};

  spec::NetworkStats Snapshot() const {
    spec::NetworkStats s;
    s.TotalUploadRequests = totalUploadRequests;
    s.SuccessfulUploads = successfulUploads;
    s.FailedUploads = failedUploads;
    s.TotalDownloadRequests = totalDownloadRequests;
    s.SuccessfulDownloads = successfulDownloads;
    s.FailedDownloads = failedDownloads;
    s.TotalDeleteRequests = totalDeleteRequests;
    s.SuccessfulDeletes = successfulDeletes;
    s.FailedDeletes = failedDeletes;
    s.TotalListRequests = totalListRequests;
    s.SuccessfulLists = successfulLists;
    s.FailedLists = failedLists;
    s.TotalBytesUploaded = totalBytesUploaded;
    s.TotalBytesDownloaded = totalBytesDownloaded;
    s.TotalUploadTime = totalUploadTime;
    s.TotalDownloadTime = totalDownloadTime;
    s.TotalDeleteTime = totalDeleteTime;
    s.TotalListTime = totalListTime;
    // Every upload or download moves one whole object.
    s.TotalFilesUploaded = s.SuccessfulUploads;
    s.TotalFilesDownloaded = s.SuccessfulDownloads;
    auto avg = [](uint64_t time, uint64_t n) { return n ? time / n : 0; };
    s.AverageUploadLatency = avg(s.TotalUploadTime, s.TotalUploadRequests);
    s.AverageDownloadLatency = avg(s.TotalDownloadTime, s.TotalDownloadRequests);
    s.AverageDeleteLatency = avg(s.TotalDeleteTime, s.TotalDeleteRequests);
    s.AverageListLatency = avg(s.TotalListTime, s.TotalListRequests);
    return s;
  }
};

// Parses an XML answer; a DOCTYPE is refused before parsing.
kit::Error ParseXML(std::string_view text, pugi::xml_document& doc, const std::string& op);
std::string XMLEscape(std::string_view s);
// Percent-decoding ("+" is a blank, as in form encoding when plusIsBlank).
kit::Result<std::string> URLDecode(std::string_view s, bool plusIsBlank);
std::string MD5Base64(std::string_view data);

// Runs job(i) for i in [0, n) on up to `width` threads; the first error wins
// and stops the hand-out of further indexes.
kit::Error RunParts(size_t n, int width, const std::function<kit::Error(size_t)>& job);

// True for a prefix that is empty or only "/" and "." elements.
bool CoversWholeContainer(const std::string& prefix);

// A new file beside dest (dest + ".part-" + random hex), created exclusively.
struct TempSibling {
  std::string path;
  int fd = -1;
  ~TempSibling();
  // Starts writing a finished range to disk without waiting, so Commit's
  // fsync waits only for the last ranges instead of the whole file.
  void StartWriteback(uint64_t offset, uint64_t length) const;
  // Closes after fsync and renames over dest; on failure the file is removed.
  kit::Error Commit(const std::string& dest);
  void Discard();
};
kit::Error OpenTempSibling(const std::string& dest, TempSibling& out);

}  // namespace cloudstorage
