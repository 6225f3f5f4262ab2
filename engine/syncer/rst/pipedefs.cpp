#include "syncer/rst/pipedefs.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/rst/pathkey.h"

namespace syncer::rst::pipedefs {

namespace {
constexpr const char* kTarget = "syncer::rst::pipedefs";
using infra::debugfmt::quoted;
using qnspec::restore_spec::ListAttrsResponse;

template <class T>
void append_copies(std::optional<std::vector<T>>& into, const std::vector<T>& from) {
  if (!into) into.emplace();
  into->insert(into->end(), from.begin(), from.end());
}

std::size_t mix(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }
}  // namespace

MemReservation::MemReservation(infra::mem::Allocator alloc, std::uint64_t bytes)
    : alloc_(std::move(alloc)), bytes_(bytes) {}

MemReservation::MemReservation(MemReservation&& o) noexcept
    : alloc_(std::move(o.alloc_)), bytes_(std::exchange(o.bytes_, 0)) {}

MemReservation& MemReservation::operator=(MemReservation&& o) noexcept {
  if (this != &o) {
    release(kReleaseDroppedBlock);
    alloc_ = std::move(o.alloc_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

MemReservation::~MemReservation() { release(kReleaseDroppedBlock); }

void MemReservation::release(std::string_view label) {
  const auto n = std::exchange(bytes_, 0);
  if (n == 0 || !alloc_) return;
  alloc_->release(n);
  VLOG_DEBUG("syncer::blockio").message("Released bytes in allocator").field("op", "release_mem").field("released", n).field("label", label);
}

MemReservation MemReservation::split(std::uint64_t n) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  if (!alloc_) return MemReservation{};
  return MemReservation(*alloc_, n);
}

// ---- ObjectInfo

ObjectInfo::ObjectInfo() : pages_(std::make_unique<Pages>()) {}
ObjectInfo::ObjectInfo(ObjectInfo&&) noexcept = default;
ObjectInfo& ObjectInfo::operator=(ObjectInfo&&) noexcept = default;
ObjectInfo::~ObjectInfo() = default;

void ObjectInfo::add_ckpt_page_info(std::string cookie, std::string leading_path) const {
  std::lock_guard lk(pages_->mu);
  pages_->v.push_back(CkptPageInfo{std::move(cookie), std::move(leading_path)});
}

std::vector<CkptPageInfo> ObjectInfo::get_ckpt_page_info() const {
  std::lock_guard lk(pages_->mu);
  return pages_->v;
}

// ---- blocks and units

std::string ObjectBlock::debug() const {
  std::string out = "ObjectBlock { path: ";
  out += quoted(path);
  out += ", chunk_info: " + chunk_info.debug();
  out += ", block_info: " + block_info.debug();
  out += ", generation_id: " + std::to_string(generation_id) + " }";
  return out;
}

std::uint64_t BlockMeta::get_data_size() const {
  const std::string& type = download_info.download_type;
  if (defs::qn::is_special_block(type) || blocks.empty()) return 0;
  if (type == "Block") return blocks.front().block_info.block_size;
  if (type != "Bag") return 0;
  std::unordered_set<std::string_view> seen;
  std::uint64_t sum = 0;
  for (const auto& b : blocks) {
    if (seen.insert(b.block_info.block_id).second) sum += b.block_info.block_size;
  }
  return sum;
}

std::string BlockMeta::debug() const {
  std::string out = "BlockMeta { download_info: " + download_info.debug() + ", blocks: [";
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (k) out += ", ";
    out += blocks[k].debug();
  }
  out += "] }";
  return out;
}

SharedBytes SharedBytes::of(std::shared_ptr<const std::vector<std::uint8_t>> owner) {
  SharedBytes s;
  if (!owner) return s;
  s.data_ = owner->data();
  s.len_ = owner->size();
  s.owner_ = std::move(owner);
  return s;
}

SharedBytes SharedBytes::hold(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len) {
  SharedBytes s;
  s.owner_ = std::move(owner);
  s.data_ = data;
  s.len_ = len;
  return s;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
  SharedBytes s;
  s.owner_ = owner_;
  s.data_ = data_ + offset;
  s.len_ = len;
  return s;
}

// ---- errors

bool RestoreErrorType::operator==(const RestoreErrorType& o) const {
  if (level.index() != o.level.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(o.level);
        if constexpr (std::is_same_v<T, RestoreLevel>) {
          return true;
        } else if constexpr (std::is_same_v<T, ComponentLevel>) {
          return a.component_name == b.component_name && pathkey::equal(a.container_path, b.container_path);
        } else {
          return pathkey::equal(a.path, b.path);
        }
      },
      level);
}

std::size_t RestoreErrorType::hash() const {
  const std::size_t seed = level.index();
  return std::visit(
      [&](const auto& a) -> std::size_t {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, RestoreLevel>) {
          return seed;
        } else if constexpr (std::is_same_v<T, ComponentLevel>) {
          return mix(mix(seed, pathkey::hash(a.container_path)), std::hash<std::string>{}(a.component_name));
        } else {
          return mix(seed, pathkey::hash(a.path));
        }
      },
      level);
}

std::string RestoreErrorType::debug() const {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, RestoreLevel>) return "RestoreLevel";
        else if constexpr (std::is_same_v<T, AttributeLevel>) return "AttributeLevel(" + quoted(a.path) + ")";
        else if constexpr (std::is_same_v<T, PathLevel>) return "PathLevel(" + quoted(a.path) + ")";
        else return "ComponentLevel(" + quoted(a.container_path) + ", " + quoted(a.component_name) + ")";
      },
      level);
}

RestorePipeError RestorePipeError::error_to_restore_pipe_error(error::Error e) {
  using Tag = error::ErrorKind::Tag;
  switch (e.tag()) {
    case Tag::QuennarResponsePathError:
    case Tag::PathFailure:
    case Tag::ForceFlush:
    case Tag::RetryLimitExceeded:
    case Tag::BlockMissing: {
      std::string path = e.kind().path_value();
      return RestorePipeError{std::move(e), RestoreErrorType{PathLevel{std::move(path)}}};
    }
    default: return RestorePipeError{std::move(e), RestoreErrorType{RestoreLevel{}}};
  }
}

std::string RestorePipeError::debug() const {
  return "RestorePipeError { error: " + error.debug() + ", error_type: " + error_type.debug() + " }";
}

// ---- containers

ContainerState ContainerState::new_(const qnspec::restore_spec::ListResponseItem& item) {
  ContainerState s;
  s.path = item.path;
  s.stat = static_cast<const qnspec::obj::QnObjectStat&>(item.stat);
  return s;
}

void ContainerState::store_page_cookie(std::string cookie, std::string leading_path) {
  if (!page_infos) page_infos.emplace();
  page_infos->push_back(CkptPageInfo{std::move(cookie), std::move(leading_path)});
}

void ContainerState::accumulate_attrs(const std::optional<std::vector<ListAttrsResponse>>& page_attrs) {
  if (!page_attrs || page_attrs->empty()) return;
  append_copies(attrs, *page_attrs);
}

void ContainerState::set_error(error::Error e) {
  error = std::move(e);
  components.clear();
  attrs.reset();
  VLOG_DEBUG(kTarget)
      .message("Container error set, accumulated data cleared")
      .field("op", "ContainerState::set_error")
      .field("path", path);
}

void ContainerState::add_component(const qnspec::restore_spec::ListComponentItem& item) {
  const std::string& id = item.id;
  if (error) {
    VLOG_DEBUG(kTarget)
        .message("Ignoring component - container has error")
        .field("op", "add_component")
        .field("container", path)
        .field("component", id);
    return;
  }
  auto component_error = [&] {
    return error::Error(error::ErrorKind(error::ErrorKind::Tag::QuennarResponseError, item.error->msg));
  };
  auto log_attr_errors = [&](std::string_view message) {
    if (!item.attrs) return;
    for (const auto& a : *item.attrs) {
      if (!a.error) continue;
      VLOG_DEBUG(kTarget)
          .message(message)
          .field("op", "add_component")
          .field("container", path)
          .field("component", id)
          .field("attr_id", a.attr_id)
          .field("error", *a.error);
    }
  };

  auto it = components.find(id);
  if (it == components.end()) {
    restore_object::ComponentData c;
    c.name = id;
    c.stat = item.stat;
    if (item.error) {
      c.error = component_error();
      VLOG_DEBUG(kTarget)
          .message("Component has error - chunks and attrs discarded")
          .field("op", "add_component")
          .field("container", path)
          .field("component", id);
    } else {
      c.chunks = item.chunks;
      c.attrs = item.attrs;
      log_attr_errors("Attr has error - will be returned to consumer");
    }
    components.emplace(id, std::move(c));
    return;
  }

  restore_object::ComponentData& known = it->second;
  if (item.error) {
    known.error = component_error();
    known.chunks.reset();
    known.attrs.reset();
    VLOG_DEBUG(kTarget)
        .message("Component error set on existing - chunks and attrs discarded")
        .field("op", "add_component")
        .field("container", path)
        .field("component", id);
    return;
  }
  if (known.error) {
    VLOG_DEBUG(kTarget)
        .message("Ignoring data for already-errored component")
        .field("op", "add_component")
        .field("container", path)
        .field("component", id);
    return;
  }
  const std::size_t new_attrs = item.attrs ? item.attrs->size() : 0;
  const std::size_t new_chunks = item.chunks ? item.chunks->size() : 0;
  if (item.chunks) append_copies(known.chunks, *item.chunks);
  if (item.attrs) append_copies(known.attrs, *item.attrs);
  log_attr_errors("Attr has error during accumulation - will be returned to consumer");
  VLOG_DEBUG(kTarget)
      .message("Component received again - accumulated data")
      .field("container", path)
      .field("component", id)
      .field("accumulated_attrs", new_attrs)
      .field("accumulated_chunks", new_chunks)
      .field("total_attr_count", known.attrs ? known.attrs->size() : 0)
      .field("total_chunk_count", known.chunk_count());
}

}  // namespace syncer::rst::pipedefs
