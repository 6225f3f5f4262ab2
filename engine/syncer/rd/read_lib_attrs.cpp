// GCC 12 sees a block result moved through a failed send as maybe-uninitialized inside its variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "syncer/rd/read_lib_attrs.h"

namespace syncer::rd::read_lib {

boost::asio::awaitable<infra::Expected<qnspec::obj::QnObject, error::Error>> download_and_decompress_attrs(
    std::shared_ptr<context::Context>, qnspec::obj::QnObject, uint64_t) {
  co_return infra::unexpected(error::Error::unknown("download_and_decompress_attrs is not available yet"));
}

boost::asio::awaitable<void> download_and_decompress_large_attrs(std::shared_ptr<context::Context>,
                                                                 std::vector<rst::restore_lib::FileChunkInfo>,
                                                                 BlockSender tx, uint64_t) {
  co_await tx.send(infra::unexpected(error::Error::unknown("download_and_decompress_large_attrs is not available yet")));
}

}  // namespace syncer::rd::read_lib
