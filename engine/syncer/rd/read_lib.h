#pragma once
// Block-stored change-set attributes: a read page may list an attribute with download
// information instead of its value. The fetch checks every record of the page, downloads
// the block-stored values in parallel and puts each into its own record.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/cset.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::rd::read_lib {

// One downloaded attribute.
struct FetchedCsetAttr {
  std::string name;
  std::vector<uint8_t> value;
};

// The body of one download: fetches the block the record's download information names and
// decodes it with the record's compression into at most `size` bytes. The record always
// has download information, a size and a supported compression. Must stop at its next wait
// when its task is aborted.
using LargeCsetAttrTask = std::function<boost::asio::awaitable<infra::Expected<FetchedCsetAttr, error::Error>>(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrData attr, uint64_t fetch_map_id)>;

// The block download's task body: downloads the block the record's download information
// names and decodes it on the CPU pool to exactly `size` bytes (100027 otherwise); 100029
// for a record without its compression algo or size.
boost::asio::awaitable<infra::Expected<FetchedCsetAttr, error::Error>> download_and_decompress_large_cset_attr(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrData attr, uint64_t fetch_map_id);

// Downloads running at once for one fetch.
inline constexpr size_t kMaxLargeAttrDownloads = 8;

// Checks the records in page order (the first failing record ends the fetch before any
// download starts), downloads the block-stored values with `task`, at most
// kMaxLargeAttrDownloads at once, and fills each into the record it came from. The first
// failed download ends the fetch with its error and aborts the others. A page without
// block-stored values comes back unchanged.
boost::asio::awaitable<infra::Expected<qnspec::cset::GetCsetAttrRsp, error::Error>> fetch_large_cset_attrs(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrRsp page, LargeCsetAttrTask task);

// The same with the process's task: download_and_decompress_large_cset_attr unless a test
// replaced it.
boost::asio::awaitable<infra::Expected<qnspec::cset::GetCsetAttrRsp, error::Error>> fetch_large_cset_attrs(
    std::shared_ptr<context::Context> ctx, qnspec::cset::GetCsetAttrRsp page);

// Replaces the process's task (tests); an empty function puts the block download back.
void set_large_cset_attr_task(LargeCsetAttrTask task);

}  // namespace syncer::rd::read_lib
