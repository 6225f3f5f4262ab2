#pragma once
// Where the blocks of one batch lie: one download-information call per pass, the blocks
// of one download grouped into one unit, retryable block errors asked for again in later
// passes. Every caller spawns the fetch as a task of its own and reads its result queue
// until it closes: the fetch holds the queue's only sender and drops it when it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/restore_spec.h"
#include "qnspec/sync_config.h"
#include "syncer/error.h"
#include "syncer/rst/pipedefs.h"
#include "syncer/rst/restore_lib/file_chunk_info.h"

namespace syncer::context {
class Context;
}

namespace syncer::rst::restore_lib {

// One download unit, or one failed block, unit or call.
using BmetaResult = infra::Expected<pipedefs::BlockMeta, error::Error>;
using BmetaSender = infra::sync::mpsc::Sender<BmetaResult>;
using BmetaReceiver = infra::sync::mpsc::Receiver<BmetaResult>;

// The retry policy a block error carries in its data ("initInterval", "maxInterval",
// "jitter", "exponent", "duration" as unsigned 32-bit decimal texts, a leading "+"
// allowed); none, with an ERROR line, when the map is absent or a value is missing or
// does not parse.
std::optional<qnspec::cset::RetryInfo> get_qn_retry_config(const qnspec::restore_spec::ErrorInfo& e);

// Sends one result, waiting for room. A consumer that has gone loses the result with an
// ERROR line; the caller goes on.
boost::asio::awaitable<void> propagate_bmeta_result(BmetaSender tx, BmetaResult item);

// Resolves `chunks` (in their order) into units and errors on `tx`. Within a pass the
// errors of single blocks come first, then the units. With `stop_on_first_error` the call
// ends after its first error. A failed service call ends the call with that one error.
// `map_id` only tags the log lines.
boost::asio::awaitable<void> fetch_download_info(uint64_t map_id, std::shared_ptr<context::Context> ctx, BmetaSender tx,
                                                 std::vector<FileChunkInfo> chunks, bool stop_on_first_error);

}  // namespace syncer::rst::restore_lib
