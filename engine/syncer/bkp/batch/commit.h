#pragma once
// The items of the object-commit stage's queues.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "syncer/bkp/batch/chunk.h"
#include "syncer/bkp/batch/pathinfo.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::commit {

// One path's commit request.
struct CommitFile {
  pathinfo::FileOpKind op;
  std::string cookie;  // empty for folders and links
  std::optional<FileStat> stat;
  std::optional<std::string> target_path;  // a link's target in a folder-with-link creation
  file::FilePtr file;
  bool skip_batch_wait = false;
  std::optional<chunk::BatchChunk> chunk;  // a blob's block

  // The file's attributes, its block when it holds one, and the item itself.
  uint64_t weight() const;
  // Consumes the record: a waiter hears the error, else the file records it.
  static void set_error(CommitFile cf, const error::Error& e);
};

// The folder's record, then the link's.
struct FolderSymlinkCommitFile {
  // Logs when the link half has no target; the pair is formed either way.
  static FolderSymlinkCommitFile new_(CommitFile folder, CommitFile link);

  CommitFile folder;
  CommitFile link;
};

// A container component whose data needs no upload.
struct CommitComponentEntry {
  container::ContainerPtr container;
  SharedPath path;  // the container's
  pathinfo::ComponentInfo component;

  // 1, or the data's blocks + 1 when it must reach the service; plus its attributes.
  uint64_t weight() const;
};

struct CommitFeed {
  // Uploaded blocks of one path.
  struct Chunks {
    std::vector<chunk::BatchChunk> chunks;
    SharedPath path;
    file::FilePtr file;
  };
  // A file, folder or blob commit (the kind is the record's op).
  struct CommitFileItem {
    CommitFile file;
  };
  struct ContainerCommit {
    container::ContainerPtr container;
    std::vector<container::ComponentCommitItem> components;
    DoneReply reply;
    std::optional<FileStat> stat;  // the container's own; all zero when absent
  };
  struct CreateFolder {
    CommitFile file;
  };
  struct Delete {
    CommitFile file;
  };
  struct FolderSymlinkCreate {
    FolderSymlinkCommitFile pair;
  };
  struct FolderSymlinkDelete {
    FolderSymlinkCommitFile pair;
  };
  struct ComponentCommit {
    CommitComponentEntry entry;
  };
  // An uploaded large attribute of one path.
  struct LargeAttr {
    types::LargeAttr attr;
    SharedPath path;
    file::FilePtr file;
  };
  struct Done {};

  // The batcher's weight; Done weighs nothing.
  uint64_t weight() const;
  // A folder or large attribute may ask to close its batch at once.
  bool skip_batch_wait() const;

  std::variant<CommitFileItem, ContainerCommit, CreateFolder, Delete, FolderSymlinkCreate, FolderSymlinkDelete,
               ComponentCommit, Chunks, LargeAttr, Done>
      v;
};

}  // namespace syncer::bkp::batch::commit
