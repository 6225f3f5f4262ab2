// The ReadBlocks command through the header: N MiB (default 256) of 1 MiB blocks (ZStd) in
// bags of 16 on the storage-service double, read in one command into caller buffers, beside
// download_and_decompress called directly on the same download units (fetched beforehand),
// one task per unit, into the same buffers. Goal: the command at least 0.9 of the direct
// calls, so the handler adds no copy and no serialisation.
//
//   eng_readblocks_cmd_bench [MiB, default 256] [rounds, default 3]

#include <velmar.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "c_records.h"
#include "double_bench.h"
#include "infra/runtime.h"
#include "infra/sync/channel.h"
#include "infra/test_util.h"
#include "storage_double.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"
#include "syncer/rd/read_inner.h"
#include "syncer/rd/read_lib_download.h"
#include "syncer/rst/restore_lib/download_info.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace rl = syncer::rd::read_lib;
constexpr uint64_t kMiB = 1 << 20;

Value answer(::Dispatcher* d) {
  Value v{};
  if (get_response(d, &v) != 0) throw std::runtime_error("no answer");
  if (v.err_ptr) {
    const std::string msg(reinterpret_cast<const char*>(v.err_ptr->msg.ptr), v.err_ptr->msg.len);
    free_err_info(v.err_ptr);
    throw std::runtime_error(msg);
  }
  return v;
}

// Every unit at once, one task each, into the buffers by block id; the number of blocks written.
boost::asio::awaitable<size_t> direct(std::shared_ptr<syncer::context::Context> ctx,
                                      const std::vector<syncer::rst::pipedefs::BlockMeta>* units,
                                      const rl::CallerBufferMap* bufs) {
  auto [sender, rx] = infra::sync::mpsc::channel<rl::BlockResult>(10);
  // Only the tasks hold senders: the queue closes when the last one ends.
  std::optional<rl::BlockSender> tx(std::move(sender));
  for (const auto& u : *units) {
    rl::CallerBufferMap mine;
    for (const auto& b : u.blocks) mine.emplace(b.block_info.block_id, bufs->at(b.block_info.block_id));
    (void)ctx->runtime().spawn(rl::download_and_decompress(ctx, u.clone(), *tx, std::move(mine)));
  }
  tx.reset();
  size_t n = 0;
  while (auto r = co_await rx.recv()) {
    if (!*r) throw std::runtime_error(r->error().debug());
    ++n;
  }
  co_return n;
}

boost::asio::awaitable<std::vector<syncer::rst::pipedefs::BlockMeta>> units_of(
    std::shared_ptr<syncer::context::Context> ctx, std::vector<std::string> ids) {
  std::vector<syncer::rst::restore_lib::FileChunkInfo> chunks;
  for (auto& id : ids) {
    qnspec::restore_spec::FileChunk c;
    c.block_id = std::move(id);
    chunks.push_back({std::string(), qnspec::restore_spec::DataChunk{std::move(c)}, 0});
  }
  auto [tx, rx] = infra::sync::mpsc::channel<syncer::rst::restore_lib::BmetaResult>(10);
  (void)ctx->runtime().spawn(syncer::rst::restore_lib::fetch_download_info(1, ctx, std::move(tx), std::move(chunks), true));
  std::vector<syncer::rst::pipedefs::BlockMeta> out;
  while (auto r = co_await rx.recv()) {
    if (!*r) throw std::runtime_error(r->error().debug());
    out.push_back(std::move(**r));
  }
  co_return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/velmar-readblocks-cmd-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    doubles::StorageDouble dbl((dir / "d").string(), 0, {"--ca-dir", (dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl.CaFile().c_str(), 1);
    benchdouble::bag_file1m_blocks(dbl, 16);
    std::filesystem::create_directories(dir / "src");
    benchdouble::write_compressible(dir / "src" / "data", mib);
    const json seeded = benchdouble::control(
        dbl, "POST", "/snapshots/7/12",
        {{"from", {{"dir", (dir / "src").string()}, {"syncMethod", "File1M"}, {"compression", "ZStd"}}}});
    std::filesystem::remove_all(dir / "src");
    std::vector<std::string> ids;
    for (const auto& o : seeded["manifest"])
      for (const auto& x : o["blocks"]) ids.push_back(x["blockId"]);
    std::printf("seeded %zu blocks in %zu bags\n", ids.size(), seeded["manifest"].size());

    ::Dispatcher* d = nullptr;
    if (new_dispatcher(4, 4, 16, &d, 1, "bench") != 0) throw std::runtime_error("no dispatcher");
    const json s = benchdouble::control(dbl, "POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}});
    const std::string sid = s["id"], rtok = s["refreshToken"];
    auto* p = new_read_params(dbl.ServiceHost().c_str(), 7, 12, seeded["id"].get<std::string>().c_str(),
                              new_session(sid.c_str(), rtok.c_str()), "t", 1, "endpoint");
    set_restore_cpu_threads(p, 4);
    new_read(1, d, p);
    ::Read* rd = answer(d).read_ptr;
    free_read_params(p);
    auto ctx = std::dynamic_pointer_cast<syncer::rd::read::ReadInner>(rd->ref)->ctx();

    std::vector<std::vector<uint8_t>> bufs(ids.size(), std::vector<uint8_t>(kMiB));
    rl::CallerBufferMap dests;
    for (size_t i = 0; i < ids.size(); ++i) dests.emplace(ids[i], infra::mem::CallerBuffer{bufs[i].data(), kMiB});
    auto rt = infra::testing::test_runtime();
    const auto units = infra::testing::block_on(rt, units_of(ctx, ids));
    const uint64_t bytes = uint64_t(ids.size()) * kMiB;
    auto mbps = [&](Clock::duration t) { return double(bytes) / kMiB / std::chrono::duration<double>(t).count(); };
    uint64_t reqid = 2;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      const size_t n = infra::testing::block_on(rt, direct(ctx, &units, &dests));
      const auto t_direct = Clock::now() - t0;
      if (n != ids.size()) throw std::runtime_error("direct read wrote " + std::to_string(n) + " blocks");
      auto* req = new_read_blocks_req();
      for (size_t i = 0; i < ids.size(); ++i) add_read_blocks_req_in_map(req, ids[i].c_str(), bufs[i].data(), kMiB);
      t0 = Clock::now();
      read_blocks(reqid++, d, rd, req);
      Value v = answer(d);
      const auto t_cmd = Clock::now() - t0;
      if (v.block_type_info_vec_ptr.blocks.len != ids.size()) throw std::runtime_error("command answered too few blocks");
      free_block_type_info_ptr(v.block_type_info_vec_ptr);
      std::printf("round %d: ReadBlocks command %.0f MB/s, direct download_and_decompress %.0f MB/s, ratio %.2f\n", r + 1,
                  mbps(t_cmd), mbps(t_direct), mbps(t_cmd) / mbps(t_direct));
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    close_read(rd);
    shutdown_dispatcher(d);
    Value v{};
    while (get_response(d, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
    close_dispatcher(d);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
