#pragma once
// The memory limit of an operation and the byte containers that carry data through
// the engine and across the C boundary.
//
// Bytes charged to the limit travel with a Block, its chunks and its upload form, and
// return to the limit only once the allocation itself is freed (MemTrack).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "infra/error.h"
#include "infra/expected.h"
#include "infra/sync/semaphore.h"
#include "syncer/error.h"

namespace infra::mem {

class Allocator;
class Block;

// C-visible buffer. {null, 0, 0, 1} is the empty buffer; cap 0 owns nothing. Whoever
// holds one frees it exactly once (Buffer::free, Allocator::free or as a Block).
struct Buffer {
  uint8_t* ptr = nullptr;
  uint64_t len = 0;
  uint64_t cap = 0;
  uint64_t alignment = 1;

  static Buffer empty() { return {}; }
  // These copy into storage of their own (a std::vector's storage cannot be taken over).
  static Buffer from_vec(std::vector<uint8_t> v);
  static Buffer from_string(std::string s);
  static Buffer from_pathbuf(std::string path);
  static Buffer from_bufvec(class BufVec v);
  // Zero-filled, alignment 1; len 0 gives the empty buffer. Exhausted memory ends the process.
  static Buffer alloc(uint64_t len);
  // Frees ptr when cap != 0.
  static void free(Buffer b);
  // The bytes as a vector; the buffer is freed. REQUIRES: alignment 1.
  static std::vector<uint8_t> to_vec(Buffer b);
};

// An owned, zero-filled, possibly aligned byte vector.
class BufVec {
 public:
  BufVec() = default;
  BufVec(BufVec&& o) noexcept { swap(o); }
  BufVec& operator=(BufVec&& o) noexcept {
    BufVec t(std::move(o));
    swap(t);
    return *this;
  }
  BufVec(const BufVec&) = delete;
  ~BufVec();

  // alignment 1: plain zeroed bytes; another power of two: aligned zeroed bytes; len 0
  // with an alignment gives the empty alignment-1 vector (and a WARN line).
  static Expected<BufVec, error::Error> new_(uint64_t len, uint64_t alignment);
  // The same without the zero fill, for a caller that writes every byte before anyone
  // reads it (a decoder whose output must fill the buffer exactly). Its capacity is len's
  // size class (Allocator::spare_class_cap), so that as a spare it serves nearby lengths.
  static Expected<BufVec, error::Error> new_for_overwrite(uint64_t len, uint64_t alignment);
  static BufVec get_non_aligned_bufvec_from_bytes(std::span<const uint8_t> bytes);
  // REQUIRES: alignment 1. Leaves v empty.
  static std::vector<uint8_t> get_vec_u8_from_non_aligned_bufvec(BufVec& v);

  uint64_t cap() const { return cap_; }
  uint64_t len() const { return len_; }
  uint64_t alignment() const { return alignment_; }
  uint8_t* data() const { return ptr_; }
  // Gives up ownership: {ptr, len, cap, alignment}; leaves this empty.
  Buffer release();
  // Takes ownership back of what release() gave up. REQUIRES: b came from release() (or is
  // empty) and nobody else owns it any more.
  static BufVec adopt(Buffer b);

 private:
  void swap(BufVec& o) noexcept {
    std::swap(cap_, o.cap_);
    std::swap(ptr_, o.ptr_);
    std::swap(len_, o.len_);
    std::swap(alignment_, o.alignment_);
  }
  static Expected<BufVec, error::Error> make(uint64_t len, uint64_t cap, uint64_t alignment, bool zero);

  uint64_t cap_ = 0;
  uint8_t* ptr_ = nullptr;
  uint64_t len_ = 0;
  uint64_t alignment_ = 1;
};

// Observer kinds.
inline constexpr uint8_t kReserve = 10;
inline constexpr uint8_t kAlloc = 30;
inline constexpr uint8_t kRelease = 40;

using Callback = std::function<void(uint8_t kind, uint64_t bytes)>;

// The byte budget of an operation: a FIFO semaphore of byte permits. Limit 0 = no limit.
// Copies share the budget.
class Allocator {
 public:
  // limit_mib x 2^20 bytes (saturating).
  static Allocator new_(uint64_t limit_mib, uint64_t alignment);
  static Allocator with_callback_opt(uint64_t limit_mib, uint64_t alignment, std::optional<Callback> cb);

  uint64_t limit() const { return limit_; }
  uint64_t alignment() const { return alignment_; }
  uint64_t available_permits() const { return inner_->sem.available_permits(); }

  // Charges size, then a zeroed buffer of the allocator's alignment.
  boost::asio::awaitable<Expected<Buffer, syncer::error::Error>> alloc(uint64_t size) const;
  boost::asio::awaitable<Expected<BufVec, syncer::error::Error>> alloc_bufvec(uint64_t size) const;
  // Waits, in arrival order, until the budget holds the bytes and takes them. A charge
  // larger than the whole limit can never be met and fails at once (BlockSizeOverMemoryLimit).
  boost::asio::awaitable<Status<syncer::error::Error>> acquire_permits(uint64_t bytes, uint8_t kind) const;
  // Takes the bytes now when nobody waits ahead and the budget holds them; true then
  // (always for 0 bytes or no limit).
  bool try_acquire_permits(uint64_t bytes, uint8_t kind) const;
  // The buffer vector for `size` bytes already charged; a failure is logged and the
  // charge given back.
  Expected<BufVec, syncer::error::Error> charged_bufvec(uint64_t size) const;
  boost::asio::awaitable<Status<syncer::error::Error>> reserve(uint64_t bytes) const {
    return acquire_permits(bytes, kReserve);
  }
  void release(uint64_t bytes) const { release_permits(kRelease, bytes); }
  void release_permits(uint8_t kind, uint64_t bytes) const;
  void callback(uint8_t kind, uint64_t bytes) const;

  // Spare buffers of this operation: a consumer done with a buffer hands it back, and the
  // next one of the same length and alignment is taken from here rather than from the system
  // allocator, which under this load returns the pages and faults them in again on every
  // block. At most spare_count_bound() buffers and spare_byte_bound() bytes are kept,
  // uncharged (the budget covers buffers in use), and freed with the operation's last
  // allocator copy. The contents of a spare are whatever its last user left.
  //
  // A block's allocation comes back here when its last share goes (BlockBuffer), and so does
  // a buffer given back through free(); charged_bufvec, and so alloc and alloc_bufvec, take
  // from here first (zero-filling it, as a new buffer is). A backup's block buffers therefore
  // cycle between the caller and the compression stage instead of going through malloc.
  //
  // The byte bound is a quarter of the memory limit, at least kSpareBytes and at most
  // kSpareBytesMax; the count bound is kSpareCount and one more per 64 KiB of the byte bound
  // beyond kSpareBytes. Since charges take spares first, spares and buffers in use together
  // stay near the most ever in use at once.
  static constexpr size_t kSpareCount = 16;
  static constexpr uint64_t kSpareBytes = 32ull << 20;
  static constexpr uint64_t kSpareBytesMax = 256ull << 20;
  size_t spare_count_bound() const;
  uint64_t spare_byte_bound() const;
  // A spare of exactly len bytes (spares are kept at their whole capacity).
  std::optional<BufVec> take_spare(uint64_t len, uint64_t alignment) const;
  // A spare for a decode of len bytes: any whose capacity lies in [len, spare_class_cap(len)],
  // handed out with its len set to len; first the one whose memory starts at the earliest of
  // `prefer` (say the buffers a thread wrote last, still in its cache). Decoded blocks come in
  // every length (small files, a file's last block); matched by length alone they piled up
  // in the spares unused, up to the byte bound.
  std::optional<BufVec> take_decode_spare(uint64_t len, uint64_t alignment,
                                          std::span<const uint8_t* const> prefer = {}) const;
  // len rounded up to its size class: steps of an eighth of its power of two, at least 4 KiB.
  static uint64_t spare_class_cap(uint64_t len);
  void keep_spare(BufVec v) const;
  // The same for decoded bytes kept in a plain vector (the cached read's blocks, which stay
  // in its cache long after their decode): a vector whose last holder lets go comes back
  // here and the next decode of that length writes into it instead of into fresh memory.
  // Within the same bounds, counted together with the buffers above.
  std::optional<std::vector<uint8_t>> take_spare_bytes(uint64_t len) const;
  void keep_spare_bytes(std::vector<uint8_t> v) const;
  // The same for a vector a writer takes back at once for its next output (the compression
  // stage's payloads): when the bounds are full, the oldest buffer spares are freed to make
  // room, so a burst of freed block buffers does not push every payload vector back to malloc.
  void keep_spare_bytes_first(std::vector<uint8_t> v) const;
  struct SpareStats {
    size_t count = 0;
    uint64_t bytes = 0;
  };
  SpareStats spare_stats() const;

  // Frees a buffer from alloc and gives its capacity back.
  void free(Buffer b) const;
  // Takes over a filled buffer; the block carries its capacity as credits.
  Block to_block(Buffer b) const;
  Block empty_block() const;

 private:
  std::optional<BufVec> take_fitting(uint64_t len, uint64_t max_cap, uint64_t alignment,
                                     std::span<const uint8_t* const> prefer) const;

  struct Inner {
    explicit Inner(uint64_t limit) : sem(limit) {}
    sync::Semaphore sem;
    std::optional<Callback> cb;
    std::mutex spare_mu;
    std::vector<BufVec> spares;
    std::vector<std::vector<uint8_t>> byte_spares;
    uint64_t spare_bytes = 0;
  };
  Allocator(std::shared_ptr<Inner> in, uint64_t limit, uint64_t alignment)
      : inner_(std::move(in)), limit_(limit), alignment_(alignment) {}
  std::shared_ptr<Inner> inner_;
  uint64_t limit_;
  uint64_t alignment_;
};

// Writes the allocator start line.
void log_init();

// Lets glibc serve allocations of up to n bytes from its heaps, as it does by itself once a
// mapped chunk of that size has been freed (its sliding mmap threshold). Without it, buffers
// allocated in a wave before any comes back are each a mapping of their own, and freeing one
// is a munmap: page tables cleared and a TLB shootdown on every core running the process.
// Sizes above glibc's 32 MiB cap are left alone. Cheap once a size has been seen.
void heap_serves_up_to(uint64_t n);

}  // namespace infra::mem

namespace infra::memtrack {

// The credits of one allocation: handed in by the pieces of data that stand for it,
// and given back to the budget only once the allocation is freed.
class MemTrack {
 public:
  explicit MemTrack(mem::Allocator a) : state_(std::make_shared<State>()), allocator_(std::move(a)) {}
  static MemTrack new_(mem::Allocator a) { return MemTrack(std::move(a)); }

  void buf_freed() {
    std::lock_guard lk(state_->mu);
    state_->buf_freed = true;
  }
  void free_credits(uint64_t n);
  uint64_t pending_credits() const {
    std::lock_guard lk(state_->mu);
    return state_->credits;
  }
  const mem::Allocator& allocator() const { return allocator_; }

 private:
  struct State {
    std::mutex mu;
    uint64_t credits = 0;
    bool buf_freed = false;
  };
  std::shared_ptr<State> state_;
  mem::Allocator allocator_;
};

}  // namespace infra::memtrack

namespace infra::mem {

// The allocation behind a block, shared by the block and its chunks.
struct BlockBuffer {
  BlockBuffer(memtrack::MemTrack t, Buffer b) : tracker(std::move(t)), buffer(b) {}
  BlockBuffer(const BlockBuffer&) = delete;
  ~BlockBuffer();
  memtrack::MemTrack tracker;
  Buffer buffer;
};

class ChunkIter;

// A piece of data and the budget credits it stands for; going away hands the credits in.
class Block {
 public:
  Block(Block&& o) noexcept
      : buffer_(std::move(o.buffer_)), tracker_(o.tracker_), ptr_(o.ptr_), len_(o.len_),
        credits_(std::exchange(o.credits_, 0)), is_chunk_(o.is_chunk_) {}
  Block& operator=(Block&& o) noexcept;
  Block(const Block&) = delete;
  ~Block();

  const uint8_t* data() const { return ptr_; }
  uint8_t* data() { return ptr_; }
  uint64_t len() const { return len_; }
  uint64_t credits() const { return credits_; }
  bool is_chunk() const { return is_chunk_; }
  std::span<const uint8_t> bytes() const { return {ptr_, static_cast<size_t>(len_)}; }

  // REQUIRES: new_len <= len(). Credits stay.
  void trim(uint64_t new_len);
  // Cuts the block into pieces of `size` bytes. REQUIRES: not itself a chunk.
  ChunkIter chunk(uint64_t size) &&;
  memtrack::MemTrack mem_tracker() const { return tracker_; }
  // Moves the whole credit amount out (for the upload form).
  uint64_t take_credits() { return std::exchange(credits_, 0); }

 private:
  friend class Allocator;
  friend class ChunkIter;
  Block(std::shared_ptr<BlockBuffer> buf, memtrack::MemTrack t, uint8_t* p, uint64_t len, uint64_t credits, bool chunk)
      : buffer_(std::move(buf)), tracker_(std::move(t)), ptr_(p), len_(len), credits_(credits), is_chunk_(chunk) {}
  std::shared_ptr<BlockBuffer> buffer_;
  memtrack::MemTrack tracker_;
  uint8_t* ptr_;
  uint64_t len_;
  uint64_t credits_;
  bool is_chunk_;
};

class ChunkIter {
 public:
  // The next (offset within the block, chunk), or none.
  std::optional<std::pair<uint64_t, Block>> next();

 private:
  friend class Block;
  ChunkIter(Block parent, uint64_t size) : parent_(std::move(parent)), size_(size) {}
  Block parent_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

struct UploadBlockCredits {
  UploadBlockCredits(memtrack::MemTrack t, uint64_t c) : tracker(std::move(t)), credits(c) {}
  UploadBlockCredits(UploadBlockCredits&& o) noexcept : tracker(o.tracker), credits(std::exchange(o.credits, 0)) {}
  UploadBlockCredits& operator=(UploadBlockCredits&&) = delete;
  ~UploadBlockCredits() {
    if (credits) tracker.free_credits(credits);
  }
  memtrack::MemTrack tracker;
  uint64_t credits;
};

// Compressed bytes on their way to upload, standing for the first allocation's credits.
struct UploadBlock {
  static UploadBlock with_credits(std::shared_ptr<const std::vector<uint8_t>> bytes, uint64_t credits,
                                  memtrack::MemTrack tracker) {
    return UploadBlock{.bytes = std::move(bytes), .credits = UploadBlockCredits(std::move(tracker), credits)};
  }
  // A slice of another payload's bytes, shared without copying and charged nothing: the
  // bytes' own payload keeps the credits. REQUIRES: off + n within the bytes.
  static UploadBlock slice_of(const UploadBlock& whole, uint64_t off, uint64_t n) {
    UploadBlock u{.bytes = whole.bytes, .credits = UploadBlockCredits(whole.credits.tracker, 0)};
    u.off = off;
    u.view_len = n;
    return u;
  }
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  UploadBlockCredits credits;
  // Further credits the payload stands for (a bag holds those of every packed block).
  std::vector<UploadBlockCredits> more_credits{};
  uint64_t off = 0;                  // a slice's start within bytes
  std::optional<uint64_t> view_len{};  // a slice's length; the rest of bytes when none

  uint64_t len() const {
    const uint64_t all = bytes ? bytes->size() : 0;
    const uint64_t rest = all - std::min(off, all);
    return view_len ? std::min(*view_len, rest) : rest;
  }
  std::span<const uint8_t> span() const {
    if (!bytes) return {};
    return {bytes->data() + std::min<uint64_t>(off, bytes->size()), static_cast<size_t>(len())};
  }
};

// A write cursor over memory the caller owns.
struct CallerBuffer {
  uint8_t* pos = nullptr;
  uint64_t remaining = 0;
  // Copies n bytes and returns the cursor moved on. REQUIRES: n <= remaining.
  CallerBuffer incr_cpy(const uint8_t* src, uint64_t n) const;
};

}  // namespace infra::mem
