// One-block file commits through the object-commit stage against the storage-service
// double (127.0.0.1, TLS, h2), files per second, beside h2load sending the same request
// bodies to the double (goal: at least 0.8 of it). Every file's block is one the double
// already holds, so the commits are checked by checksum and no upload is needed.
//
//   eng_commit_bench [files, default 10000] [rounds, default 9] [h2load streams, default 8]
//                    [paths: same (default) | fresh]
//
// A first, untimed run of as many files warms the connections and the double. Each round:
// the stage's files (a stage of their own whose input closes after the last item, as at
// the end of a backup), then h2load with one of the stage's own commit bodies (read back
// through the request hook), as many requests as the stage made, on one connection with as
// many streams as the stage had calls in flight at most (the ratio the goal is judged by),
// and once more with up to 8 streams (the third argument). h2load can send only one body:
// it repeats the stage's fullest one and is credited with that body's files, so it never
// carries fewer files a call than the stage.
// h2load's body names paths the double already holds, and the double spends more per call
// on paths it has never seen (a new record each, a larger heap to collect). So by default
// every round commits the warm-up's paths again and both sides replace files the double
// holds; "fresh" gives each round new paths (the stage then pays for new records and h2load
// does not). With the same paths, odd rounds run h2load first (with the last round's body
// and stream count), so a drift of the double over the run falls on both sides alike.
// Per round it also prints the calls in flight, the CPU per call of the double, of this
// process and of h2load, and when the items were queued, the calls went out, and the
// answers came back. The result is the median of the rounds' ratios, with their spread.
// BENCH_PERF_CTL: see perf_ctl below.

#include <openssl/evp.h>
#include <unistd.h>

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
#include <sstream>
#include <string>
#include <vector>

#include "double_bench.h"
#include "measure.h"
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

Clock::time_point g_fed;  // when the last item went into the stage's queue
// Sends every item from the runtime, as the upload stages do, then closes the input as the
// end of a backup does (the last, partial batch goes at once instead of after the hold
// time), then waits for every answer; how many failed (-1: the stage has gone).
boost::asio::awaitable<int> feed(infra::sync::mpsc::Sender<CommitFeed> in, std::vector<CommitFeed> items,
                                 std::vector<Reply> replies) {
  for (auto& it : items) {
    auto op = in.send(std::move(it));
    if (!co_await std::move(op)) co_return -1;
  }
  { auto closing = std::move(in); }
  g_fed = Clock::now();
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

// CPU seconds so far of this process's child named `comm` (the double's node), 0 if none.
double child_cpu_s(const std::string& comm) {
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> v;
    for (std::string w; rest >> w;) v.push_back(w);
    if (v.size() < 13 || v[1] != me) continue;  // fields from the state on: state, ppid, ..., utime (12), stime (13)
    return double(std::stoull(v[11]) + std::stoull(v[12])) / double(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// With BENCH_PERF_CTL naming a `perf record --control fifo:` file, profiles only the
// stage's part of each round (start perf with -D -1).
void perf_ctl(const char* what) {
  static const char* path = std::getenv("BENCH_PERF_CTL");
  if (!path) return;
  std::ofstream(path) << what << "\n";
}

// The largest commit request the engine built in a round: its target, headers and body.
struct Captured {
  std::mutex mu;
  // Commit calls in the air: sent (request hook) but not yet answered (response hook).
  int in_flight = 0, max_in_flight = 0;
  double in_flight_area = 0;  // integral of in_flight over time, for the mean
  Clock::time_point last = Clock::now();
  std::vector<Clock::time_point> sent, answered;
  void step(int d) {
    const auto now = Clock::now();
    in_flight_area += in_flight * std::chrono::duration<double>(now - last).count();
    last = now;
    in_flight += d;
    max_in_flight = std::max(max_in_flight, in_flight);
    (d > 0 ? sent : answered).push_back(now);
  }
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
    captured->step(1);
    if (r.body.size() < captured->body.size()) return;  // the fullest batch stands for them all
    captured->target = t;
    captured->headers.clear();
    for (const auto& f : r.headers.fields()) captured->headers.emplace_back(f.name, f.value);
    captured->body = std::string(r.body.text());
  });
  (void)restsdk::restclient::intercept::INTERCEPT_HTTP_RSP.set([captured](const qnconnector::client::Response&) {
    std::lock_guard lk(captured->mu);
    if (captured->in_flight > 0) captured->step(-1);
  });
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  const int streams = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  const bool fresh = argc > 4 && std::string(argv[4]) == "fresh";
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("load %s | %d one-block files per round | %s paths\n", load.c_str(), files,
              fresh ? "fresh" : "the same (the double holds them)");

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


    // `n` files under `prefix` committed through a stage of their own; the time from the
    // first send to the last answer.
    // `cpu`, `dbl_cpu`: CPU seconds of this process and of the double over that time.
    auto commit_files = [&](const std::string& prefix, int n, double* cpu = nullptr, double* dbl_cpu = nullptr) {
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
      auto [hc_tx, hc_rx] = infra::sync::mpsc::channel<bkp::batch::hc::HCCommitList>(40);
      (void)sess.ctx->runtime().spawn(drain(std::move(hc_rx)));
      waitg::waitgroup::WaitGroup wg;
      auto inputs = bkp::pipe::objcommit::ObjCommitStage::start(sess.ctx, wg.add_work(), std::move(hc_tx));
      { auto forwarder = std::move(inputs.commit_file); }  // unused: its task ends and lets the main queue close
      perf_ctl("enable");
      const double dbl0 = child_cpu_s("node"), cpu0 = benchmeasure::cpu_s();
      const auto t0 = Clock::now();
      const int failed = sess.run(feed(std::move(inputs.main), std::move(items), std::move(replies)));
      const auto d = Clock::now() - t0;
      if (cpu) *cpu = benchmeasure::cpu_s() - cpu0;
      if (dbl_cpu) *dbl_cpu = child_cpu_s("node") - dbl0;
      perf_ctl("disable");
      if (failed) std::fprintf(stderr, "%d of %d commits failed\n", failed, n);
      {
        // Where the round's time went: feeding and batching, the double, the answers.
        std::lock_guard lk(captured->mu);
        auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
        if (!captured->sent.empty() && !captured->answered.empty())
          std::printf("timeline | items queued by %.1f ms, first call %.1f ms, last call %.1f ms, last answer %.1f ms, "
                      "every caller answered %.1f ms\n",
                      ms(g_fed), ms(captured->sent.front()), ms(captured->sent.back()), ms(captured->answered.back()), ms(t0 + d));
      }
      sess.run(wg.wait());
      return d;
    };

    const std::string warm = "/warm/f";
    (void)commit_files(warm, files);  // connections and the double's warm-up (its JIT), untimed

    // What h2load sends: the fullest commit request of the last stage run, with that run's
    // call count and most calls in flight.
    struct Sample {
      std::string target, body;
      std::vector<std::pair<std::string, std::string>> headers;
      size_t calls = 0, body_files = 0;
      int peak = 1;
    };
    auto take_sample = [&](const std::string& prefix, size_t calls) {
      Sample sm;
      std::lock_guard lk(captured->mu);
      if (captured->body.empty()) throw std::runtime_error("no commit request was seen");
      sm.target = captured->target;
      sm.body = captured->body;
      sm.headers = captured->headers;
      sm.calls = calls;
      sm.peak = std::max(1, captured->max_in_flight);
      // h2load sends the fullest body every time: count the files it carries (each path once).
      for (size_t at = 0; (at = sm.body.find(prefix, at)) != std::string::npos; ++at) ++sm.body_files;
      return sm;
    };
    // h2load files per second with `m` streams open, the double's CPU and its own over that run.
    struct Ref {
      double fps = 0, dbl_cpu = 0, cpu = 0;
      std::string status;
    };
    double h2_cpu_before = 0;  // CPU of the ended children (the h2load runs)
    auto run_h2load = [&](const Sample& sm, int m) {
      const fs::path body = dir / "body.bin";
      std::ofstream(body, std::ios::binary | std::ios::trunc) << sm.body;
      std::string cmd = "h2load -n " + std::to_string(sm.calls) + " -c 1 -m " + std::to_string(m) + " -t 1 --data=" + body.string();
      for (auto& [k, v] : sm.headers) {
        if (k.empty() || k[0] == ':' || k == "content-length" || k == "host" || k == "user-agent") continue;
        cmd += " -H '" + k + ": " + v + "'";
      }
      cmd += " https://" + dbl.ServiceHost() + sm.target + " 2>&1";
      Ref ref;
      const double dbl_cpu1 = child_cpu_s("node");
      const auto t0 = Clock::now();
      const std::string out = run_cmd(cmd);
      ref.dbl_cpu = child_cpu_s("node") - dbl_cpu1;
      rusage ch{};
      getrusage(RUSAGE_CHILDREN, &ch);
      const double h2_cpu_all = double(ch.ru_utime.tv_sec + ch.ru_stime.tv_sec) + double(ch.ru_utime.tv_usec + ch.ru_stime.tv_usec) / 1e6;
      ref.cpu = h2_cpu_all - h2_cpu_before;
      h2_cpu_before = h2_cpu_all;
      double h2_time = std::chrono::duration<double>(Clock::now() - t0).count();
      if (const auto at = out.find("finished in "); at != std::string::npos) {
        char* end = nullptr;
        const double v = std::strtod(out.c_str() + at + 12, &end);
        h2_time = (end && end[0] == 'm' && end[1] == 's') ? v / 1000.0 : v;
      }
      if (out.find(" succeeded") == std::string::npos) std::fprintf(stderr, "h2load: %s\n", out.c_str());
      const auto st = out.find("status codes: ");
      ref.status = st == std::string::npos ? "?" : out.substr(st, out.find('\n', st) - st);
      ref.fps = double(sm.calls) * double(sm.body_files) / h2_time;
      return ref;
    };

    Sample last;
    std::vector<double> ratios, same_ratios, our_fps_all, same_fps_all;
    for (int round = 0; round < rounds; ++round) {
      const std::string prefix = fresh ? "/r" + std::to_string(round) + "/f" : warm;
      const bool ref_first = !fresh && round % 2 == 1;
      Ref same;
      int same_streams = last.peak;
      if (ref_first) same = run_h2load(last, same_streams);
      benchdouble::control(dbl, "DELETE", "/log");
      {
        std::lock_guard lk(captured->mu);
        captured->body.clear();
        captured->max_in_flight = captured->in_flight;
        captured->in_flight_area = 0;
        captured->last = Clock::now();
        captured->sent.clear();
        captured->answered.clear();
      }
      double our_cpu = 0, dbl_cpu_ours = 0;
      const auto ours = commit_files(prefix, files, &our_cpu, &dbl_cpu_ours);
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

      {
        std::lock_guard lk(captured->mu);
        const auto& c = *captured;
        double lat = 0;  // mean time from sending a call to its answer: the sums do not depend on the pairing
        const size_t n = std::min(c.sent.size(), c.answered.size());
        for (size_t i = 0; i < n; ++i) lat += std::chrono::duration<double, std::milli>(c.answered[i] - c.sent[i]).count();
        const double span = c.sent.size() > 1 ? std::chrono::duration<double, std::milli>(c.sent.back() - c.sent.front()).count() : 0;
        std::printf("round %d | calls in flight: mean %.1f, most %d | call %.1f ms (mean) | a call sent every %.2f ms (%zu sent, %zu answered)\n", round,
                    c.in_flight_area / std::chrono::duration<double>(ours).count(), c.max_in_flight, n ? lat / double(n) : 0,
                    c.sent.size() > 1 ? span / double(c.sent.size() - 1) : 0, c.sent.size(), c.answered.size());
      }
      last = take_sample(prefix, calls);
      const Ref ref = run_h2load(last, streams);
      // The same with as many streams open as the stage had at most: the double's cost per
      // call grows with the streams it serves at once.
      if (!ref_first) same = run_h2load(last, same_streams = last.peak);
      const double files_per_call = double(files) / double(std::max<size_t>(calls, 1));
      ratios.push_back(our_fps / ref.fps);
      same_ratios.push_back(our_fps / same.fps);
      our_fps_all.push_back(our_fps);
      same_fps_all.push_back(same.fps);
      const double per_call = 1000.0 / double(std::max<size_t>(calls, 1));
      std::printf("round %d | CPU a call: the double %.2f ms for the stage's calls, %.2f ms for h2load's | the stage's process %.2f ms, h2load %.2f ms\n",
                  round, dbl_cpu_ours * per_call, ref.dbl_cpu * per_call, our_cpu * per_call, ref.cpu * per_call);
      std::printf("round %d | h2load%s with %d streams: %.0f files/s, the double's CPU %.2f ms a call (%s) | ratio %.2f\n", round,
                  ref_first ? " (first)" : "", same_streams, same.fps, same.dbl_cpu * per_call,
                  same.status.c_str(), our_fps / same.fps);
      std::printf("round %d | stage %.0f files/s (%zu commit calls, %.1f files each, arriving over %.0f ms) | h2load %.0f files/s (%zu files a body, %d streams; %s) | ratio %.2f\n",
                  round, our_fps, calls, files_per_call, spread_ms, ref.fps, last.body_files, streams, ref.status.c_str(), our_fps / ref.fps);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const auto [lo, hi] = std::minmax_element(same_ratios.begin(), same_ratios.end());
    std::getline(std::ifstream("/proc/loadavg"), load);
    // The goal is judged at the stage's own concurrency: the double serves many streams at
    // once more cheaply per call, so a reference held to 8 streams flatters the stage.
    std::printf("median ratio %.2f (rounds %.2f-%.2f; goal >= 0.8, h2load with the stage's streams) | medians of each side: stage %.0f, "
                "h2load %.0f files/s, ratio %.2f | against h2load with %d streams %.2f | load at end %s\n",
                median(same_ratios), *lo, *hi, median(our_fps_all), median(same_fps_all),
                median(our_fps_all) / median(same_fps_all), streams, median(ratios), load.c_str());
    sess.shutdown();
  }
  fs::remove_all(dir);
  return 0;
}
