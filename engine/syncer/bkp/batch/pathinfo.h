#pragma once
// How a path entered a batch, with the reply of whoever waits for its outcome, and
// what the path holds in the batch: blocks, large attributes and container
// components. The alternative's index of FileOpKind is the kind's number.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::pathinfo {

namespace op {
struct NewFile {
  CookieReply reply;
};
struct FileCommit {
  DoneReply reply;
};
struct Chunk {};
struct LargeAttr {};
struct Blob {
  DoneReply reply;
};
struct Component {};
struct ContainerCommit {
  DoneReply reply;
};
struct FileDelete {
  DeleteReply reply;
};
}  // namespace op

using FileOpKind = std::variant<op::NewFile, op::FileCommit, op::Chunk, op::LargeAttr, op::Blob, op::Component,
                                op::ContainerCommit, op::FileDelete>;

// Answers the reply a kind carries with the error; true when the kind has one. A waiter
// that has gone is logged.
bool answer_error(FileOpKind& op, const error::Error& e);

// One container component in a batch.
struct ComponentInfo {
  // Missing until the data service says otherwise.
  ComponentInfo(types::SrcComponent c, std::optional<DoneReply> r)
      : component_id(c.component_id), comp(std::move(c)), size(comp.size), reply(std::move(r)) {}
  static ComponentInfo new_(types::SrcComponent c, std::optional<DoneReply> r) {
    return ComponentInfo(std::move(c), std::move(r));
  }
  ComponentInfo(ComponentInfo&&) = default;

  std::string component_id;
  std::string compression_algo;  // from the answer
  std::string block_id;          // from the answer
  std::string handle_id;         // from the answer (missing components); a bag's key
  std::string cookie;            // probe cookie from the answer
  types::SrcComponent comp;      // the data and the container handle
  uint64_t size = 0;
  std::optional<DoneReply> reply;
  int32_t compression_level = 0;
  bool missing = true;
  // Set by the upload stage once the data is on the service.
  bool uploaded = false;
  uint64_t compressed_size = 0;
  uint64_t bag_offset = 0;
  std::string upload_etag;
};

class PathInfo {
 public:
  PathInfo(file::FilePtr file, FileOpKind op);
  static PathInfo new_commit(file::FilePtr file, FileOpKind op, std::string cookie, FileStat stat);
  static PathInfo new_blob(file::FilePtr file, FileOpKind op, FileStat stat);

  PathInfo(PathInfo&&) = default;
  PathInfo(const PathInfo&) = delete;
  PathInfo& operator=(const PathInfo&) = delete;

  // Replaces a component of the same id; the old one's waiter sees its reply closed.
  void add_component(ComponentInfo c);
  void set_commit_components(std::vector<container::ComponentCommitItem> items) {
    commit_components = std::move(items);
  }
  // Answers the components' replies and the kind's reply with copies of the error; a
  // path without a waiting reply records the error on its file.
  void set_error(const error::Error& e);

  std::optional<FileOpKind> op_kind;  // empty once answered
  std::vector<container::ComponentCommitItem> commit_components;
  std::string cookie;
  std::optional<FileStat> stat;
  std::optional<std::string> commit_text;
  file::FilePtr file;
  std::unordered_map<uint64_t, chunk::BatchChunk> chunk_map;     // by offset
  std::unordered_map<std::string, types::LargeAttr> attr_map;    // by attribute id
  std::unordered_map<std::string, ComponentInfo> components;     // by component id
  uint64_t byte_count = 0;  // blocks and components still held
};

}  // namespace syncer::bkp::batch::pathinfo
