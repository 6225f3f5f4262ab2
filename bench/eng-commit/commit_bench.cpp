// One-block file commits through the object-commit stage against the storage-service
// double (127.0.0.1, TLS, h2), files per second, beside h2load sending the same request
// bodies to the double (goal: at least 0.8 of it). Every file's block is one the double
// already holds, so the commits are checked by checksum and no upload is needed.
//
//   eng_commit_bench [files, default 10000] [rounds, default 3] [h2load streams, default 8]
//
// Each round: the stage's files (a fresh set of paths), then h2load with one of the
// stage's own commit bodies (read back through the double's body log), as many requests
// as the stage made, on one connection with up to 8 streams open (the third argument).

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "double_bench.h"
#include "doubles/storage_double.h"
#include "infra/test_util.h"
#include "qnspec/endpoints.h"
#include "qnspec/snapshot.h"
#include "restsdk/intercept.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/objcommit.h"
#include "syncer/context/context.h"
#include "syncer/context/qn_call.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"

namespace {

namespace bkp = syncer::bkp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using bkp::batch::commit::CommitFeed;
using Reply = infra::sync::oneshot::Receiver<infra::Expected<infra::Unit, syncer::error::Error>>;
constexpr uint64_t kBlock = 65536;

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

boost::asio::awaitable<void> drain(infra::sync::mpsc::Receiver<bkp::batch::hc::HCCommitList> rx) {
  for (;;) {
    auto op = rx.recv();
    auto item = co_await std::move(op);
    if (!item) co_return;
  }
}

// Sends every item from the runtime, as the upload stages do, then waits for every
// answer; how many failed (-1: the stage has gone).
boost::asio::awaitable<int> feed(infra::sync::mpsc::Sender<CommitFeed>* in, std::vector<CommitFeed> items,
                                 std::vector<Reply> replies) {
  for (auto& it : items) {
    auto op = in->send(std::move(it));
    if (!co_await std::move(op)) co_return -1;
  }
  int failed = 0;
  for (auto& r : replies) {
    auto op = r.recv();
    auto got = co_await std::move(op);
    if (!got || !*got) ++failed;
  }
  co_return failed;
}

std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The largest commit request the engine built in a round: its target, headers and body.
struct Captured {
  std::mutex mu;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto captured = std::make_shared<Captured>();
  (void)restsdk::restclient::intercept::INTERCEPT_HTTP_REQ.set([captured](const qnconnector::client::Request& r) {
    const std::string t = r.target();
    if (t.find("/data/v2/qnobjs/commits") == std::string::npos) return;
    std::lock_guard lk(captured->mu);
    if (r.body.size() < captured->body.size()) return;  // the fullest batch stands for them all
    captured->target = t;
    captured->headers.clear();
    for (const auto& f : r.headers.fields()) captured->headers.emplace_back(f.name, f.value);
    captured->body = std::string(r.body.text());
  });
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int streams = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load %s | %d one-block files per round\n", load.c_str(), files);

  char tmpl[] = "/tmp/velmar-commitbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    doubles::StorageDouble dbl((dir / "d").string(), 0, {"--ca-dir", (dir / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl.CaFile().c_str(), 1);
    const qnspec::session::Session rec = benchdouble::open_session(dbl, 1, "t");
    auto p = bkp::BackupParams::new_(dbl.ServiceHost(), 7, 12, rec, "t", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->mem_limit = 256;
    auto ctx = syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                   .with_runtime(infra::testing::test_runtime())
                   .with_client_factory(std::make_shared<syncer::context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    if (auto r = (*ctx)->set_sync_config(bkptest::fixture_config()); !r) throw std::runtime_error(r.error().debug());
    bkptest::Session sess;
    sess.ctx = *ctx;
    sess.start_pipeline();  // stand-ins: the file handles need a pipeline; commits go to the real stage below

    const qnspec::snapshot::StartSnapReq req{7, 12};
    auto snap = sess.run(syncer::context::run_qn_call<qnspec::snapshot::StartSnapRsp>(
        sess.ctx, qnspec::endpoints::labels::kStartSnapshot,
        [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& ss) {
          return syncer::context::qn_post<qnspec::snapshot::StartSnapRsp>(
              api, ss, qnspec::endpoints::snapshots_url(api.client().base_url(), req.storage_id, req.cset_id), req);
        }));
    if (!snap) throw std::runtime_error(snap.error().debug());
    sess.ctx->set_snapshot_id(snap->snapshot_id);
    sess.ctx->set_checksum_algo(snap->checksum_algo);

    // The one block every file holds, already stored.
    std::vector<uint8_t> bytes(kBlock, 0x61);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &mdlen, snap->checksum_algo == "SHA-256" ? EVP_sha256() : EVP_sha1(),
               nullptr);
    const std::vector<uint8_t> sum(md, md + mdlen);
    benchdouble::control(dbl, "POST", "/blocks",
        {{"list", {{{"blockId", "blk-bench"}, {"checksum", hex(sum)}, {"checksumAlgo", snap->checksum_algo}, {"compression", "ZStd"}}}}});

    auto [hc_tx, hc_rx] = infra::sync::mpsc::channel<bkp::batch::hc::HCCommitList>(40);
    (void)sess.ctx->runtime().spawn(drain(std::move(hc_rx)));
    waitg::waitgroup::WaitGroup wg;
    auto inputs = bkp::pipe::objcommit::ObjCommitStage::start(sess.ctx, wg.add_work(), std::move(hc_tx));
    std::optional<infra::sync::mpsc::Sender<CommitFeed>> in(std::move(inputs.main));

    // `n` files under `prefix` committed through the stage; the time from the first send to
    // the last answer.
    auto commit_files = [&](const std::string& prefix, int n) {
      std::vector<bkp::file::FilePtr> handles;
      std::vector<CommitFeed> items;
      std::vector<Reply> replies;
      for (int i = 0; i < n; ++i) {
        const std::string path = prefix + std::to_string(i);
        auto hc = sess.run(sess.hcm->open(path));
        if (!hc) throw std::runtime_error("no hash cache");
        auto f = bkp::file::FileInner::new_(std::make_shared<const std::string>(path), sess.ctx, sess.backup_wg,
                                            *sess.pipe, bkptest::args("File64K", kBlock),
                                            std::shared_ptr<hc::HCache>(std::move(*hc)), sess.hcm);
        if (!f) throw std::runtime_error(f.error().debug());
        bkp::types::SrcChunk c{sum, "blk-bench", sess.ctx->allocator().empty_block(), *f, (*f)->wg().add_work(),
                               bkp::new_chunk_id(), 0, false};
        bkp::batch::chunk::BatchChunk bc(std::move(c));
        bc.size = kBlock;
        bc.compressed_size = kBlock;
        bc.compression_algo = "ZStd";
        bc.missing = false;
        auto [tx, rx] = infra::sync::oneshot::channel<infra::Expected<infra::Unit, syncer::error::Error>>();
        replies.push_back(std::move(rx));
        bkp::FileStat st;
        st.size = kBlock;
        st.mtime = 1700000000;
        bkp::batch::commit::CommitFile cf{bkp::batch::pathinfo::op::FileCommit{std::move(tx)}, "oc-" + std::to_string(i), st,
                                          std::nullopt, *f, false, std::move(bc)};
        items.push_back(CommitFeed{CommitFeed::CommitFileItem{std::move(cf)}});
        handles.push_back(*f);
      }
      const auto t0 = Clock::now();
      const int failed = sess.run(feed(&*in, std::move(items), std::move(replies)));
      const auto d = Clock::now() - t0;
      if (failed) std::fprintf(stderr, "%d of %d commits failed\n", failed, n);
      return d;
    };

    (void)commit_files("/warm/f", 200);  // connections, untimed
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      benchdouble::control(dbl, "DELETE", "/log");
      {
        std::lock_guard lk(captured->mu);
        captured->body.clear();
      }
      const auto ours = commit_files("/r" + std::to_string(round) + "/f", files);
      size_t calls = 0;
      std::vector<std::string> arrivals;  // ISO times: sortable as text
      for (auto& e : benchdouble::control(dbl, "GET", "/log"))
        if (e["listener"] == "service" && e["call"] == 15) {
          ++calls;
          arrivals.push_back(e["time"]);
        }
      std::sort(arrivals.begin(), arrivals.end());
      auto ms_of = [](const std::string& t) {
        const auto at = t.find('T');
        return ((std::stod(t.substr(at + 1, 2)) * 60 + std::stod(t.substr(at + 4, 2))) * 60 + std::stod(t.substr(at + 7, 6))) * 1000;
      };
      const double spread_ms = arrivals.empty() ? 0 : ms_of(arrivals.back()) - ms_of(arrivals.front());
      const double our_fps = files / std::chrono::duration<double>(ours).count();

      // One of the stage's own commit requests, as the engine built it.
      std::string cmd;
      {
        std::lock_guard lk(captured->mu);
        if (captured->body.empty()) throw std::runtime_error("no commit request was seen");
        const fs::path body = dir / "body.bin";
        std::ofstream(body, std::ios::binary) << captured->body;
        cmd = "h2load -n " + std::to_string(calls) + " -c 1 -m " + std::to_string(streams) + " -t 1 --data=" + body.string();
        for (auto& [k, v] : captured->headers) {
          if (k.empty() || k[0] == ':' || k == "content-length" || k == "host" || k == "user-agent") continue;
          cmd += " -H '" + k + ": " + v + "'";
        }
        cmd += " https://" + dbl.ServiceHost() + captured->target + " 2>&1";
      }
      const auto t0 = Clock::now();
      const std::string out = run_cmd(cmd);
      double h2_time = std::chrono::duration<double>(Clock::now() - t0).count();
      if (const auto at = out.find("finished in "); at != std::string::npos) {
        char* end = nullptr;
        const double v = std::strtod(out.c_str() + at + 12, &end);
        h2_time = (end && end[0] == 'm' && end[1] == 's') ? v / 1000.0 : v;
      }
      if (out.find(" succeeded") == std::string::npos) std::fprintf(stderr, "h2load: %s\n", out.c_str());
      const auto st = out.find("status codes: ");
      // h2load sends the fullest body every time: count the files it carries.
      size_t body_files = 0;
      {
        std::lock_guard lk(captured->mu);
        const std::string mark = "/r" + std::to_string(round) + "/f";  // each path once
        for (size_t at = 0; (at = captured->body.find(mark, at)) != std::string::npos; ++at) ++body_files;
      }
      const double files_per_call = double(files) / double(std::max<size_t>(calls, 1));
      const double ref_fps = double(calls) * double(body_files) / h2_time;
      ratios.push_back(our_fps / ref_fps);
      std::printf("round %d | stage %.0f files/s (%zu commit calls, %.1f files each, arriving over %.0f ms) | h2load %.0f files/s (%zu files a body; %s) | ratio %.2f\n",
                  round, our_fps, calls, files_per_call, spread_ms, ref_fps, body_files,
                  st == std::string::npos ? "?" : out.substr(st, out.find('\n', st) - st).c_str(), our_fps / ref_fps);
    }
    std::sort(ratios.begin(), ratios.end());
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("median ratio %.2f (goal >= 0.8) | load at end %s\n", ratios[ratios.size() / 2], load.c_str());
    in.reset();
    { auto forwarder = std::move(inputs.commit_file); }
    sess.run(wg.wait());
    sess.shutdown();
  }
  fs::remove_all(dir);
  return 0;
}
