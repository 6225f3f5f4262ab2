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
};

// The folder's record, then the link's.
struct FolderSymlinkCommitFile {
  CommitFile folder;
  CommitFile link;
};

// A container component whose data needs no upload.
struct CommitComponentEntry {
  container::ContainerPtr container;
  SharedPath path;  // the container's
  pathinfo::ComponentInfo component;
};

struct CommitFeed {
  struct CommitFileItem {
    CommitFile file;
  };
  struct ContainerCommit {
    container::ContainerPtr container;
    std::vector<container::ComponentCommitItem> components;
    DoneReply reply;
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
  struct Done {};

  std::variant<CommitFileItem, ContainerCommit, CreateFolder, Delete, FolderSymlinkCreate, FolderSymlinkDelete,
               ComponentCommit, Done>
      v;
};

}  // namespace syncer::bkp::batch::commit
