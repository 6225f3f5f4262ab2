// A restore of a deep tree in a child process, killed with SIGKILL once its checkpoint was
// saved and more blocks were written, then run again with the same request against the same
// storage-service double. The second run takes the saved checkpoint up: it hands out no file
// that the checkpoint holds done (and at block level writes no block it holds done, and marks
// the files left in flight as resumed), hands out no stand-in folder, and the tree comes back
// byte-identical.
//
// The child is this test binary run again with RestoreResumeChild.Run selected and its
// orders in VELMAR_RST_CHILD; it walks the tree as the service does (folders made, blocks
// written at their offsets without truncating a file left by the killed run, each file
// fsynced before it is confirmed) and journals what it wrote.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "syncer/rst/restore.h"
#include "syncer/rst/restore_ckpt.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/rst_double_test_util.h"

extern char** environ;

namespace syncer::rst::restore {
namespace {

using rsttest::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildEnv = "VELMAR_RST_CHILD";
constexpr uint64_t kBlock = 65536;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> journal_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------- the child's side

struct Walker {
  fs::path out;
  int journal = -1;
  std::atomic<int> errors{0};

  void note(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(journal, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  boost::asio::awaitable<void> folder(restore_object::ObjRef dir) {
    std::vector<infra::runtime::JoinHandle<void>> running;
    for (;;) {
      auto next = dir->next_object();
      auto child = co_await std::move(next);
      if (!child) {
        ++errors;
        break;
      }
      if (!*child) break;
      auto obj = std::move(**child);
      const fs::path dst = out / obj->path().substr(1);
      if (obj->is_folder()) {
        fs::create_directories(dst);
        note("D " + obj->path() + " " + (obj->is_dummy() ? "dummy" : "real"));
        obj->drop_permit();  // the folder stands: its permit goes back
        running.push_back(obj->ctx()->runtime().spawn(folder(obj)));
      } else {
        running.push_back(obj->ctx()->runtime().spawn(file(obj, dst)));
      }
    }
    for (auto& h : running) {
      auto j = h.join();
      (void)co_await std::move(j);
    }
    if (!dir->path().empty() && dir->path() != "/") {
      auto done = dir->done_object(false);
      co_await std::move(done);
    }
  }

  boost::asio::awaitable<void> file(restore_object::ObjRef obj, fs::path dst) {
    fs::create_directories(dst.parent_path());
    // As the service does: a file left in flight keeps the blocks it has, any other starts empty.
    const int fd = ::open(dst.c_str(), O_CREAT | O_WRONLY | (obj->info().resume ? 0 : O_TRUNC), 0644);
    bool failed = fd < 0;
    for (;;) {
      auto nb = obj->next_block();
      auto blk = co_await std::move(nb);
      if (!blk) {
        failed = true;
        ++errors;
        break;
      }
      if (!*blk) break;
      auto& h = **blk;
      if (h.data.len != 0 && ::pwrite(fd, h.data.ptr, h.data.len, static_cast<off_t>(h.offset)) !=
                                 static_cast<ssize_t>(h.data.len))
        failed = true;
      ::fdatasync(fd);
      note("B " + obj->path() + " " + std::to_string(h.offset));
      const auto* ptr = h.data.ptr;
      obj->free_block_mem(ptr, h.len, h.offset, h.block_type);
      infra::mem::Buffer::free(h.data);
      auto ck = obj->checkpoint_block(h.len, h.offset, failed);
      co_await std::move(ck);
    }
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    note("F " + obj->path() + " " + (obj->info().resume ? "resumed" : "whole"));
    auto done = obj->done_object(failed);
    co_await std::move(done);
  }
};

// Runs only when a parent test starts it: one restore as the orders say, to its end.
TEST(RestoreResumeChild, Run) {
  const char* orders = std::getenv(kChildEnv);
  if (!orders) GTEST_SKIP() << "started by RestoreResume tests only";
  const json o = json::parse(orders);
  auto rt = infra::testing::test_runtime();
  auto ctx = rsttest::RstDouble::read_context(rt, o["host"], o["snapshot"], o["session"]);
  RestoreParams params;
  params.ordered_restore = o["ordered"];
  params.checkpoint_mode = params.ordered_restore ? CheckpointMode::FileLevel : CheckpointMode::BlockLevel;
  params.checkpoint_path = o["ckpt"];
  params.checkpoint_after = o["after"];
  auto job = RestoreJob::new_(ctx, params);
  ASSERT_TRUE(job);
  auto started = infra::testing::block_on(rt, (*job)->start({"/r"}, std::nullopt, std::nullopt));
  ASSERT_TRUE(started) << started.error().to_string();
  Walker w;
  w.out = o["out"].get<std::string>();
  w.journal = ::open(o["journal"].get<std::string>().c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  w.note(std::string("S ") + (started->resume ? "resumed" : "fresh"));
  auto root = std::dynamic_pointer_cast<restore_object::ObjContext>(started->root);
  ASSERT_TRUE(root);
  infra::testing::block_on(rt, w.folder(root));
  infra::testing::block_on(rt, (*job)->close());
  EXPECT_EQ(w.errors.load(), 0);
  ::close(w.journal);
}

// ---------------------------------------------------------------- the parent's side

class RestoreResume : public rsttest::RstDouble {
 protected:
  // A deep tree under "/r": a chain of six folders, each holding files of two to five 64 KiB
  // blocks and a side folder with two more; the files' bytes by snapshot path.
  std::map<std::string, std::string> seed_deep_tree() {
    const fs::path src = dir_ / ("deep" + std::to_string(seeds_++));
    std::mt19937_64 rng(seeds_);
    std::map<std::string, std::string> want;
    json folders = json::array({{{"path", "/r"}, {"syncMethod", "Folder"}}});
    fs::path level = src;
    std::string rel;
    for (int depth = 0; depth < 6; ++depth) {
      for (int side = 0; side < 2; ++side) {
        const fs::path folder = side ? level / ("side" + std::to_string(depth)) : level;
        const std::string frel = side ? rel + "side" + std::to_string(depth) + "/" : rel;
        fs::create_directories(folder);
        if (side || depth)
          folders.push_back({{"path", "/r/" + frel.substr(0, frel.size() - 1)}, {"syncMethod", "Folder"}});
        for (int f = 0; f < (side ? 2 : 3); ++f) {
          std::string bytes(static_cast<size_t>(2 + rng() % 4) * kBlock, '\0');
          for (auto& c : bytes) c = static_cast<char>(rng() | 1);
          const std::string name = "f" + std::to_string(f) + ".bin";
          std::ofstream(folder / name, std::ios::binary) << bytes;
          want["/r/" + frel + name] = std::move(bytes);
        }
      }
      level /= "l" + std::to_string(depth);
      rel += "l" + std::to_string(depth) + "/";
    }
    // Small listing pages, so that folders are in flight across pages when the child dies.
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}, {"pageSize", 4}});
    const json r = ctl("POST", "/snapshots/7/12",
                       {{"files", folders},
                        {"from", {{"dir", src.string()}, {"syncMethod", "File64K"}, {"compression", "ZLib"},
                                  {"prefix", "/r"}}}});
    snapshot_ = r["id"];
    // Each block is an object of its own ("Block" units): its key by "path offset".
    std::map<std::string, std::string> key_by_block;
    for (const auto& o : r["manifest"])
      for (const auto& b : o["blocks"]) key_by_block[b["blockId"]] = o["key"];
    object_of_.clear();
    for (const auto& f : ctl("GET", "/snapshots/7/12").back()["files"]) {
      std::string path;
      const std::string hex = f["path"]["hex"];
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      for (const auto& c : f["chunks"])
        object_of_[path + " " + std::to_string(c["offset"].get<uint64_t>())] = key_by_block.at(c["blockId"]);
    }
    return want;
  }

  // Object GETs of the store in the double's request log.
  std::vector<std::string> object_gets() {
    std::vector<std::string> out;
    for (const auto& e : ctl("GET", "/log"))
      if (e["listener"] == "store" && e["method"] == "GET") out.push_back(e["target"]);
    return out;
  }

  std::map<std::string, std::string> object_of_;

  void killed_and_resumed(bool ordered);

  pid_t spawn_child(const json& orders) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind(std::string(kChildEnv) + "=", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=" + orders.dump());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string(), filter = "--gtest_filter=RestoreResumeChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  }

  json orders(const fs::path& work, const std::string& journal, bool ordered) {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    return {{"host", dbl_->ServiceHost()}, {"snapshot", snapshot_}, {"session", s},
            {"ckpt", (work / "ckpt").string()}, {"after", 4 * kBlock},
            {"out", (work / "out").string()}, {"journal", (work / journal).string()}, {"ordered", ordered}};
  }
};

// Unordered at block level, and ordered (blocks handed out in offset order) at file level,
// which the engine keeps block by block too.
TEST_F(RestoreResume, AChildKilledAfterASaveIsResumedFromItsCheckpoint) {
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered, FileLevel" : "unordered, BlockLevel");
    ctl("POST", "/reset");
    killed_and_resumed(ordered);
  }
}

void RestoreResume::killed_and_resumed(bool ordered) {
  const auto want = seed_deep_tree();
  size_t total_blocks = 0;
  for (const auto& [p, b] : want) total_blocks += b.size() / kBlock;
  const fs::path work = dir_ / ("resume" + std::to_string(seeds_));
  fs::create_directories(work / "ckpt");
  const fs::path ckpt = work / "ckpt" / "12-42";  // "<cset id>-<job id>"

  // First run: every object fetch is slowed so the child can be caught midway.
  ctl("POST", "/faults", {{"match", {{"listener", "store"}, {"method", "GET"}}}, {"action", {{"delayMs", 200}}}});
  pid_t pid = spawn_child(orders(work, "first", ordered));
  size_t at_save = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never saved a checkpoint";
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child ended before it could be killed";
    const size_t written = journal_lines(work / "first").size();
    if (at_save == 0 && fs::exists(ckpt)) at_save = written + 1;
    if (at_save && written >= at_save + 6) break;  // a few blocks past the save
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // What the second run will take up.
  fs::copy_file(ckpt, work / "saved", fs::copy_options::overwrite_existing);
  auto saved = restore_ckpt::RestoreCheckpoint::retrieve((work / "saved").string(), {{"/r"}, snapshot_, {}, false});
  ASSERT_TRUE(saved) << saved.error().to_string();
  std::set<std::string> done_blocks, done_files, block_paths;
  for (const auto& k : saved->done_items) {
    (k.key_type == "File" ? done_files : done_blocks).insert(k.path + " " + std::to_string(k.offset));
    if (k.key_type == "Block") block_paths.insert(k.path);
  }
  // Files with blocks saved done but not the file: the consumer must keep what they hold.
  std::set<std::string> inflight;
  for (const auto& p : block_paths)
    if (!done_files.count(p + " 0")) inflight.insert(p);
  const auto first = journal_lines(work / "first");

  // Second run, at full speed, to its end.
  ctl("DELETE", "/faults");
  std::this_thread::sleep_for(600ms);  // the killed child's slowed fetches are logged as they end
  ctl("DELETE", "/log");
  pid = spawn_child(orders(work, "second", ordered));
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the resumed child failed: " << status;

  const auto second = journal_lines(work / "second");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], "S resumed");
  size_t blocks = 0;
  std::set<std::string> resumed;
  for (const auto& l : second) {
    std::istringstream in(l);
    std::string kind, path, rest;
    in >> kind >> path >> rest;
    if (kind == "B") {
      ++blocks;
      // At file level a file left in flight is restored whole again; at block level the
      // blocks saved done are skipped.
      if (!ordered) {
        EXPECT_FALSE(done_blocks.count(path + " " + rest)) << "written again though saved done: " << l;
      }
      EXPECT_FALSE(done_files.count(path + " 0")) << "a file saved done was written again: " << l;
    } else if (kind == "F") {
      EXPECT_FALSE(done_files.count(path + " 0")) << "a file saved done was handed out again: " << l;
      if (rest == "resumed") resumed.insert(path);
    } else if (kind == "D") {
      EXPECT_EQ(rest, "real") << l;
    }
  }
  if (!ordered || !done_files.empty()) {
    EXPECT_LT(blocks, total_blocks) << "the second run wrote every block again";
  }
  // Nothing saved done is fetched again.
  const auto gets = object_gets();
  for (const auto& [key, object] : object_of_) {
    const auto space = key.rfind(' ');
    const bool saved_done = done_files.count(key.substr(0, space) + " 0") || (!ordered && done_blocks.count(key));
    if (!saved_done) continue;
    for (const auto& g : gets)
      EXPECT_EQ(g.find("/" + object + "?"), std::string::npos) << key << " fetched again: " << g;
  }
  if (!ordered) {
    std::set<std::string> fetched(gets.begin(), gets.end());
    EXPECT_LT(fetched.size(), total_blocks);
  }
  EXPECT_EQ(resumed, ordered ? std::set<std::string>{} : inflight)
      << "files marked resumed are not those left in flight";
  std::cout << "first run: " << first.size() << " journal lines; saved: " << done_blocks.size() << " blocks and "
            << done_files.size() << " files done, " << saved->inflight_folders.size()
            << " folders and " << inflight.size() << " files in flight; second run wrote " << blocks << " of "
            << total_blocks << " blocks, " << gets.size() << " object GETs\n";
  for (const auto& [path, bytes] : want) EXPECT_TRUE(slurp(work / "out" / path.substr(1)) == bytes) << path;
}

}  // namespace
}  // namespace syncer::rst::restore
