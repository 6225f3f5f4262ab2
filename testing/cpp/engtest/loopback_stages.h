#pragma once
// Loopback stand-ins for the fifteen backup stages, behind the pipeline's stage table,
// for tests of the pipeline frame and the intake handles without a server. They answer
// new files with cookies (or scripted errors), answer blob, component, commit and
// delete replies as scripted (success, error, dropped, delayed), drain everything else,
// end on their end markers (the five input stages) or when their input closes, and drop
// the senders they were given when they end. Never linked into libvelmar.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "syncer/bkp/pipe/pipeline.h"

namespace engtest {

struct LoopbackAnswer {
  // Refused: a deletion answered with success false (other replies: as Ok).
  enum Kind { Ok, Fail, Drop, Refused } kind = Ok;
  std::optional<syncer::error::Error> error;  // for Fail
  std::chrono::milliseconds delay{0};         // before answering

  static LoopbackAnswer ok() { return {}; }
  static LoopbackAnswer fail(syncer::error::Error e) { return {Fail, std::move(e), {}}; }
  static LoopbackAnswer drop() { return {Drop, std::nullopt, {}}; }
  static LoopbackAnswer delayed(std::chrono::milliseconds d) { return {Ok, std::nullopt, d}; }
  static LoopbackAnswer refused() { return {Refused, std::nullopt, {}}; }
};

// What the stand-ins do and what they saw. Set the hooks before building the pipeline.
struct LoopbackScript {
  using Stage = syncer::bkp::pipe::pipeline::Stage;

  // --- behaviour
  std::optional<Stage> fail_start;  // this stage's start fails
  std::set<Stage> end_at_once;      // these stages end as soon as they start
  // New files: an error instead of the cookie "cookie-<file id>".
  std::function<std::optional<syncer::error::Error>(const syncer::bkp::file::FileInner&)> new_file_error;
  // Blob and component replies, by path (component: the container's path).
  std::function<LoopbackAnswer(const std::string& path)> blob_answer;
  // Commit-file queue replies (files, folders, links, containers), by path.
  std::function<LoopbackAnswer(const std::string& path)> commit_answer;
  // Called for each written range and large attribute the checksum stand-in takes.
  std::function<void(syncer::bkp::types::SrcChunk&)> on_chunk;
  std::function<void(syncer::bkp::types::LargeAttr&)> on_large_attr;
  // Called for each record the commit-file stand-in takes (a pair: folder, then link),
  // and for each item of the hash-cache delete queue, before it is answered.
  std::function<void(const syncer::bkp::batch::commit::CommitFile&)> on_commit;
  std::function<void(const syncer::bkp::batch::hc_delete::DeleteFeedStruct&)> on_hc_delete;
  // Time each special range is held before it is dropped (its permits come back then).
  std::chrono::milliseconds special_hold{0};

  // --- observations
  std::atomic<int> running{0};  // stand-in tasks still running
  std::atomic<uint64_t> chunks{0}, chunk_bytes{0}, large_attrs{0}, blobs{0}, blob_bytes{0}, components{0},
      new_files{0}, commits{0}, deletes{0};
  std::mutex mu;
  std::vector<uint64_t> special_sizes;  // bytes of each special range, in arrival order
  std::vector<std::string> markers;     // input queues whose end marker arrived, in order
  std::vector<std::string> started;     // stages in start order

  std::vector<uint64_t> specials() {
    std::lock_guard lk(mu);
    return special_sizes;
  }
  std::vector<std::string> markers_seen() {
    std::lock_guard lk(mu);
    return markers;
  }
};

// The stage table of the stand-ins; the script must outlive the pipeline's stages.
syncer::bkp::pipe::pipeline::StageTable loopback_stage_table(std::shared_ptr<LoopbackScript> script);

}  // namespace engtest
