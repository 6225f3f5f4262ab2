#pragma once
// What the download and decompression stages share: the hand-off of one block's error to the
// router at the block's own reach, and the few facts they read off a chunk.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qnspec/restore_spec.h"
#include "syncer/error.h"

namespace syncer::rst::restore_process {
class RestoreProcess;
}

namespace syncer::rst::pipeline::pipeline_lib {

// Logs the block's error and routes it: a file chunk's at its path, a component chunk's at
// its component. An attribute chunk never travels these stages; one that does is logged and
// ends the restore (100001) rather than the process.
boost::asio::awaitable<void> propagate_error(std::shared_ptr<restore_process::RestoreProcess> router, std::string path,
                                             error::Error e, qnspec::restore_spec::DataChunk chunk);

// Offset and size of a file or component chunk; 0 and 0 for an attribute chunk.
uint64_t chunk_offset(const qnspec::restore_spec::DataChunk& c);
uint64_t chunk_size(const qnspec::restore_spec::DataChunk& c);
bool is_file_chunk(const qnspec::restore_spec::DataChunk& c);
bool is_component_chunk(const qnspec::restore_spec::DataChunk& c);
bool is_attr_chunk(const qnspec::restore_spec::DataChunk& c);

}  // namespace syncer::rst::pipeline::pipeline_lib
