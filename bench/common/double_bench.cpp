#include "double_bench.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "engtest/double_session.h"
#include "infra/runtime.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"

namespace benchdouble {

using nlohmann::json;

DoubleBench::DoubleBench(const std::string& name, int workers) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("velmar-" + name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  dir = tmpl;
  dbl = std::make_unique<doubles::StorageDouble>((dir / "d").string(), workers,
                                                 std::vector<std::string>{"--ca-dir", (dir / "ca").string()});
  ::setenv("LU_SSL_CERT_FILE", dbl->CaFile().c_str(), 1);
}

DoubleBench::DoubleBench(const std::filesystem::path& kept_dir, int workers) : dir(kept_dir), kept(true) {
  std::filesystem::create_directories(dir);
  dbl = std::make_unique<doubles::StorageDouble>((dir / "d").string(), workers,
                                                 std::vector<std::string>{"--ca-dir", (dir / "ca").string()});
  ::setenv("LU_SSL_CERT_FILE", dbl->CaFile().c_str(), 1);
}

DoubleBench::~DoubleBench() {
  ctx.reset();
  dbl.reset();
  if (kept) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

json DoubleBench::control(const std::string& method, const std::string& path, const json& body) {
  auto r = dbl->Control(method, path, body.dump());
  if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
  return json::parse(r.body);
}

json control(doubles::StorageDouble& d, const std::string& method, const std::string& path, const json& body) {
  auto r = d.Control(method, path, body.is_null() ? "" : body.dump());
  if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
  return json::parse(r.body);
}

qnspec::session::Session open_session(doubles::StorageDouble& d, int type, const std::string& tenant) {
  json req = {{"type", type}, {"storageId", 7}, {"csetId", 12}};
  if (!tenant.empty()) req["tenantId"] = tenant;
  const json s = control(d, "POST", "/sessions", req);
  return engtest::to_session(s);
}

void DoubleBench::connect(const std::string& snapshot, bool sync_config) {
  session = open_session(*dbl, 2);
  auto rt = infra::runtime::get_runtime(4, 8, {});
  if (!rt) throw std::runtime_error("runtime");
  auto p = syncer::rd::ReadParams::new_(dbl->ServiceHost(), 7, 12, snapshot, session, "t", 1, "endpoint");
  auto built = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                   .with_runtime(std::move(*rt))
                   .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                   .build();
  if (!built) throw std::runtime_error(built.error().debug());
  ctx = std::move(*built);
  if (sync_config)
    if (auto r = ctx->set_sync_config(qnspec::cset::GetSyncConfigRsp::default_config()); !r)
      throw std::runtime_error(r.error().debug());
}

uint64_t items_from_env(uint64_t dflt) {
  const char* n = std::getenv("VELMAR_BENCH_ITEMS");
  return n ? std::strtoull(n, nullptr, 10) : dflt;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void write_compressible(const std::filesystem::path& file, uint64_t mib) {
  std::ofstream f(file, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<char> block(size_t{1} << 20);
  for (uint64_t i = 0; i < mib; ++i) {
    for (size_t k = 0; k < block.size(); k += 8) {
      const uint64_t v = rng();
      for (size_t j = 0; j < 8; ++j) block[k + j] = static_cast<char>(j < 4 ? (v >> (8 * j)) : (i + k) & 0x3);
    }
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!f) throw std::runtime_error("write " + file.string());
}

void bag_file1m_blocks(doubles::StorageDouble& d, int max_blocks) {
  json cfg = control(d, "GET", "/profiles/7/12")["syncConfig"];
  cfg["bagInfo"]["syncMethods"]["File1M"]["maxBlockCount"] = max_blocks;
  control(d, "PUT", "/profiles/7/12", {{"bagPolicy", "Bag"}, {"syncConfig", cfg}});
}

}  // namespace benchdouble
