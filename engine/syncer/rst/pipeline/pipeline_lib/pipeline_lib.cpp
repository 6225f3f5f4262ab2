#include "syncer/rst/pipeline/pipeline_lib/pipeline_lib.h"

#include <utility>
#include <variant>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/rst/restore_process.h"

namespace syncer::rst::pipeline::pipeline_lib {

namespace {
constexpr const char* kTarget = "syncer::rst::pipeline::pipeline_lib";
namespace rs = qnspec::restore_spec;
using error::Error;
using infra::debugfmt::quoted;
}  // namespace

uint64_t chunk_offset(const rs::DataChunk& c) {
  if (auto* f = std::get_if<rs::FileChunk>(&c.kind)) return f->offset;
  if (auto* k = std::get_if<rs::ComponentChunkInfo>(&c.kind)) return k->chunk.offset;
  return 0;
}

uint64_t chunk_size(const rs::DataChunk& c) {
  if (auto* f = std::get_if<rs::FileChunk>(&c.kind)) return f->size;
  if (auto* k = std::get_if<rs::ComponentChunkInfo>(&c.kind)) return k->chunk.size;
  return 0;
}

bool is_file_chunk(const rs::DataChunk& c) { return std::holds_alternative<rs::FileChunk>(c.kind); }
bool is_component_chunk(const rs::DataChunk& c) { return std::holds_alternative<rs::ComponentChunkInfo>(c.kind); }
bool is_attr_chunk(const rs::DataChunk& c) { return std::holds_alternative<rs::AttrChunk>(c.kind); }

boost::asio::awaitable<void> propagate_error(std::shared_ptr<restore_process::RestoreProcess> router, std::string path,
                                             Error e, rs::DataChunk chunk) {
  pipedefs::RestorePipeError pe{e, {pipedefs::RestoreLevel{}}};
  if (auto* f = std::get_if<rs::FileChunk>(&chunk.kind)) {
    VLOG_ERROR(kTarget)
        .message("Setting block level error. Error Reason: " + e.debug() + ", path: " + quoted(path) + ".")
        .field("block_id", f->block_id)
        .field("offset", f->offset)
        .field("size", f->size);
    pe.error_type.level = pipedefs::PathLevel{path};
  } else if (auto* c = std::get_if<rs::ComponentChunkInfo>(&chunk.kind)) {
    VLOG_ERROR(kTarget)
        .message("Setting component block level error. Error Reason: " + e.debug() + ", path: " + quoted(path) + ".")
        .field("block_id", c->chunk.block_id)
        .field("offset", c->chunk.offset)
        .field("size", c->chunk.size)
        .field("container_path", c->container_path)
        .field("component_name", infra::logger::Display{c->component_name});
    pe.error_type.level = pipedefs::ComponentLevel{c->container_path, c->component_name};
  } else {
    const char* text = "Unexpected attr chunk while setting error in pipeline";
    VLOG_ERROR(kTarget).message(text).field("path", path);
    pe.error = Error::unknown(text);
  }
  auto routed = router->process_error(std::move(pe));
  co_await std::move(routed);
}

}  // namespace syncer::rst::pipeline::pipeline_lib
