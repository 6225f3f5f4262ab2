// The records that travel between the restore stages and to the object handles: listed objects
// and chunks, download units and their blocks, downloaded and decompressed blocks, container
// components, errors with their reach, and the gathering state of a container listed over
// several pages. Copies are deep unless a member says it is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/mem.h"
#include "qnspec/obj.h"
#include "qnspec/restore_spec.h"
#include "syncer/error.h"

namespace syncer::rst::restore_object {

// One component of a container as listed. Copies are deep; the error is shared.
struct ComponentData {
  std::string name;
  qnspec::obj::QnObjectStat stat;
  std::optional<std::vector<qnspec::restore_spec::FileChunk>> chunks;
  std::optional<std::vector<qnspec::restore_spec::ListAttrsResponse>> attrs;
  std::optional<error::Error> error;

  std::size_t chunk_count() const { return chunks ? chunks->size() : 0; }
};

}  // namespace syncer::rst::restore_object

namespace syncer::rst::pipedefs {

using qnspec::restore_spec::DataChunk;

// One listing page's identity, kept for checkpoints.
struct CkptPageInfo {
  std::string cookie;
  std::string leading_path;  // path bytes

  bool operator==(const CkptPageInfo&) const = default;
};

// One listed object on its way to its handle. Move-only: the page list is guarded by its own
// lock and belongs to one object.
struct ObjectInfo {
  std::string path;         // restore path
  std::string parent_path;  // empty for the root placeholder
  qnspec::obj::QnObjectStat stat;
  std::optional<error::Error> error;  // attached at listing
  bool skip_checkpoint = false;       // the root placeholder records nothing
  bool ordered = false;               // blocks reach the consumer in offset order
  bool resume = false;                // left in flight by the previous attempt; read by the consumer side

  ObjectInfo();
  ObjectInfo(ObjectInfo&&) noexcept;
  ObjectInfo& operator=(ObjectInfo&&) noexcept;
  ~ObjectInfo();

  bool is_folder() const { return stat.sync_method == "Folder"; }
  void add_ckpt_page_info(std::string cookie, std::string leading_path) const;
  std::vector<CkptPageInfo> get_ckpt_page_info() const;

 private:
  struct Pages {
    std::mutex mu;
    std::vector<CkptPageInfo> v;
  };
  std::unique_ptr<Pages> pages_;
};

// One listed chunk, from the block-map listing to the block-metadata fetch.
struct ObjectBMap {
  std::string path;
  DataChunk chunk;
  std::uint64_t generation_id = 0;  // listing order; orders an ordered restore

  // Batches of the block-metadata stage count records.
  std::uint64_t weight() const { return 1; }
  bool operator==(const ObjectBMap&) const = default;
};

// One block entry of a download unit.
struct ObjectBlock {
  std::string path;  // the object's path bytes
  DataChunk chunk_info;
  qnspec::restore_spec::BlockInfo block_info;
  std::uint64_t generation_id = 0;

  ObjectBlock clone() const { return *this; }
  // ObjectBlock { path: "..", chunk_info: .., block_info: .., generation_id: N }
  std::string debug() const;
  bool operator==(const ObjectBlock&) const = default;
};

// Entry by entry, in order, with room for exactly the source's length.
inline std::vector<ObjectBlock> clone_blocks(const std::vector<ObjectBlock>& blocks) {
  std::vector<ObjectBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(b.clone());
  return out;
}

// One download unit: a descriptor and the blocks it serves.
struct BlockMeta {
  qnspec::restore_spec::DownloadInfo download_info;
  std::vector<ObjectBlock> blocks;

  BlockMeta clone() const { return BlockMeta{download_info.clone(), clone_blocks(blocks)}; }
  // The bytes the unit's download brings: 0 for special units and for a unit without blocks,
  // the first block's size for "Block", and for "Bag" the sizes of its distinct block ids.
  // Other download types are not valid input and give 0.
  std::uint64_t get_data_size() const;
  // BlockMeta { download_info: .., blocks: [..] }
  std::string debug() const;
  bool operator==(const BlockMeta&) const = default;
};

// Bytes shared with the buffer they were cut from: the buffer lives while any view of it does.
class SharedBytes {
 public:
  SharedBytes() = default;
  // The whole of `owner`.
  static SharedBytes of(std::shared_ptr<const std::vector<std::uint8_t>> owner);
  // `len` bytes at `data`, kept alive by `owner`.
  static SharedBytes hold(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len);
  // REQUIRES: offset + len <= size().
  SharedBytes slice(std::size_t offset, std::size_t len) const;

  std::span<const std::uint8_t> bytes() const { return {data_, len_}; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The views sharing this one's buffer, this one included.
  long use_count() const { return owner_.use_count(); }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// Bytes taken from an operation's allocator for one block or unit. Move-only; the bytes go
// back exactly once: by release() with the label of whoever ended the block's life, or,
// for a block the engine drops on the way (refused send, drained buffer, dropped queue),
// when the token is destroyed.
class MemReservation {
 public:
  MemReservation() = default;
  // Takes over `bytes` already charged to `alloc`.
  MemReservation(infra::mem::Allocator alloc, std::uint64_t bytes);
  MemReservation(MemReservation&& o) noexcept;
  MemReservation& operator=(MemReservation&& o) noexcept;
  MemReservation(const MemReservation&) = delete;
  MemReservation& operator=(const MemReservation&) = delete;
  ~MemReservation();

  std::uint64_t bytes() const { return bytes_; }
  // Gives the bytes back now; later calls and the destructor do nothing.
  void release(std::string_view label);
  // Moves `n` of the bytes into a token of their own (all that is left when fewer are held).
  MemReservation split(std::uint64_t n);

 private:
  std::optional<infra::mem::Allocator> alloc_;
  std::uint64_t bytes_ = 0;
};

// One downloaded block on its way to the decompression stage.
struct CompressedDataBlock {
  std::string path;
  std::string compression_algo;  // "None", "ZStd" or "ZLib"
  std::string block_type;        // the unit's download type
  qnspec::restore_spec::DownloadInfo download_info;
  std::vector<ObjectBlock> blocks;  // exactly the block's own entry
  DataChunk chunk;
  SharedBytes data;  // a view of the unit's buffer, never a copy
  // The block's share of its unit's reservation; a block dropped on the way gives it back.
  MemReservation reservation;
};

// Labels of the release, by who ends a block's life.
inline constexpr std::string_view kReleaseDoneBlock = "rst done block";   // the consumer freed it
inline constexpr std::string_view kReleaseFailedBlock = "deserve block";  // decompression failed
inline constexpr std::string_view kReleaseDroppedBlock = "rst dropped block";

// One decompressed block for the consumer; its memory is charged to the limit until released.
struct DataBlock {
  std::string path;
  std::string block_type;
  std::vector<infra::mem::BufVec> data;  // a chain of aligned buffers
  DataChunk chunk;                       // for a file chunk, its offset is the block's offset
  MemReservation reservation;            // the block's share of the allocator
};

// One decoded block of the block and large-attribute downloads.
struct BlockType {
  std::string block_id;
  std::string block_type;                         // "Block", "Bag", "Zero" or "Sparse"
  std::optional<std::vector<std::uint8_t>> data;  // present for "Block" and "Bag"
  std::optional<std::string> attr_id;             // an attribute block has a non-empty one and data

  bool operator==(const BlockType&) const = default;
};

// The downloaded attributes of one object, on their way to its attribute queue.
struct AttrInfo {
  std::string path;
  std::vector<qnspec::restore_spec::AttrBlock> attrs;
};

// How far an error reaches. Paths compare as paths (pathkey), names byte for byte.
struct RestoreLevel {};
struct AttributeLevel {
  std::string path;
};
struct PathLevel {
  std::string path;
};
struct ComponentLevel {
  std::string container_path;
  std::string component_name;
};

struct RestoreErrorType {
  std::variant<RestoreLevel, AttributeLevel, PathLevel, ComponentLevel> level;

  bool operator==(const RestoreErrorType& o) const;
  std::size_t hash() const;
  // RestoreLevel, AttributeLevel("/p"), PathLevel("/p"), ComponentLevel("/c", "name")
  std::string debug() const;
};

struct RestorePipeError {
  error::Error error;
  RestoreErrorType error_type;

  // PathLevel with the carried path for the five path-carrying kinds (100050, 100057,
  // 100088, 100089, 100090); RestoreLevel for every other kind.
  static RestorePipeError error_to_restore_pipe_error(error::Error e);
  // RestorePipeError { error: .., error_type: .. }
  std::string debug() const;
};

// One container gathered across its listing pages. It never decides completeness; once it holds
// an error it gathers nothing more.
struct ContainerState {
  std::string path;
  qnspec::obj::QnObjectStat stat;
  std::optional<std::vector<qnspec::restore_spec::ListAttrsResponse>> attrs;
  std::optional<std::vector<CkptPageInfo>> page_infos;
  std::map<std::string, restore_object::ComponentData> components;  // by component id
  std::optional<error::Error> error;

  static ContainerState new_(const qnspec::restore_spec::ListResponseItem& item);
  void store_page_cookie(std::string cookie, std::string leading_path);
  // Appends copies; an absent or empty list changes nothing. Looks not at the error.
  void accumulate_attrs(const std::optional<std::vector<qnspec::restore_spec::ListAttrsResponse>>& page_attrs);
  void add_component(const qnspec::restore_spec::ListComponentItem& item);
  // Replaces the error and drops the components and attributes gathered so far.
  void set_error(error::Error e);
};

}  // namespace syncer::rst::pipedefs

template <>
struct std::hash<syncer::rst::pipedefs::RestoreErrorType> {
  std::size_t operator()(const syncer::rst::pipedefs::RestoreErrorType& t) const { return t.hash(); }
};
