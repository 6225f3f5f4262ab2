#pragma once
// The items of the pipeline's chunk queue and special queue.

#include <optional>
#include <variant>

#include "syncer/bkp/types.h"

namespace syncer::bkp::batch {

struct ChunkFeed {
  struct Chunk {
    types::SrcChunk chunk;
  };
  struct LargeAttr {
    types::LargeAttr attr;
  };
  // A whole small file; the chunk is absent for an empty one.
  struct Blob {
    std::optional<types::SrcChunk> chunk;
    FileStat stat;
    file::FilePtr file;
    ChecksumMap cksum;
    DoneReply reply;
  };
  struct Component {
    types::SrcComponent comp;
    ChecksumMap cksum;
    DoneReply reply;
  };
  struct Done {};

  std::variant<Chunk, LargeAttr, Blob, Component, Done> v;
};

struct SpecialChunkFeed {
  struct Special {
    types::SrcChunkSpecial special;
  };
  struct Done {};

  std::variant<Special, Done> v;
};

}  // namespace syncer::bkp::batch
