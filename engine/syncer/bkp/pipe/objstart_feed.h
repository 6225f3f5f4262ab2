#pragma once
// The items of the object-start stage's main and new-file queues.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "syncer/bkp/types.h"

namespace syncer::bkp::pipe::objstart {

// A file to register with the data service; the reply gets its object cookie.
struct NewFile {
  file::FilePtr file;
  std::optional<CookieReply> reply;
};

struct StartFeed {
  struct ChunkGroup {
    std::vector<types::SrcChunk> chunks;
  };
  using NewFile = objstart::NewFile;
  struct Blob {
    file::FilePtr file;
    std::optional<types::SrcChunk> chunk;  // absent for an empty file
    FileStat stat;
    std::optional<DoneReply> reply;
  };
  struct Component {
    types::SrcComponent comp;
    std::optional<DoneReply> reply;
  };
  struct LargeAttr {
    types::LargeAttr attr;
  };
  struct Done {};

  // The batching weight. REQUIRES: not Done, which never reaches the batcher.
  uint64_t weight() const;
  bool skip_batch_wait() const;

  std::variant<ChunkGroup, NewFile, Blob, Component, LargeAttr, Done> v;
};

}  // namespace syncer::bkp::pipe::objstart
