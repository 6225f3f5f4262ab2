#include "syncer/bkp/batch/pathinfo.h"

#include "infra/logger.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/pipeline.h"

namespace syncer::bkp::batch::pathinfo {

namespace {
constexpr const char* kTarget = "syncer::bkp::batch::pathinfo";
}

bool answer_error(FileOpKind& op, const error::Error& e) {
  return std::visit(
      [&](auto& k) {
        if constexpr (requires { k.reply; }) {
          pipe::pipeline::Pipeline::propogate_error(std::move(k.reply), e);
          return true;
        } else {
          return false;
        }
      },
      op);
}

PathInfo::PathInfo(file::FilePtr f, FileOpKind op) : op_kind(std::move(op)), file(std::move(f)) {}

PathInfo PathInfo::new_commit(file::FilePtr file, FileOpKind op, std::string cookie, FileStat stat) {
  PathInfo p(std::move(file), std::move(op));
  p.cookie = std::move(cookie);
  p.stat = std::move(stat);
  return p;
}

PathInfo PathInfo::new_blob(file::FilePtr file, FileOpKind op, FileStat stat) {
  PathInfo p(std::move(file), std::move(op));
  p.stat = std::move(stat);
  return p;
}

void PathInfo::add_component(ComponentInfo c) {
  byte_count += c.size;
  auto id = c.component_id;
  if (auto old = components.find(id); old != components.end()) {
    byte_count -= std::min(byte_count, old->second.size);
    components.erase(old);
    VLOG_ERROR(kTarget).message("component already present").field("op", "add_component").field("component_id", id);
  }
  components.emplace(std::move(id), std::move(c));
}

void PathInfo::set_error(const error::Error& e) {
  for (auto& [id, c] : components) {
    if (c.reply) pipe::pipeline::Pipeline::propogate_error(std::move(*c.reply), e);
  }
  components.clear();
  std::optional<FileOpKind> op = std::exchange(op_kind, std::nullopt);
  if (op && answer_error(*op, e)) return;
  if (file) file->set_error(e);
}

}  // namespace syncer::bkp::batch::pathinfo
