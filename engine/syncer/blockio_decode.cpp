#include "syncer/blockio_decode.h"

#include <cstring>
#include <memory>
#include <string>

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include "infra/logger.h"

namespace syncer::blockio {
namespace {

constexpr std::string_view kTarget = "syncer::blockio";
constexpr const char* kCorrupt = "corrupt deflate stream";
constexpr const char* kEndOfData = "failed to fill whole buffer";

error::Error uncompress(std::string text) {
  return error::Error::new_(error::ErrorKind(error::ErrorKind::Tag::Uncompress, std::move(text)));
}

struct DeflateFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

struct ZstdFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One decoder state per CPU thread, reused for every block it decodes.
ZSTD_DCtx* thread_zstd() {
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> d(ZSTD_createDCtx());
  return d.get();
}

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DeflateFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// The stream decodes past dest: decode it again through zlib into dest, then count the
// surplus through one scratch of kZlibScratch bytes, and stop there.
infra::Expected<uint64_t, error::Error> count_surplus(std::span<const uint8_t> stored, std::span<uint8_t> dest) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return infra::unexpected(uncompress(kCorrupt));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = const_cast<Bytef*>(stored.data());
  z.avail_in = 0;
  size_t in_left = stored.size();
  auto feed = [&] {
    if (z.avail_in == 0 && in_left > 0) {
      const uInt n = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      z.avail_in = n;
      in_left -= n;
    }
  };
  // Pass 1: fill dest. Pass 2: the scratch. Taken from the heap on first use:
  // an array here would sit in the static TLS that every thread of the
  // process (the service's too) gets in its stack, zeroed at its start.
  thread_local std::unique_ptr<uint8_t[]> scratchBuf;
  if (!scratchBuf) scratchBuf = std::make_unique_for_overwrite<uint8_t[]>(kZlibScratch);
  uint8_t* scratch = scratchBuf.get();
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t* out = pass == 0 ? dest.data() : scratch;
    size_t out_left = pass == 0 ? dest.size() : kZlibScratch;
    while (out_left > 0) {
      feed();
      z.next_out = out;
      z.avail_out = static_cast<uInt>(std::min<size_t>(out_left, 1u << 30));
      const uInt before = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t wrote = before - z.avail_out;
      out += wrote;
      out_left -= wrote;
      if (rc == Z_STREAM_END) {
        if (pass == 0) return infra::unexpected(uncompress(kEndOfData));
        return dest.size() + (kZlibScratch - out_left);
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && wrote > 0)) return infra::unexpected(uncompress(kCorrupt));
    }
  }
  return dest.size() + kZlibScratch;
}

}  // namespace

infra::Expected<uint64_t, error::Error> get_zlib_decompressed_buffer(std::span<const uint8_t> stored,
                                                                     std::span<uint8_t> dest) {
  libdeflate_decompressor* d = thread_decompressor();
  if (!d) return infra::unexpected(uncompress("Memory Allocation Failed"));
  size_t in_used = 0, out_len = 0;
  const libdeflate_result rc =
      libdeflate_zlib_decompress_ex(d, stored.data(), stored.size(), dest.data(), dest.size(), &in_used, &out_len);
  switch (rc) {
    case LIBDEFLATE_SUCCESS:
      if (out_len < dest.size()) return infra::unexpected(uncompress(kEndOfData));
      return static_cast<uint64_t>(out_len);
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return count_surplus(stored, dest);
    default:
      return infra::unexpected(uncompress(kCorrupt));
  }
}

infra::Expected<infra::Unit, error::Error> decompress_inner(std::span<const uint8_t> stored,
                                                            std::string_view compression, std::span<uint8_t> dest) {
  uint64_t decoded = 0;
  if (compression == "ZStd") {
    ZSTD_DCtx* z = thread_zstd();
    if (!z) return infra::unexpected(uncompress("Memory Allocation Failed"));
    const size_t n = ZSTD_decompressDCtx(z, dest.data(), dest.size(), stored.data(), stored.size());
    if (ZSTD_isError(n)) return infra::unexpected(uncompress(ZSTD_getErrorName(n)));
    decoded = n;
  } else if (compression == "ZLib") {
    auto n = get_zlib_decompressed_buffer(stored, dest);
    if (!n) return infra::unexpected(std::move(n).error());
    decoded = *n;
  } else if (compression == "None") {
    // Only an exact length is copied: longer data would not fit, shorter data is not the block.
    decoded = stored.size();
    if (decoded == dest.size() && decoded != 0) std::memcpy(dest.data(), stored.data(), stored.size());
  } else {
    return infra::unexpected(uncompress("unknown compression algorithm: " + std::string(compression)));
  }
  if (decoded != dest.size()) {
    const std::string msg = "UnCompressed Size: " + std::to_string(decoded) +
                            " doesn't match expected uncompressed size: " + std::to_string(dest.size());
    VLOG_ERROR(kTarget).field("err_msg", msg);
    return infra::unexpected(uncompress(msg));
  }
  return infra::Unit{};
}

}  // namespace syncer::blockio
