#include "infra/mem.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "infra/logger.h"

namespace infra::mem {
namespace {

using syncer::error::Error;
using syncer::error::ErrorKind;

uint8_t* zeroed(uint64_t n) {
  heap_serves_up_to(n);
  void* p = std::calloc(static_cast<size_t>(n), 1);
  if (!p) std::abort();  // exhausted memory ends the process
  return static_cast<uint8_t*>(p);
}

// Every allocation here is released with free(), whatever its alignment.
void release_memory(uint8_t* p) { std::free(p); }

// The whole allocation behind a buffer, whatever length its user gave it, as a spare.
BufVec whole(Buffer b) {
  b.len = b.cap;
  return BufVec::adopt(b);
}

Buffer copy_bytes(const void* src, uint64_t n) {
  if (n == 0) return Buffer::empty();
  uint8_t* p = zeroed(n);
  std::memcpy(p, src, static_cast<size_t>(n));
  return {p, n, n, 1};
}

}  // namespace

Buffer Buffer::from_vec(std::vector<uint8_t> v) { return copy_bytes(v.data(), v.size()); }
Buffer Buffer::from_string(std::string s) { return copy_bytes(s.data(), s.size()); }
Buffer Buffer::from_pathbuf(std::string path) { return copy_bytes(path.data(), path.size()); }

Buffer Buffer::from_bufvec(BufVec v) {
  if (v.cap() == 0) return {nullptr, 0, 0, v.alignment()};
  return v.release();
}

Buffer Buffer::alloc(uint64_t len) {
  if (len == 0) return empty();
  return {zeroed(len), len, len, 1};
}

void Buffer::free(Buffer b) {
  if (b.cap != 0) release_memory(b.ptr);
}

std::vector<uint8_t> Buffer::to_vec(Buffer b) {
  if (b.cap == 0) return {};
  if (b.alignment != 1) std::abort();  // a programming error: aligned memory is never a plain vector
  std::vector<uint8_t> v(b.ptr, b.ptr + b.len);
  release_memory(b.ptr);
  return v;
}

BufVec::~BufVec() {
  if (cap_ != 0) release_memory(ptr_);
}

Buffer BufVec::release() {
  Buffer b{ptr_, len_, cap_, alignment_};
  ptr_ = nullptr;
  cap_ = len_ = 0;
  return b;
}

BufVec BufVec::adopt(Buffer b) {
  BufVec v;
  if (b.cap == 0) return v;
  v.ptr_ = b.ptr;
  v.len_ = b.len;
  v.cap_ = b.cap;
  v.alignment_ = b.alignment;
  return v;
}

Expected<BufVec, error::Error> BufVec::new_(uint64_t len, uint64_t alignment) {
  return make(len, len, alignment, true);
}

Expected<BufVec, error::Error> BufVec::new_for_overwrite(uint64_t len, uint64_t alignment) {
  return make(len, Allocator::spare_class_cap(len), alignment, false);
}

Expected<BufVec, error::Error> BufVec::make(uint64_t len, uint64_t cap, uint64_t alignment, bool zero) {
  BufVec v;
  if (len != 0) heap_serves_up_to(alignment > 1 ? cap + alignment : cap);  // aligned: glibc asks for more
  if (alignment == 1) {
    if (len == 0) return v;
    void* p = zero ? std::calloc(static_cast<size_t>(cap), 1) : std::malloc(static_cast<size_t>(cap));
    if (!p) return unexpected(error::Error::memory_allocation("Memory Allocation Failed"));
    v.ptr_ = static_cast<uint8_t*>(p);
    v.cap_ = cap;
    v.len_ = len;
    return v;
  }
  if (len == 0) {
    VLOG_WARN("infra::mem")
        .message("aligned empty buffer are not supported (converted to zero-capacity non-aligned buffer)")
        .field("op", "new")
        .field("alignment", alignment);
    return v;
  }
  VLOG_DEBUG("infra::mem")
      .field("mem_op", "BufVec: create_aligned_vec for aligned mem")
      .field("capacity", cap)
      .field("alignment", alignment);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || cap > kMax - (alignment - 1))
    return unexpected(error::Error::memory_allocation("invalid parameters to Layout::from_size_align"));
  void* p = nullptr;
  size_t a = static_cast<size_t>(alignment < sizeof(void*) ? sizeof(void*) : alignment);
  if (posix_memalign(&p, a, static_cast<size_t>(cap)) != 0 || !p)
    return unexpected(error::Error::memory_allocation("Memory Allocation Failed"));
  if (zero) std::memset(p, 0, static_cast<size_t>(cap));
  v.ptr_ = static_cast<uint8_t*>(p);
  v.cap_ = cap;
  v.len_ = len;
  v.alignment_ = alignment;
  return v;
}

BufVec BufVec::get_non_aligned_bufvec_from_bytes(std::span<const uint8_t> bytes) {
  auto v = new_(bytes.size(), 1);
  if (!v) std::abort();
  if (!bytes.empty()) std::memcpy(v->ptr_, bytes.data(), bytes.size());
  return std::move(*v);
}

std::vector<uint8_t> BufVec::get_vec_u8_from_non_aligned_bufvec(BufVec& v) {
  if (v.alignment_ != 1) std::abort();  // a programming error
  return Buffer::to_vec(v.release());
}

Allocator Allocator::new_(uint64_t limit_mib, uint64_t alignment) {
  return with_callback_opt(limit_mib, alignment, std::nullopt);
}

Allocator Allocator::with_callback_opt(uint64_t limit_mib, uint64_t alignment, std::optional<Callback> cb) {
  uint64_t limit = limit_mib > (std::numeric_limits<uint64_t>::max() >> 20) ? std::numeric_limits<uint64_t>::max()
                                                                            : limit_mib << 20;
  auto in = std::make_shared<Inner>(limit);
  in->cb = std::move(cb);
  return Allocator(std::move(in), limit, alignment);
}

uint64_t Allocator::spare_class_cap(uint64_t len) {
  constexpr uint64_t kMinStep = 4 << 10;
  if (len <= kMinStep) return len == 0 ? 0 : kMinStep;
  const uint64_t step = std::max(kMinStep, std::bit_floor(len) / 8);
  const uint64_t up = (len + step - 1) / step * step;
  return up < len ? len : up;  // no wrap at the very top
}

std::optional<BufVec> Allocator::take_spare(uint64_t len, uint64_t alignment) const {
  return take_fitting(len, len, alignment, {});
}

std::optional<BufVec> Allocator::take_decode_spare(uint64_t len, uint64_t alignment,
                                                   std::span<const uint8_t* const> prefer) const {
  return take_fitting(len, spare_class_cap(len), alignment, prefer);
}

std::optional<BufVec> Allocator::take_fitting(uint64_t len, uint64_t max_cap, uint64_t alignment,
                                              std::span<const uint8_t* const> prefer) const {
  std::optional<BufVec> out;
  {
    std::lock_guard lk(inner_->spare_mu);
    auto& v = inner_->spares;
    size_t pick = v.size(), rank = prefer.size() + 1;
    for (size_t i = v.size(); i-- > 0;) {
      if (v[i].cap() < len || v[i].cap() > max_cap || v[i].alignment() != alignment) continue;
      size_t r = 0;
      while (r < prefer.size() && prefer[r] != v[i].data()) ++r;
      if (r < rank) pick = i, rank = r;  // the last kept one when none is preferred
      if (rank == 0) break;
    }
    if (pick == v.size()) return std::nullopt;
    out = std::move(v[pick]);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(pick));
    inner_->spare_bytes -= out->cap();
  }
  Buffer b = out->release();
  b.len = len;
  return BufVec::adopt(b);
}

uint64_t Allocator::spare_byte_bound() const { return std::clamp(limit_ / 4, kSpareBytes, kSpareBytesMax); }

size_t Allocator::spare_count_bound() const {
  return kSpareCount + static_cast<size_t>((spare_byte_bound() - kSpareBytes) / (64 << 10));
}

void Allocator::keep_spare(BufVec v) const {
  const uint64_t max_bytes = spare_byte_bound();
  if (v.cap() == 0 || v.cap() > max_bytes) return;
  v = whole(v.release());  // kept at its whole capacity; a taker sets the length it needs
  const size_t max_count = spare_count_bound();
  std::lock_guard lk(inner_->spare_mu);
  if (inner_->spares.size() + inner_->byte_spares.size() >= max_count || inner_->spare_bytes + v.cap() > max_bytes)
    return;  // v freed here
  inner_->spare_bytes += v.cap();
  inner_->spares.push_back(std::move(v));
}

std::optional<std::vector<uint8_t>> Allocator::take_spare_bytes(uint64_t len) const {
  std::lock_guard lk(inner_->spare_mu);
  auto& v = inner_->byte_spares;
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i].size() != len) continue;
    std::vector<uint8_t> out = std::move(v[i]);
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    inner_->spare_bytes -= out.capacity();
    return out;
  }
  return std::nullopt;
}

void Allocator::keep_spare_bytes(std::vector<uint8_t> v) const {
  const uint64_t max_bytes = spare_byte_bound();
  if (v.empty() || v.capacity() > max_bytes) return;
  const size_t max_count = spare_count_bound();
  std::lock_guard lk(inner_->spare_mu);
  if (inner_->spares.size() + inner_->byte_spares.size() >= max_count ||
      inner_->spare_bytes + v.capacity() > max_bytes)
    return;  // v freed here
  inner_->spare_bytes += v.capacity();
  inner_->byte_spares.push_back(std::move(v));
}

void Allocator::keep_spare_bytes_first(std::vector<uint8_t> v) const {
  const uint64_t max_bytes = spare_byte_bound();
  if (v.empty() || v.capacity() > max_bytes) return;
  const size_t max_count = spare_count_bound();
  std::vector<BufVec> dropped;  // freed outside the lock
  std::lock_guard lk(inner_->spare_mu);
  auto& bufs = inner_->spares;
  size_t drop = 0;
  auto full = [&] {
    return inner_->spares.size() - drop + inner_->byte_spares.size() >= max_count ||
           inner_->spare_bytes + v.capacity() > max_bytes;
  };
  while (full() && drop < bufs.size()) inner_->spare_bytes -= bufs[drop++].cap();
  if (drop != 0) {
    dropped.assign(std::make_move_iterator(bufs.begin()), std::make_move_iterator(bufs.begin() + static_cast<std::ptrdiff_t>(drop)));
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (full()) return;  // v freed here, and so are the dropped buffers
  inner_->spare_bytes += v.capacity();
  inner_->byte_spares.push_back(std::move(v));
}

Allocator::SpareStats Allocator::spare_stats() const {
  std::lock_guard lk(inner_->spare_mu);
  return {inner_->spares.size() + inner_->byte_spares.size(), inner_->spare_bytes};
}

void Allocator::callback(uint8_t kind, uint64_t bytes) const {
  if (inner_->cb && *inner_->cb) (*inner_->cb)(kind, bytes);
}

boost::asio::awaitable<Status<Error>> Allocator::acquire_permits(uint64_t bytes, uint8_t kind) const {
  if (bytes == 0 || limit_ == 0) co_return Unit{};
  if (bytes > limit_) co_return unexpected(Error(ErrorKind(ErrorKind::Tag::BlockSizeOverMemoryLimit).counts(bytes, limit_)));
  auto permit = co_await inner_->sem.acquire(bytes);
  permit->forget();  // kept until released through release_permits / free / credits
  callback(kind, bytes);
  co_return Unit{};
}

void Allocator::release_permits(uint8_t kind, uint64_t bytes) const {
  if (bytes == 0 || limit_ == 0) return;
  inner_->sem.add_permits(bytes);
  callback(kind, bytes);
}

bool Allocator::try_acquire_permits(uint64_t bytes, uint8_t kind) const {
  if (bytes == 0 || limit_ == 0) return true;
  if (bytes > limit_) return false;
  auto permit = inner_->sem.try_acquire(bytes);
  if (!permit) return false;
  permit->forget();
  callback(kind, bytes);
  return true;
}

Expected<BufVec, Error> Allocator::charged_bufvec(uint64_t size) const {
  if (auto spare = take_spare(size, alignment_)) {
    std::memset(spare->data(), 0, static_cast<size_t>(size));
    return std::move(*spare);
  }
  auto v = BufVec::new_(size, alignment_);
  if (!v) {
    VLOG_ERROR("infra::mem")
        .message("failed to allocate BufVec")
        .field("mem_op", "alloc_bufvec")
        .error("error", v.error());
    release_permits(kRelease, size);
    return unexpected(Error::from_infra(v.error()));
  }
  return std::move(*v);
}

boost::asio::awaitable<Expected<BufVec, Error>> Allocator::alloc_bufvec(uint64_t size) const {
  auto charged = co_await acquire_permits(size, kAlloc);
  if (!charged) co_return unexpected(std::move(charged.error()));
  co_return charged_bufvec(size);
}

boost::asio::awaitable<Expected<Buffer, Error>> Allocator::alloc(uint64_t size) const {
  auto v = co_await alloc_bufvec(size);
  if (!v) co_return unexpected(std::move(v.error()));
  co_return Buffer::from_bufvec(std::move(*v));
}

void Allocator::free(Buffer b) const {
  if (b.cap == 0) return;
  const uint64_t cap = b.cap;
  keep_spare(whole(b));
  release_permits(kRelease, cap);
}

Block Allocator::to_block(Buffer b) const {
  memtrack::MemTrack t(*this);
  auto bb = std::make_shared<BlockBuffer>(t, b);
  return Block(std::move(bb), std::move(t), b.ptr, b.len, b.cap, false);
}

Block Allocator::empty_block() const { return to_block(Buffer::empty()); }

void heap_serves_up_to(uint64_t n) {
  // glibc raises its threshold to a freed mapped chunk's size (header and page rounding
  // included) when that is at most 32 MiB; the margin keeps n itself below the new threshold.
  // Below its default threshold (128 KiB) glibc never maps.
  constexpr uint64_t kGlibcMin = 128 << 10, kGlibcMax = 32ull << 20, kMargin = 8 << 10;
  static std::atomic<uint64_t> served{0};
  if (n < kGlibcMin || n > kGlibcMax - 2 * kMargin) return;
  uint64_t seen = served.load(std::memory_order_relaxed);
  while (seen < n) {
    if (served.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
      void* volatile p = std::malloc(static_cast<size_t>(n + kMargin));  // volatile: kept
      std::free(p);
      return;
    }
  }
}

void log_init() {
  VLOG_INFO("infra::alloc")
      .field("op", "log_init")
      .field("os", "macos")
      .field("arch", "x86_64")
      .field("env", "")
      .field("jemalloc", false);
}

BlockBuffer::~BlockBuffer() {
  if (!buffer.ptr) return;  // the empty buffer: nothing allocated, no credits
  if (buffer.cap != 0) tracker.allocator().keep_spare(whole(buffer));
  tracker.buf_freed();
  tracker.free_credits(0);
}

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    if (credits_) tracker_.free_credits(credits_);
    buffer_ = std::move(o.buffer_);
    tracker_ = o.tracker_;
    ptr_ = o.ptr_;
    len_ = o.len_;
    credits_ = std::exchange(o.credits_, 0);
    is_chunk_ = o.is_chunk_;
  }
  return *this;
}

Block::~Block() {
  if (credits_) tracker_.free_credits(credits_);
  // buffer_ goes after the credits: the last share frees the allocation and releases them.
}

void Block::trim(uint64_t new_len) {
  if (new_len > len_) std::abort();  // a programming error
  len_ = new_len;
}

ChunkIter Block::chunk(uint64_t size) && {
  if (is_chunk_) std::abort();  // a programming error
  return ChunkIter(std::move(*this), size);
}

std::optional<std::pair<uint64_t, Block>> ChunkIter::next() {
  if (size_ == 0 || pos_ >= parent_.len_) return std::nullopt;
  uint64_t end = parent_.len_ - pos_ > size_ ? pos_ + size_ : parent_.len_;
  uint64_t n = end - pos_;
  if (parent_.credits_ < n) std::abort();  // expecting parent block credits equal to sum of children block credits
  parent_.credits_ -= n;
  Block c(parent_.buffer_, parent_.tracker_, parent_.ptr_ + pos_, n, n, true);
  uint64_t at = pos_;
  pos_ = end;
  return std::make_pair(at, std::move(c));
}

CallerBuffer CallerBuffer::incr_cpy(const uint8_t* src, uint64_t n) const {
  if (n > remaining) std::abort();  // a programming error
  if (n) std::memcpy(pos, src, static_cast<size_t>(n));
  return {pos + n, remaining - n};
}

}  // namespace infra::mem

namespace infra::memtrack {

void MemTrack::free_credits(uint64_t n) {
  std::lock_guard lk(state_->mu);
  state_->credits = n > UINT64_MAX - state_->credits ? UINT64_MAX : state_->credits + n;
  if (!state_->buf_freed) return;
  uint64_t total = std::exchange(state_->credits, 0);
  // Topped up under the lock, so one allocation's release is one step.
  allocator_.release_permits(mem::kRelease, total);
}

}  // namespace infra::memtrack
