// Containers in the listing: a container comes as one listed item per page, each with the
// components and attributes of that page. The pages are gathered per container path and the
// whole container is emitted once, on its last page, with its first error if it had one.
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/context/context.h"
#include "syncer/rst/pathkey.h"
#include "syncer/rst/pipeline/listobjbmap/listobjbmap.h"
#include "syncer/rst/restore_process.h"
#include "syncer/stats.h"

namespace syncer::rst::pipeline::listobjbmap {

namespace {

constexpr const char* kTarget = "syncer::rst::pipeline::listobjbmap";
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using Kind = observe::SyncerStat::Kind;
using pipedefs::ContainerState;
using pipedefs::RestoreErrorType;
using pipedefs::RestorePipeError;

// The error of a failed container page.
Error container_error(const rs::ListResponseItem& item) {
  if (!item.error) return Error(ErrorKind(Tag::QuennarResponseError, "Unknown fetch quennar error on container"));
  if (item.error->is_path_not_found()) return Error(ErrorKind(Tag::NoSuchPath).path(item.path));
  return Error(ErrorKind(Tag::QuennarResponseError, item.error->msg));
}

// The last component of a path; none for the root, the empty path and a path ending in "..".
std::optional<std::string> file_name(std::string_view path) {
  const std::string n = pathkey::normalize(path);
  const auto at = n.rfind('/');
  std::string name = at == std::string::npos ? n : n.substr(at + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// ---------------------------------------------------------------- checks

infra::Status<Error> ListObjValidations::new_container(std::string path) { return new_path(std::move(path)); }

infra::Status<Error> ListObjValidations::validate_component(const rs::ListComponentItem& item) {
  auto it = components_.find(item.id);
  if (it == components_.end()) it = components_.emplace(item.id, ComponentCheck{item.id, item.stat.size, std::nullopt, 0, false}).first;
  ComponentCheck& c = it->second;
  if (item.chunks) {
    for (const auto& chunk : *item.chunks) {
      if (c.offset_mismatch) {
        c.end_offset += chunk.size;
      } else if (c.next_offset) {
        const uint64_t expected = *c.next_offset;
        c.end_offset += chunk.size;
        if (chunk.offset != expected) {
          c.offset_mismatch = true;
          VLOG_ERROR(kTarget)
              .message("Component chunk offset mismatch (unordered chunks)")
              .field("component", c.name)
              .field("expected", expected)
              .field("actual", chunk.offset);
        }
        c.next_offset = c.end_offset;
      } else {
        c.end_offset = chunk.offset + chunk.size;
        c.next_offset = c.end_offset;
      }
    }
  }
  if (item.last && c.end_offset != c.expected_size) {
    VLOG_ERROR(kTarget)
        .message("Component size mismatch (chunks don't match stat.size)")
        .field("component", c.name)
        .field("expected", c.expected_size)
        .field("actual", c.end_offset);
  }
  return infra::Unit{};
}

// ---------------------------------------------------------------- the listing's container steps

bool ListObjBMap::should_skip_container(const rs::ListResponseItem& item,
                                        const std::optional<std::set<std::string>>& names) const {
  if (names) {
    const auto name = file_name(item.path);
    if (!name || names->empty() || !names->contains(*name)) {
      VLOG_DEBUG(kTarget)
          .message("container not in include set, skipping")
          .field("op", "process")
          .field("status", "filtered_out")
          .field("path", item.path);
      return true;
    }
  }
  if (old_checkpoint_ && old_checkpoint_->is_container_checkpoint() && old_checkpoint_->is_container_done(item.path)) {
    VLOG_DEBUG(kTarget)
        .message("Container already restored in previous attempt, skipping")
        .field("op", "process")
        .field("status", "skip_done_container")
        .field("path", item.path)
        .field("last", item.last);
    return true;
  }
  return false;
}

boost::asio::awaitable<bool> ListObjBMap::process_container_item(const rs::ListResponseItem& item,
                                                                 const std::string& cookie,
                                                                 const std::string& listed_path, uint64_t& generation) {
  if (should_skip_container(item, required_containers_)) co_return false;
  auto handled = handle_container_item(item, cookie, listed_path, generation);
  co_await std::move(handled);
  if (!item.last || !required_containers_) co_return false;
  if (auto name = file_name(item.path)) required_containers_->erase(*name);
  if (!required_containers_->empty()) co_return false;
  VLOG_INFO(kTarget).message("stopping listing").field("op", "process").field("status", "all_required_containers_received");
  containers_complete_ = true;
  co_return true;
}

void ListObjBMap::check_components(const std::string& path, const rs::ListResponseItem& item, ContainerState& state) {
  if (!item.components) return;
  for (const auto& c : *item.components) {
    if (c.error) {
      VLOG_ERROR(kTarget)
          .message("Component has error (will be stored in ComponentData.error)")
          .field("op", "handle_container_item")
          .field("status", "component_error")
          .field("container", path)
          .field("component", c.id)
          .field("error_code", c.error->code)
          .field("error_msg", c.error->msg);
    }
    if (auto v = container_checks_.validate_component(c); !v) {
      VLOG_ERROR(kTarget)
          .message("component validation error=" + v.error().debug())
          .field("op", "handle_container_item")
          .field("container", path)
          .field("component", c.id);
    }
    state.add_component(c);
  }
}

boost::asio::awaitable<void> ListObjBMap::handle_container_item(const rs::ListResponseItem& item,
                                                                const std::string& cookie,
                                                                const std::string& listed_path, uint64_t& generation) {
  const std::string path = item.path;
  VLOG_INFO(kTarget)
      .message("Processing container")
      .field("op", "handle_container_item")
      .field("path", path)
      .field("component_count", static_cast<uint64_t>(item.components ? item.components->size() : 0))
      .field("last", item.last);

  if (auto v = container_checks_.new_container(path); !v) {
    VLOG_ERROR(kTarget).message("container validation error=" + v.error().debug()).field("op", "handle_container_item");
    container_checks_ = ListObjValidations{};
    auto again = container_checks_.new_container(path);
    (void)again;
  }

  auto state_of = [&]() -> ContainerState& {
    auto it = containers_.find(path);
    if (it == containers_.end()) it = containers_.emplace(path, ContainerState::new_(item)).first;
    return it->second;
  };

  bool page_stored = false;
  if (!item.success) {
    Error e = container_error(item);
    ContainerState& state = state_of();
    state.store_page_cookie(cookie, listed_path);
    page_stored = true;
    if (!state.error) {
      state.set_error(e);
      VLOG_ERROR(kTarget)
          .message("Container error saved - will be returned via NextComponent on last=true")
          .field("op", "handle_container_item")
          .field("status", "container_error")
          .field("path", path)
          .field("last", item.last)
          .field("error", e);
    }
    if (!item.last) {
      VLOG_DEBUG(kTarget)
          .message("Container has error but not last page - continuing listing")
          .field("op", "handle_container_item")
          .field("path", path);
      co_return;
    }
  } else if (!item.last) {
    ContainerState& state = state_of();
    state.store_page_cookie(cookie, listed_path);
    state.accumulate_attrs(item.attrs);
    if (!item.components) {
      VLOG_DEBUG(kTarget)
          .message("No components on this page (more pages coming, last=false)")
          .field("op", "handle_container_item")
          .field("path", path);
      co_return;
    }
    check_components(path, item, state);
    VLOG_INFO(kTarget)
        .message("Accumulated components (more pages coming, last=false)")
        .field("op", "handle_container_item")
        .field("path", path)
        .field("page_component_count", static_cast<uint64_t>(item.components->size()))
        .field("accumulated_count", static_cast<uint64_t>(state.components.size()));
    co_return;
  }

  // The last page, successful or failed.
  ContainerState state = [&] {
    auto node = containers_.extract(path);
    return node.empty() ? ContainerState::new_(item) : std::move(node.mapped());
  }();
  // A failed last page has stored its cookie already: once is enough.
  if (!page_stored) state.store_page_cookie(cookie, listed_path);
  check_components(path, item, state);
  container_checks_ = ListObjValidations{};
  state.accumulate_attrs(item.attrs);
  if (!state.components.empty()) {
    VLOG_INFO(kTarget)
        .message("Creating container with all components (final page)")
        .field("op", "handle_container_item")
        .field("path", path)
        .field("total_components", static_cast<uint64_t>(state.components.size()));
  } else {
    VLOG_INFO(kTarget)
        .message("Creating empty container (no components)")
        .field("op", "handle_container_item")
        .field("path", path);
  }
  auto emit = create_and_emit_container(std::move(state), listed_path, generation);
  co_await std::move(emit);
}

boost::asio::awaitable<void> ListObjBMap::create_and_emit_container(ContainerState container, std::string restore_path,
                                                                    uint64_t& generation) {
  const std::string path = container.path;
  const bool has_error = container.error.has_value();
  const auto page_infos = container.page_infos.value_or(std::vector<pipedefs::CkptPageInfo>{});

  pipedefs::ObjectInfo info;
  info.path = path;
  info.parent_path = restore_path;
  info.stat = container.stat;
  info.error = container.error;
  info.ordered = params_.ordered_restore;

  if (params_.checkpoint_mode == CheckpointMode::ContainerLevel) {
    for (const auto& p : page_infos) {
      router_->checkpoint().new_container(restore_ckpt::CheckpointCookie{restore_path, p.leading_path, p.cookie}, path);
      info.add_ckpt_page_info(p.cookie, p.leading_path);
    }
  }

  auto reserve = reserve_file_permit(container.stat);
  auto permit = co_await std::move(reserve);

  auto components = container.component_list();
  const auto component_count = static_cast<uint64_t>(components.size());
  if (has_error) {
    VLOG_INFO(kTarget)
        .message("Creating errored container - consumer will get error via NextComponent")
        .field("op", "create_and_emit_container")
        .field("path", path)
        .field("component_count", component_count)
        .field("has_error", has_error);
  } else {
    VLOG_INFO(kTarget)
        .message("Creating container with components iterator")
        .field("op", "create_and_emit_container")
        .field("path", path)
        .field("component_count", component_count);
  }

  auto registering = router_->process_new_obj(std::move(info), std::string(), std::string(), std::move(components),
                                              std::move(permit));
  auto folder = co_await std::move(registering);
  if (!folder) {
    VLOG_ERROR(kTarget)
        .message("path=" + infra::debugfmt::quoted(path) + ", error=" + folder.error().debug())
        .field("op", "create_and_emit_container")
        .field("status", "failed:process_new_obj");
    auto routed = route_path_error(path, std::move(folder).error());
    co_await std::move(routed);
    co_return;
  }
  ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_container_in, 1));
  if (current_folder_ && !pathkey::equal(*current_folder_, *folder)) {
    auto done = router_->process_done_listing(*current_folder_);
    co_await std::move(done);
  }
  current_folder_ = *folder;

  if (has_error) {
    VLOG_DEBUG(kTarget).message("Skipping component chunks - container has error").field("path", path);
    VLOG_DEBUG(kTarget).message("Container has error - propagating to block and attr channels").field("path", path);
    auto routed = route_path_error(path, *container.error);
    co_await std::move(routed);
  } else {
    auto sending = send_component_chunks_to_pipeline(container, generation);
    co_await std::move(sending);
    auto attrs = process_attrs(path, std::move(container.attrs));
    co_await std::move(attrs);
    auto last = handle_last_for_object(path, std::string(), std::string(), false);
    co_await std::move(last);
  }
  VLOG_INFO(kTarget)
      .message("Container emitted to pipeline")
      .field("op", "create_and_emit_container")
      .field("path", path)
      .field("has_error", has_error);
}

boost::asio::awaitable<void> ListObjBMap::send_component_chunks_to_pipeline(const ContainerState& container,
                                                                            uint64_t& generation) {
  const std::string path = container.path;
  const auto components = container.component_list();
  VLOG_INFO(kTarget)
      .message("Sending component chunks to pipeline")
      .field("op", "send_component_chunks_to_pipeline")
      .field("container", path)
      .field("component_count", static_cast<uint64_t>(components.size()));
  ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_component_in, components.size()));

  for (const auto& c : components) {
    if (c.error) {
      auto recorded = router_->add_component_error(path, c.name, *c.error);
      co_await std::move(recorded);
      continue;
    }
    if (!c.chunks) continue;
    for (const auto& chunk : *c.chunks) {
      VLOG_DEBUG(kTarget)
          .message("Sending component chunk")
          .field("op", "send_component_chunks_to_pipeline")
          .field("container", path)
          .field("component", c.name)
          .field("offset", chunk.offset)
          .field("size", chunk.size);
      ctx_->update_stat(observe::SyncerStat::simple(Kind::stage_listing_chunk_in, 1));
      pipedefs::ObjectBMap rec{path, pipedefs::DataChunk{rs::ComponentChunkInfo{path, c.name, chunk}}, ++generation};
      auto send = bmap_tx_.send(std::move(rec));
      auto sent = co_await std::move(send);
      if (!sent) {
        VLOG_ERROR(kTarget)
            .field("op", "send_component_chunks_to_pipeline")
            .field("status", "failed:send_to_next_stage")
            .field("action", "aborting restore")
            .field("container", path)
            .field("component", c.name)
            .field("offset", chunk.offset);
        auto routed = route_restore_error(Error::channel_send("Unable to write to ObjectBMap channel"));
        co_await std::move(routed);
        co_return;
      }
    }
  }
  VLOG_INFO(kTarget)
      .message("All component chunks and attrs sent to pipeline")
      .field("op", "send_component_chunks_to_pipeline")
      .field("container", path);
}

}  // namespace syncer::rst::pipeline::listobjbmap
