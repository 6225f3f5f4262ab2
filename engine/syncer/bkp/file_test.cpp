#include <thread>
#include <gtest/gtest.h>

#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/lib.h"

namespace syncer::bkp::file {
namespace {

using bkptest::args;
using bkptest::attr;
using bkptest::count;
using bkptest::make_session;
using bkptest::Options;
using error::Error;

Options with_config(std::function<void(qnspec::cset::GetSyncConfigRsp&)> change, std::string workload = "fs") {
  Options o;
  o.config = std::move(change);
  o.workload = std::move(workload);
  return o;
}

void wait_idle(bkptest::Session& s, const FilePtr& f) {
  auto wg = f->wg();
  s.run(wg.wait());
}

TEST(BackupFile, IdsCountUpByOne) {
  auto s = make_session();
  s->start_pipeline();
  auto a = s->start("ids/a", "File64K");
  auto b = s->start("ids/b", "File64K");
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->file_id(), 1u);
  EXPECT_EQ(b->file_id(), a->file_id() + 1);
  EXPECT_EQ(a->obj_cookie(), "cookie-" + std::to_string(a->file_id()));
  uint64_t c = new_chunk_id();
  EXPECT_EQ(new_chunk_id(), c + 1);
  s->shutdown();
}

TEST(BackupFile, BlockSizesAndWeights) {
  struct Case {
    std::string method;
    uint64_t size, blocksz, weight;
  };
  const Case cases[] = {
      {"File64K", 0, 65536, 1},   {"File256K", 0, 262144, 1}, {"File1M", 0, 1048576, 1},
      {"File4M", 0, 4194304, 4},  {"File8M", 0, 8388608, 8},  {"FileBlob", 5000, 5000, 1},
      {"FileBlob", 4194305, 4194305, 5}, {"Unknown", 0, 0, 0}, {"Folder", 0, 0, 0},
  };
  auto s = make_session();
  s->start_pipeline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.size));
    auto f = FileInner::new_(std::make_shared<const std::string>("w/f"), s->ctx, s->backup_wg, *s->pipe,
                             args(c.method, c.size), nullptr, s->hcm);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->blocksz(), c.blocksz);
    EXPECT_EQ((*f)->block_weightage(), c.weight);
  }
  s->shutdown();
}

TEST(BackupFile, FileExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/B.LOG", ".LOG"}, {"a/README", ""}, {"a/.bashrc", ""}, {"a.d/x", ""}, {"x.tar.gz", ".gz"},
      {"a/b.", "."},       {"a/b.\xff", "."},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(lib::get_file_extension(path), ext) << path;
}

TEST(BackupFile, CompressionChoice) {
  using qnspec::cset::CompressionRule;
  using qnspec::cset::ExtCompressionRule;
  auto cfg = bkptest::fixture_config();
  cfg.compression_map.default_rule = CompressionRule{"ZStd", 3};
  cfg.compression_map.ext = std::vector<ExtCompressionRule>{{"ZLib", 4, {".txt", ".log"}}, {"None", 0, {".log"}}};
  cfg.compression_map.workloads = CompressionRule{"None", 0};
  auto upper = cfg;
  upper.compression_map.ext = std::vector<ExtCompressionRule>{{"ZLib", 4, {".LOG", "log"}}};
  auto empty_entry = cfg;
  empty_entry.compression_map.ext = std::vector<ExtCompressionRule>{{"ZLib", 6, {""}}};
  auto no_workload_rule = cfg;
  no_workload_rule.compression_map.workloads.reset();
  struct Case {
    const char* what;
    const qnspec::cset::GetSyncConfigRsp* cfg;
    WorkloadType w;
    const char* method;
    const char* path;
    std::string algo;
    int32_t level;
  };
  const Case cases[] = {
      {"first rule wins, extension lowered", &cfg, WorkloadType::EndPoint, "File1M", "a/B.LOG", "ZLib", 4},
      {"no extension, no empty entry", &cfg, WorkloadType::EndPoint, "File1M", "a/README", "ZStd", 3},
      {"entries compared as stored", &upper, WorkloadType::FS, "File1M", "a/b.log", "ZStd", 3},
      {"empty entry matches no extension", &empty_entry, WorkloadType::FS, "File1M", "a/README", "ZLib", 6},
      {"workload rule", &cfg, WorkloadType::VMWare, "File1M", "a/b.txt", "None", 0},
      {"workload rule for SAPHana", &cfg, WorkloadType::SAPHana, "File4M", "x", "None", 0},
      {"no workload rule: extensions", &no_workload_rule, WorkloadType::VMWare, "File1M", "a/b.txt", "ZLib", 4},
      {"NAS never takes the workload rule", &cfg, WorkloadType::NAS, "File1M", "a/b.txt", "ZLib", 4},
      {"empty sync method", &cfg, WorkloadType::FS, "", "a/b.txt", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [algo, level] = choose_compression(*c.cfg, c.w, c.method, c.path);
    EXPECT_EQ(algo, c.algo);
    EXPECT_EQ(level, c.level);
  }
}

// The store lower-cases rule entries, so an upper-case entry matches once stored.
TEST(BackupFile, CompressionThroughTheStore) {
  auto s = make_session(with_config(
      [](auto& c) {
        c.compression_map.ext = std::vector<qnspec::cset::ExtCompressionRule>{{"ZLib", 7, {".JPG"}}};
        c.compression_map.workloads.reset();
      },
      "endpoint"));
  s->start_pipeline();
  auto f = s->start("p/IMG.jpg", "File1M");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->comp_algo(), "ZLib");
  EXPECT_EQ(f->comp_level(), 7);
  s->shutdown();
}

TEST(BackupFile, OffsetsAndShortBlocks) {
  auto s = make_session();
  s->start_pipeline();
  auto f = s->start("w/data", "File64K");
  ASSERT_TRUE(f);
  struct Step {
    uint64_t off, len;
    int64_t code;  // 0: accepted
  };
  const Step steps[] = {
      {0, 65536, 0},      {65536, 65536, 0},     {131072, 1000, 0}, {196608, 500, 100087},
      {100, 65536, 100086}, {262144, 131072, 0}, {327680, 0, 0},
  };
  uint64_t accepted = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(std::to_string(st.off) + "+" + std::to_string(st.len));
    auto r = f->write_block(st.off, s->block(st.len), false);
    if (st.code == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      accepted += st.len;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().errcode(), st.code);
    }
  }
  auto r = f->write_block(100, s->block(10), false);
  EXPECT_EQ(r.error().to_string(), "Invalid write offset 100, offset should be sync method alligned.");
  wait_idle(*s, f);
  EXPECT_EQ(s->script->chunk_bytes.load(), accepted);
  EXPECT_EQ(s->script->chunks.load(), 5u);
  EXPECT_FALSE(f->inner_error());
  s->shutdown();
}

TEST(BackupFile, StageErrorSeenByTheNextWrite) {
  bkptest::Options o;
  o.mem_limit_mib = 1;
  auto s = make_session(o);
  s->script->on_chunk = [](types::SrcChunk& c) { c.file->set_error(Error::unknown("stage failed")); };
  s->start_pipeline();
  auto f = s->start("w/err", "File64K");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(0, s->buffer(65536), false));
  wait_idle(*s, f);
  auto r = f->write(65536, s->buffer(65536), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Unknown error stage failed");
  EXPECT_EQ(s->script->chunks.load(), 1u);
  // Both blocks' memory is back.
  EXPECT_EQ(s->ctx->allocator().available_permits(), 1u << 20);
  auto a = f->write_attributes(AttrMap{{"x", attr(1)}}, false, true);
  EXPECT_EQ(a.error().to_string(), "Unknown error stage failed");
  s->shutdown();
}

TEST(BackupFile, FirstErrorWins) {
  auto s = make_session();
  s->start_pipeline();
  auto f = s->start("w/first", "File64K");
  ASSERT_TRUE(f);
  f->set_error(Error::unknown("one"));
  f->set_error(Error::unknown("two"));
  EXPECT_EQ(f->inner_error()->to_string(), "Unknown error one");
  s->ctx->set_err(Error::unknown("fatal"));
  EXPECT_EQ(f->fatal_or_file_error()->to_string(), "Unknown error fatal");
  s->shutdown();
}

TEST(BackupFile, Attributes) {
  auto s = make_session(with_config([](auto& c) { c.batching_boundaries.max_small_attr_size = 4096; }));
  s->start_pipeline();
  auto f = s->start("w/attrs", "File64K");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_attributes(AttrMap{{"small", attr(4096)}, {"large", attr(4097, "true")}}, false, true));
  wait_idle(*s, f);
  EXPECT_EQ(f->get_attributes_count(), 1u);
  EXPECT_EQ(f->get_attributes_to_commit().count("small"), 1u);
  EXPECT_EQ(s->script->large_attrs.load(), 1u);
  // The same id again: the second value stays.
  ASSERT_TRUE(f->write_attributes(AttrMap{{"small", attr(7)}}, false, true));
  EXPECT_EQ(f->get_attributes_to_commit().at("small").value.size(), 7u);
  // Delete paths refuse large values.
  auto r = f->write_attributes(AttrMap{{"large", attr(4097)}}, false, false);
  EXPECT_EQ(r.error().to_string(), "Unknown error Large attributes not allowed");
  auto bad = f->write_attributes(AttrMap{{"k", attr(1, "yes")}}, false, true);
  EXPECT_EQ(bad.error().errcode(), 100035);
  s->shutdown();
}

TEST(BackupFile, LargeAttributeOfAGoneStageIsRecorded) {
  auto s = make_session(with_config([](auto& c) { c.batching_boundaries.max_small_attr_size = 4096; }));
  s->script->end_at_once = {pipe::pipeline::Stage::HCache};
  s->start_pipeline();
  auto f = s->start("w/gone", "File64K");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_attributes(AttrMap{{"large", attr(5000)}}, false, true));
  wait_idle(*s, f);
  ASSERT_TRUE(f->inner_error());
  EXPECT_EQ(f->inner_error()->to_string(),
            "Failed to send on asio channel. Error Unable to write to Largeattr ChunkFeed from submit to Pipeline of "
            "backup. Send Error Reason:channel closed");
  s->shutdown();
}

TEST(BackupFile, WriteToAGoneStageIsRecorded) {
  bkptest::Options o;
  o.mem_limit_mib = 1;
  auto s = make_session(o);
  s->script->end_at_once = {pipe::pipeline::Stage::HCache};
  s->start_pipeline();
  auto f = s->start("w/gone-block", "File64K");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(0, s->buffer(65536), false));
  wait_idle(*s, f);
  ASSERT_TRUE(f->inner_error());
  EXPECT_EQ(f->inner_error()->to_string(),
            "Failed to send on asio channel. Error Unable to write to ChunkFeed channel from submit to Pipeline of "
            "backup. Send Error Reason:channel closed");
  EXPECT_EQ(s->ctx->allocator().available_permits(), 1u << 20);
  s->shutdown();
}

// A slow stage fills the queue, so later writes wait for room. Every block arrives once.
TEST(BackupFile, WritesPastAFullQueueAllArrive) {
  bkptest::Options o;
  o.mem_limit_mib = 16;
  auto s = make_session(o);
  s->script->on_chunk = [](types::SrcChunk& c) {
    if (c.off < 64 * 65536) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  s->start_pipeline();
  auto f = s->start("w/full", "File64K");
  ASSERT_TRUE(f);
  constexpr uint64_t kBlocks = 160;
  for (uint64_t i = 0; i < kBlocks; ++i) ASSERT_TRUE(f->write(i * 65536, s->buffer(65536), false));
  wait_idle(*s, f);
  EXPECT_FALSE(f->inner_error());
  EXPECT_EQ(s->script->chunks.load(), kBlocks);
  EXPECT_EQ(s->script->chunk_bytes.load(), kBlocks * 65536);
  s->shutdown();
}

TEST(BackupFile, CloseReleasesTheSessionUnitOnce) {
  infra::testing::LogCapture cap("debug");
  auto s = make_session();
  s->start_pipeline();
  auto committed = s->start("c/committed", "File64K");
  auto open = s->start("c/open", "File64K");
  ASSERT_TRUE(committed && open);
  EXPECT_EQ(s->backup_wg.get_count(), 2);
  // The file commit sets the flag and releases the unit itself.
  ASSERT_TRUE(committed->set_committed());
  s->backup_wg.done();
  s->run(committed->close());
  EXPECT_EQ(s->backup_wg.get_count(), 1);
  EXPECT_EQ(count(cap.lines(), "was_committed=true"), 1u);
  s->run(open->close());
  s->run(open->close());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

TEST(BackupFile, StartFileErrors) {
  auto s = make_session();
  s->script->new_file_error = [](const FileInner& f) -> std::optional<Error> {
    if (f.path() == "e/refused") return Error::unknown("no such bucket");
    return std::nullopt;
  };
  s->start_pipeline();
  auto refused = s->run(FileInner::start_file(*s->pipe, s->backup_wg, nullptr,
                                              std::make_shared<const std::string>("e/refused"), s->ctx, s->hcm,
                                              args("File64K")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Unknown error no such bucket");
  s->shutdown();
  auto late = s->run(FileInner::start_file(*s->pipe, s->backup_wg, nullptr,
                                           std::make_shared<const std::string>("e/late"), s->ctx, s->hcm,
                                           args("File64K")));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().errcode(), 100028);
  EXPECT_EQ(s->backup_wg.get_count(), 0);
}

// A sync method without block size takes no block and no special range: the data
// would be dropped while success is reported.
TEST(BackupFile, NoBlockSizeRefused) {
  struct Case {
    std::string method;
    uint64_t size;
  };
  const Case cases[] = {{"Folder", 0}, {"Symlink", 0}, {"Container", 0}, {"Mystery", 0}, {"FileBlob", 0}};
  auto s = make_session();
  s->start_pipeline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto f = s->start("z/" + c.method, c.method, c.size);
    ASSERT_TRUE(f);
    const std::string want = "UnexpectedInput Error: sync method \"" + c.method + "\" has no block size";
    auto w = f->write_block(0, s->block(100), false);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(), want);
    auto sp = s->run(f->write_special(qnspec::special_chunk::SpecialChunk{0, 65536, "Zero"}));
    ASSERT_FALSE(sp.has_value());
    EXPECT_EQ(sp.error().to_string(), want);
    s->run(f->close());
  }
  EXPECT_EQ(s->script->chunks.load(), 0u);
  EXPECT_TRUE(s->script->specials().empty());
  s->shutdown();
}

TEST(StartFeed, Weights) {
  using pipe::objstart::StartFeed;
  auto s = make_session();
  s->start_pipeline();
  auto f4 = s->start("sf/big", "File4M");
  auto c = s->start_container("sf/container");
  ASSERT_TRUE(f4 && c);
  auto chunk = [&](const FilePtr& f) {
    return types::SrcChunk{{}, {}, s->block(1), f, f->wg().add_work(), new_chunk_id(), 0, false};
  };
  std::vector<types::SrcChunk> group;
  group.push_back(chunk(f4));
  group.push_back(chunk(f4));
  StartFeed g{StartFeed::ChunkGroup{std::move(group)}};
  EXPECT_EQ(g.weight(), 8u);
  StartFeed nf{pipe::objstart::NewFile{f4, std::nullopt}};
  EXPECT_EQ(nf.weight(), 1u);
  StartFeed empty_blob{StartFeed::Blob{f4, std::nullopt, FileStat{}, std::nullopt}};
  EXPECT_EQ(empty_blob.weight(), 1u);
  StartFeed blob{StartFeed::Blob{f4, chunk(f4), FileStat{}, std::nullopt}};
  EXPECT_EQ(blob.weight(), 5u);
  auto comp = [&](uint64_t size) {
    return StartFeed{StartFeed::Component{
        types::SrcComponent{"id", "FileBlob", FileStat{}, size, s->block(1), 0, {}, c, c->file()->wg().add_work()},
        std::nullopt}};
  };
  EXPECT_EQ(comp(0).weight(), 1u);
  EXPECT_EQ(comp(1048576).weight(), 2u);
  EXPECT_EQ(comp(1048577).weight(), 3u);
  StartFeed attr_item{StartFeed::LargeAttr{
      types::LargeAttr::new_("a", std::vector<uint8_t>(1048577), std::nullopt, f4, f4->wg().add_work(), true)}};
  EXPECT_EQ(attr_item.weight(), 2u);
  EXPECT_TRUE(attr_item.skip_batch_wait());
  EXPECT_FALSE(blob.skip_batch_wait());
  s->shutdown();
}

}  // namespace
}  // namespace syncer::bkp::file
