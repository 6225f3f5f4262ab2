#pragma once
// The storage-service double for a benchmark: started in a temporary folder (removed at
// exit), driven through its control calls, with a session and a read context on one
// snapshot. One per benchmark binary, kept in a function-local static.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "infra/runtime.h"
#include "storage_double.h"
#include "syncer/context/context.h"
#include "syncer/context/session.h"

namespace benchdouble {

class DoubleBench {
 public:
  // name: part of the temporary folder's name; workers: the double's object-store workers
  // (0: its primary serves the store).
  explicit DoubleBench(const std::string& name, int workers = 0);
  // The same in `kept` (created if missing), which outlives the benchmark: the double replays
  // the state a run before left there, so a slow seed is made once.
  DoubleBench(const std::filesystem::path& kept, int workers);
  ~DoubleBench();
  DoubleBench(const DoubleBench&) = delete;
  DoubleBench& operator=(const DoubleBench&) = delete;

  // A control call; anything but 200 throws.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body);
  // Opens a session for storage 7, set 12 and builds the read context over `snapshot`
  // (on a runtime of 4 workers), with the default sync configuration when asked.
  void connect(const std::string& snapshot, bool sync_config);

  // Runs the coroutine on the context's runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    std::promise<T> done;
    boost::asio::co_spawn(ctx->runtime().executor(), std::move(aw), [&](std::exception_ptr e, T v) {
      if (e) {
        done.set_exception(e);
        return;
      }
      done.set_value(std::move(v));
    });
    return done.get_future().get();
  }

  std::filesystem::path dir;
  bool kept = false;
  std::unique_ptr<doubles::StorageDouble> dbl;
  qnspec::session::Session session;
  std::shared_ptr<syncer::context::Context> ctx;
};

// A control call on `d`; anything but 200 throws.
nlohmann::json control(doubles::StorageDouble& d, const std::string& method, const std::string& path,
                       const nlohmann::json& body = nlohmann::json());
// A new session of `type` (1 backup, 2 read, 3 expunge) for storage 7, set 12, with its tokens;
// `tenant` empty names none.
qnspec::session::Session open_session(doubles::StorageDouble& d, int type, const std::string& tenant = "");

// VELMAR_BENCH_ITEMS, or the default.
uint64_t items_from_env(uint64_t dflt);
// The process's peak resident size so far.
double peak_rss_mib();

// Writes `mib` MiB to `file` in 1 MiB blocks that compress about 2:1 and never repeat; the
// same bytes on every run.
void write_compressible(const std::filesystem::path& file, uint64_t mib);
// Lets the double's bags hold up to `max_blocks` File1M blocks each.
void bag_file1m_blocks(doubles::StorageDouble& d, int max_blocks);

}  // namespace benchdouble
