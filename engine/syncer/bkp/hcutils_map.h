#pragma once
// Rebuilding hash caches from the server listing: the whole backup set (map download, also
// feeding the service's state-map rebuild), the state map alone, and one file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hc/hc.h"
#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "infra/sync/semaphore.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/error.h"
#include "syncer/rst/restore_lib/fetch_objects.h"

namespace syncer::bkp::hcutils {

using Status = infra::Expected<infra::Unit, error::Error>;
using SmapMsg = infra::Expected<MapResponseItem, error::Error>;
using SmapSender = infra::sync::mpsc::Sender<SmapMsg>;
using ListedMsg = syncer::rst::restore_lib::ListedMsg;

inline constexpr size_t kSmapQueue = 32000;
inline constexpr size_t kListerQueue = 32000;
inline constexpr size_t kBlockFlush = 100;
inline constexpr size_t kBlobFlush = 100;

// The task that fills the lister queue; production passes fetch_objects.
using Lister = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<context::Context>, syncer::rst::restore_lib::FetchObjectsArgs,
    infra::sync::mpsc::Sender<ListedMsg>, std::shared_ptr<infra::sync::Semaphore>)>;
Lister default_lister();

// How far a listed item travels: recorded in the checkpoint, and forwarded when a sender is there.
struct ItemSenderInfo {
  std::shared_ptr<map_ckpt::MapCheckpoint> ckpt;
  std::optional<SmapSender> tx;
};

void update_new_items_ckpt(const std::optional<ItemSenderInfo>& info, const qnspec::restore_spec::ListResponseItem& item,
                           std::string cookie);
std::shared_ptr<map_ckpt::MapCheckpoint> get_checkpoint_from_sender(const std::optional<ItemSenderInfo>& info);

boost::asio::awaitable<Status> send_item_over_objchannel(qnspec::restore_spec::ListResponseItem item,
                                                         std::string cookie, const std::optional<ItemSenderInfo>& info);

boost::asio::awaitable<Status> handle_response_items(infra::sync::mpsc::Receiver<ListedMsg> rx, hc::SharedManager hcm,
                                                     std::optional<ItemSenderInfo> info,
                                                     std::shared_ptr<context::Context> ctx);

boost::asio::awaitable<Status> download_hc(std::shared_ptr<context::Context> ctx, hc::SharedManager hcm,
                                           std::shared_ptr<map_ckpt::MapCheckpoint> ckpt,
                                           std::optional<SmapSender> tx,
                                           std::optional<std::vector<std::string>> include_attrs,
                                           std::string start_cookie, Lister lister = default_lister());

boost::asio::awaitable<Status> download_smap(std::shared_ptr<context::Context> ctx,
                                             std::shared_ptr<map_ckpt::MapCheckpoint> ckpt, SmapSender tx,
                                             std::optional<std::vector<std::string>> include_attrs,
                                             std::string cookie, Lister lister = default_lister());

// The session steps the init-map task ends with.
struct InitMapSession {
  std::function<infra::Expected<infra::Unit, error::Error>(hc::SharedManager)> set_hc_manager;
  std::function<boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>>(std::string)> update_resync;
};

struct InitMapArgs {
  std::shared_ptr<context::Context> ctx;
  InitMapSession session;
  hc::SharedManager hcm;
  std::shared_ptr<map_ckpt::MapCheckpoint> ckpt;
  SmapSender tx;
  bool hc_download_needed = false;
  bool smap_download_needed = false;
  std::string cookie;
  uint64_t generation_id = 0;
  std::vector<std::string> include_attrs;  // empty: none
  Lister lister = default_lister();
};
// The init-map task: listing, checkpoint end, generation raise, hand-over, resync note. A
// failure goes to the smap channel as its last entry.
boost::asio::awaitable<void> init_map_inner(InitMapArgs args);

// The per-file database name: lower-case hex SHA-256 of the path bytes, then ".db".
boost::asio::awaitable<std::string> get_hcache_file_name(std::shared_ptr<context::Context> ctx, std::string path);
boost::asio::awaitable<Status> rebuild_hcache_for_file(std::shared_ptr<context::Context> ctx, hc::SharedManager hcm,
                                                       std::string path, Lister lister = default_lister());

}  // namespace syncer::bkp::hcutils
