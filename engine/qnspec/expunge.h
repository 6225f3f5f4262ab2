// Expunge requests and answers (POST /data/v1/qnobjs/expungeDeleteStarts and
// .../expungeDeleteCommits). Paths here are UTF-8 text only: a writer refuses any other path
// with "path contains invalid UTF-8 characters" (the writer's failed(); the whole body is then
// discarded), and a reader with the expectation "path string".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qnspec/record.h"
#include "qnspec/special_chunk.h"

namespace qnspec::expunge {

// Per-path error of the start answer; the special-chunk error's description.
struct ErrorInfo {
  std::string code;
  std::string msg;
  bool retry = false;

  static constexpr auto wire() { return code_msg_retry_record<ErrorInfo>(); }
  QNSPEC_WIRE_READERS(ErrorInfo);
  // ErrorInfo { code: "..", msg: "..", retry: false }
  std::string debug() const;

  bool operator==(const ErrorInfo&) const = default;
};

// "None", or "Some(ErrorInfo { .. })": the failure text of a failed start.
std::string debug(const std::optional<ErrorInfo>& error);

// A path field that takes UTF-8 text only (str, or bin of valid UTF-8; a JSON string).
struct PathStringKind;

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// One path whose expunge is to start.
struct ExpungeStartRequest {
  std::string path;  // path bytes; must be valid UTF-8 to be written
  std::string snapshot_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using E = ExpungeStartRequest;
    return record("ExpungeStartRequest", required<&E::path, PathStringKind>("path", "path"),
                  required<&E::snapshot_id>("snapshotID", "snapshot_id"));
  }
  QNSPEC_WIRE_WRITERS(ExpungeStartRequest);
};

// One started path whose expunge is to be committed.
struct ExpungeCommitRequest {
  std::string cookie;  // from the path's start answer, unchanged
  std::string path;
  std::string snapshot_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using E = ExpungeCommitRequest;
    return record("ExpungeCommitRequest", required<&E::cookie>("cookie", "cookie"),
                  required<&E::path, PathStringKind>("path", "path"),
                  required<&E::snapshot_id>("snapshotID", "snapshot_id"));
  }
  QNSPEC_WIRE_WRITERS(ExpungeCommitRequest);
};

// Body of the start call; one bad path fails the whole body.
struct BatchExpungeStartRequest {
  std::vector<ExpungeStartRequest> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BatchExpungeStartRequest", required<&BatchExpungeStartRequest::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_WRITERS(BatchExpungeStartRequest);
};

// Body of the commit call.
struct BatchExpungeCommitRequest {
  std::vector<ExpungeCommitRequest> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BatchExpungeCommitRequest", required<&BatchExpungeCommitRequest::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_WRITERS(BatchExpungeCommitRequest);
};

struct ExpungeStartResponse {
  std::string cookie;  // handed back unchanged in the commit
  std::optional<ErrorInfo> error;
  bool latest = false;
  std::string path;
  std::string snapshot_id;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using E = ExpungeStartResponse;
    return record("ExpungeStartResponse", required<&E::cookie>("cookie", "cookie"), optional<&E::error>("error", "error"),
                  required<&E::latest>("latest", "latest"), required<&E::path, PathStringKind>("path", "path"),
                  required<&E::snapshot_id>("snapshotID", "snapshotID"), required<&E::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(ExpungeStartResponse);
};

struct ExpungeCommitResponse {
  std::string path;
  std::string snapshot_id;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ExpungeCommitResponse", required<&ExpungeCommitResponse::path, PathStringKind>("path", "path"),
                  required<&ExpungeCommitResponse::snapshot_id>("snapshotID", "snapshotID"),
                  required<&ExpungeCommitResponse::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(ExpungeCommitResponse);
};

struct BatchExpungeStartResponse {
  std::vector<ExpungeStartResponse> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BatchExpungeStartResponse", required<&BatchExpungeStartResponse::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_READERS(BatchExpungeStartResponse);
};

struct BatchExpungeCommitResponse {
  std::vector<ExpungeCommitResponse> paths;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BatchExpungeCommitResponse", required<&BatchExpungeCommitResponse::paths>("paths", "paths"));
  }
  QNSPEC_WIRE_READERS(BatchExpungeCommitResponse);
};

}  // namespace qnspec::expunge
