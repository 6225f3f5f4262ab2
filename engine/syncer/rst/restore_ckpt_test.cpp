#include "syncer/rst/restore_ckpt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "infra/test_util.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::restore_ckpt {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- an independent writer

// Bytes as the format describes them, written without the engine's serializer.
struct W {
  std::string b;
  W& u8(int v) { return b.push_back(static_cast<char>(v)), *this; }
  W& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) u8(static_cast<int>((v >> (8 * i)) & 0xff));
    return *this;
  }
  W& u64(uint64_t v) { return le(v, 8); }
  W& str(std::string_view s) { return u64(s.size()), b.append(s), *this; }
  W& some(uint64_t v) { return u8(1).u64(v); }
  // Schema pieces.
  W& rec(std::string_view name, uint64_t fields, uint64_t size) { return u8(1).str(name).u64(fields).some(size).some(8); }
  W& field(std::string_view name) { return str(name); }
  W& text(int layout) { return u8(3).u8(9).u8(layout); }
  W& num() { return u8(3).u8(8); }
  W& flag() { return u8(3).u8(12); }
  W& list_end() { return u8(3); }
};

// The schema of CheckpointContent for a version, by hand.
std::string schema_bytes(int v) {
  const uint64_t fields[] = {3, 5, 7, 8, 10};
  W w;
  w.rec("CheckpointContent", fields[v], 248);
  if (v >= 2) {
    w.field("snapshot_id").text(3).some(0);
    w.field("diff_base_snapshot_id").u8(7).text(3).some(216);
  }
  w.field("paths").u8(4).text(0).list_end().some(24);
  if (v >= 1) w.field("resume_path").text(0).some(48);
  w.field("ccookie").rec("CheckpointCookie", v >= 1 ? 3 : 2, 72);
  w.field("parent_path").text(0).some(0);
  if (v >= 1) w.field("leading_path").text(0).some(24);
  w.field("cookie").text(3).some(48);
  w.some(72);
  w.field("done_items").u8(4).rec("CheckpointKey", v >= 1 ? 3 : 2, 56);
  w.field("path").text(0).some(0);
  if (v >= 1) w.field("key_type").text(3).some(24);
  w.field("offset").num().some(48);
  w.list_end().some(144);
  if (v >= 1) w.field("inflight_folders").u8(4).text(0).list_end().some(168);
  if (v >= 3) w.field("exclude_quarantined").flag().some(240);
  if (v >= 4) {
    w.field("done_containers").u8(4).text(0).list_end().some(192);
    w.field("is_container_checkpoint").flag().some(241);
  }
  return w.b;
}

std::string header(uint32_t version, int serializer = 2, int compression = 0) {
  W w;
  w.b.append("VLMRCKPT", 8);
  w.u8(0).le(serializer, 2).le(version, 4).u8(compression);
  return w.b;
}

// A file of the version holding one path, one cookie, one key, one in-flight folder.
std::string old_file(int v) {
  W w;
  w.b = header(v) + schema_bytes(v);
  if (v >= 2) w.str("snap-1").u8(1).str("snap-0");
  w.u64(1).str("/r");
  if (v >= 1) w.str("/r");
  w.str("/r").b;
  if (v >= 1) w.str("/r/lead");
  w.str("ck");
  w.u64(1).str("/r/f");
  if (v >= 1) w.str("File");
  w.u64(7);
  if (v >= 1) w.u64(1).str("/r/d");
  if (v >= 3) w.u8(1);
  if (v >= 4) w.u64(1).str("/r/c").u8(1);
  return w.b;
}

std::string poke(std::string b, size_t at, int v) {
  b.replace(at, 1, 1, static_cast<char>(v));
  return b;
}

TEST(RestoreCkptFile, SchemaLengthsAndTheEmptyFileByteForByte) {
  const size_t lengths[] = {337, 466, 539, 577, 656};
  for (int v = 0; v <= 4; ++v) EXPECT_EQ(schema_bytes(v).size(), lengths[v]) << v;

  const std::string got = encode(CheckpointContent{});
  W rec;
  rec.str("").u8(0).u64(0).str("").str("").str("").str("").u64(0).u64(0).u8(0).u64(0).u8(0);
  const std::string want = header(4) + schema_bytes(4) + rec.b;
  EXPECT_EQ(got.size(), 747u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.substr(9, 7), std::string("\x02\x00\x04\x00\x00\x00\x00", 7));
}

TEST(RestoreCkptFile, OlderVersionsLoadWithTheirDefaults) {
  for (int v = 0; v <= 4; ++v) {
    auto c = decode(old_file(v));
    ASSERT_TRUE(c) << v << ": " << c.error();
    EXPECT_EQ(c->paths, std::vector<std::string>{"/r"});
    EXPECT_EQ(c->ccookie.cookie, "ck");
    EXPECT_EQ(c->snapshot_id, v >= 2 ? "snap-1" : "") << v;
    EXPECT_EQ(c->diff_base_snapshot_id, v >= 2 ? std::optional<std::string>("snap-0") : std::nullopt) << v;
    EXPECT_EQ(c->resume_path, v >= 1 ? "/r" : "") << v;
    EXPECT_EQ(c->ccookie.leading_path, v >= 1 ? "/r/lead" : "") << v;
    ASSERT_EQ(c->done_items.size(), 1u);
    EXPECT_EQ(c->done_items[0].key_type, v >= 1 ? "File" : "Block") << v;
    EXPECT_EQ(c->done_items[0].offset, 7u);
    EXPECT_EQ(c->inflight_folders.size(), v >= 1 ? 1u : 0u) << v;
    EXPECT_EQ(c->exclude_quarantined, v >= 3) << v;
    EXPECT_EQ(c->done_containers.size(), v >= 4 ? 1u : 0u) << v;
    EXPECT_EQ(c->is_container_checkpoint, v >= 4) << v;
  }
}

TEST(RestoreCkptFile, RoundTripAndWhatTheLoaderRefuses) {
  CheckpointContent c;
  c.snapshot_id = "snap-1";
  c.paths = {"/r/a", "/r/b"};
  c.resume_path = "/r/a";
  c.ccookie = {"/r/a", "/r/a/x", "cookie-1"};
  c.done_items = {CheckpointKey::block("/r/a/f", 65536), CheckpointKey::file("/r/a/g")};
  c.inflight_folders = {"/r/a"};
  c.exclude_quarantined = true;
  const std::string good = encode(c);
  auto back = decode(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(decode(good + "trailing bytes"));

  const size_t schema_at = 16;
  struct Row {
    const char* name;
    std::function<std::string(std::string)> mutate;
    const char* text;  // empty: it loads
  };
  const std::vector<Row> rows = {
      {"version 5", [](std::string b) { return poke(b, 11, 5); }, "File has later version (5) than structs in memory (4)."},
      {"serializer 3", [](std::string b) { return poke(poke(b, 9, 3), 11, 9); }, "newer, incompatible serializer"},
      {"compression 1", [](std::string b) { return poke(b, 15, 1); }, "compression is not supported"},
      {"bad magic", [](std::string b) { return poke(b, 0, 'x'); }, "not a file of the new file format"},
      {"a field missing", [](std::string b) { return b.replace(schema_at + 1 + 8 + 17, 8, W().u64(9).b), b; },
       "At location [/CheckpointContent]: In memory struct CheckpointContent has 10 fields"},
      {"another kind", [&](std::string b) { return b.replace(schema_at + 72, 2, 1, '\x08'), b; },
       "At location [/CheckpointContent/snapshot_id]: Application protocol has datatype String, but disk format has u64"},
      {"another name", [](std::string b) { return poke(b, schema_at + 9, 'X'); }, ""},
      {"another size", [](std::string b) { return poke(b, schema_at + 1 + 8 + 17 + 8 + 1, 7); }, ""},
      {"another offset", [](std::string b) { return poke(b, schema_at + 75, 9); }, ""},
      {"another layout", [](std::string b) { return poke(b, schema_at + 73, 0); }, ""},
      {"schema tag 99", [](std::string b) { return poke(b, schema_at, 99); },
       "Corrupt, or future schema, schema variant 99 encountered"},
      {"kind 77", [](std::string b) { return poke(b, schema_at + 72, 77); },
       "Corrupt schema, type 77 encountered. Perhaps data is from future version?"},
  };
  for (const auto& r : rows) {
    auto got = decode(r.mutate(good));
    if (*r.text == 0) {
      EXPECT_TRUE(got) << r.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_NE(got.error().find(r.text), std::string::npos) << r.name << ": " << got.error();
    }
  }
  // Presence byte 2 reads as absent, bool 2 as false.
  std::string odd = encode(CheckpointContent{});
  odd = poke(odd, 16 + 656 + 8, 2);
  odd = poke(odd, odd.size() - 1, 2);
  auto o = decode(odd);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->diff_base_snapshot_id);
  EXPECT_FALSE(o->is_container_checkpoint);

  // A cut anywhere fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode(good.substr(0, n))) << n;
  // A count larger than the file never reserves it.
  std::string huge = encode(CheckpointContent{});
  const std::string big = W().u64(~0ull >> 1).b;
  huge.replace(16 + 656 + 9, 8, big);
  EXPECT_FALSE(decode(huge));
}

TEST(RestoreCkptFile, SavedFileIsOwnerOnlyAndLoadsThroughTheBuffer) {
  char tmpl[] = "/tmp/velmar-rckpt-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  CheckpointContent c;
  for (int i = 0; i < 3000; ++i) c.done_items.push_back(CheckpointKey::block("/r/file-" + std::to_string(i), i * 4096));
  const auto p = (dir / "ck").string();
  ASSERT_FALSE(save_file(p, c));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = load_file(p);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- writer and resume

using infra::testing::block_on;
using infra::testing::LogCapture;

size_t count(LogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

struct Dir {
  fs::path p;
  Dir() {
    char tmpl[] = "/tmp/velmar-rckpt-XXXXXX";
    p = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(p); }
  std::string file(const char* n = "7-1234") const { return (p / n).string(); }
};

RestoreIdentity ident(std::vector<std::string> paths = {"/r"}) { return {std::move(paths), "snap-1", std::nullopt, false}; }
const CheckpointCookie kCookie{"/r", "/r/a", "page-1"};

struct Writer {
  std::shared_ptr<context::Context> ctx = testing::read_ctx();
  Dir dir;
  RestoreCheckpoint w;
  explicit Writer(CheckpointMode mode = CheckpointMode::BlockLevel, uint64_t bytes = kDefaultBytesBetweenSaves,
                  uint64_t containers = kDefaultContainersBetweenSaves)
      : w(dir.file(), bytes, containers, mode) {}
  void start() { w.start_checkpoint(ctx, ident()); }
  void block_done(const std::string& path, uint64_t off, uint64_t bytes) {
    w.new_block(kCookie, path, off);
    block_on(ctx->runtime(), w.done_block(kCookie, path, off, bytes));
  }
  // Ends the task and waits until it has stopped.
  void finish(LogCapture& logs) {
    block_on(ctx->runtime(), w.end());
    infra::testing::eventually([&] { return count(logs, "sender dropped, exiting checkpoint loop") == 1; });
  }
  infra::Expected<OldCheckpoint, error::Error> load(RestoreIdentity id = ident()) {
    return block_on(ctx->runtime(), w.get_saved_checkpoint(ctx, std::move(id)));
  }
};

TEST(RestoreCkptWriter, SavesAtTheByteAndContainerThresholds) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    CheckpointMode mode;
    std::vector<uint64_t> blocks;  // MiB per confirmed block
    size_t containers;
    std::vector<std::string> saves;  // the serialize lines, in order
  };
  const Case cases[] = {
      {"30+30+30, then to 154", CheckpointMode::BlockLevel, {30, 30, 30, 30, 30, 3, 1}, 0,
       {"downloaded-bytes " + std::to_string(90 * MiB), "downloaded-bytes " + std::to_string(154 * MiB)}},
      {"one block of 200", CheckpointMode::BlockLevel, {200}, 0, {"downloaded-bytes " + std::to_string(200 * MiB)}},
      {"100 containers", CheckpointMode::ContainerLevel, {}, 100, {"done-containers 50", "done-containers 100"}},
      {"49 containers", CheckpointMode::ContainerLevel, {}, 49, {}},
  };
  for (const auto& c : cases) {
    Writer w(c.mode);
    LogCapture logs("syncer::rst=debug");
    w.start();
    for (size_t i = 0; i < c.blocks.size(); ++i) w.block_done("/r/f", i * 4096, c.blocks[i] * MiB);
    for (size_t i = 0; i < c.containers; ++i) {
      const auto p = "/r/c" + std::to_string(i);
      w.w.new_container(kCookie, p);
      block_on(w.ctx->runtime(), w.w.done_container(kCookie, p));
    }
    w.finish(logs);
    std::vector<std::string> saves;
    for (const auto& l : logs.lines())
      if (auto at = l.find("being serialized at "); at != std::string::npos)
        saves.push_back(l.substr(at + 20, l.find_first_of(" \n", l.find(' ', at + 20) + 1) - at - 20));
    ASSERT_EQ(saves.size(), c.saves.size()) << c.name;
    for (size_t i = 0; i < saves.size(); ++i) EXPECT_EQ(saves[i].find(c.saves[i]), 0u) << c.name << ": " << saves[i];
  }
}

TEST(RestoreCkptWriter, ModeNoneDoesNothing) {
  Writer w(CheckpointMode::None, 1, 1);
  LogCapture logs("syncer::rst=debug");
  w.start();
  pipedefs::ObjectInfo o;
  o.path = "/r/f";
  w.w.new_object(kCookie, "/r/f", o);
  w.block_done("/r/f", 0, 1 << 30);
  EXPECT_EQ(w.w.key_checkpoint().entries(), 0u);
  EXPECT_EQ(count(logs, "Checkpoint disabled, skipping checkpointing"), 1u);
  auto r = w.load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unable to load restore checkpoint. Error Checkpoint disabled");
  block_on(w.ctx->runtime(), w.w.end());
  EXPECT_EQ(count(logs, "Trigger Restre Checkpoint thread to exit"), 1u);
  EXPECT_FALSE(fs::exists(w.dir.file()));
}

CheckpointContent saved(std::vector<std::string> paths = {"/r"}) {
  CheckpointContent c;
  c.snapshot_id = "snap-1";
  c.paths = std::move(paths);
  c.resume_path = c.paths.empty() ? "" : c.paths[0];
  c.ccookie = kCookie;
  return c;
}

TEST(RestoreCkptWriter, RejectedFilesAndTheirReasons) {
  struct Case {
    const char* name;
    std::function<void(CheckpointContent&)> change;
    RestoreIdentity id;
    const char* reason;
    bool debug;  // moved to ".debug"
  };
  const Case cases[] = {
      {"paths reordered", [](auto& c) { c.paths = {"/a", "/b"}, c.resume_path = "/a"; }, ident({"/b", "/a"}),
       "Checkpoint arguments mismatch: paths", true},
      {"resume path elsewhere", [](auto& c) { c.resume_path = "/x"; }, ident(), "Checkpoint arguments mismatch: paths", true},
      {"snapshot", [](auto& c) { c.snapshot_id = "snap-2"; }, ident(), "Checkpoint arguments mismatch: snapshot_id", true},
      {"diff base", [](auto& c) { c.diff_base_snapshot_id = "snap-0"; }, ident(),
       "Checkpoint arguments mismatch: diff_base_snapshot_id", true},
      {"quarantine", [](auto& c) { c.exclude_quarantined = true; }, ident(),
       "Checkpoint arguments mismatch: exclude_quarantined", true},
      {"unreadable", nullptr, ident(), "Failed to read restore checkpoint: ", true},
      {"empty file", nullptr, ident(), "File is empty", false},
      {"missing file", nullptr, ident(), "File not found: ", false},
  };
  for (const auto& c : cases) {
    Writer w;
    const auto path = w.dir.file();
    if (c.change) {
      auto content = saved();
      c.change(content);
      ASSERT_FALSE(RestoreCheckpoint::save(path, content));
    } else if (std::string(c.name) == "unreadable") {
      std::ofstream(path) << "not a checkpoint";
    } else if (std::string(c.name) == "empty file") {
      std::ofstream(path).flush();
    }
    LogCapture logs("syncer::rst=debug");
    auto r = w.load(c.id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().errcode(), 100026);
    EXPECT_NE(r.error().to_string().find(c.reason), std::string::npos) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(fs::exists(path + ".debug"), c.debug) << c.name;
    EXPECT_EQ(count(logs, "err_str="), c.debug ? 1u : 0u) << c.name;
  }
  Writer empty_path;
  RestoreCheckpoint none("", 1, 1, CheckpointMode::BlockLevel);
  auto r = block_on(empty_path.ctx->runtime(), none.get_saved_checkpoint(empty_path.ctx, ident()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("File path is empty"), std::string::npos);
}

TEST(RestoreCkptWriter, ModesOfTheSavedFile) {
  {  // a container restore needs a container checkpoint
    Writer w(CheckpointMode::ContainerLevel);
    ASSERT_FALSE(RestoreCheckpoint::save(w.dir.file(), saved()));
    auto r = w.load();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Checkpoint mode mismatch: expected ContainerLevel checkpoint"), std::string::npos);
  }
  {  // a block-level restore takes a container file as it is; an empty resume path passes
    Writer w;
    auto c = saved();
    c.resume_path.clear();
    c.is_container_checkpoint = true;
    c.done_containers = {"/r/c"};
    ASSERT_FALSE(RestoreCheckpoint::save(w.dir.file(), c));
    auto r = w.load();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->is_container_checkpoint());
  }
}

TEST(RestoreCkptWriter, ResumeQuestions) {
  auto o = OldCheckpoint::new_(kCookie, "/r/a",
                               {CheckpointKey::block("/r/f", 0), CheckpointKey::block("/r/f", 4096),
                                CheckpointKey::block("/r/g", 0), CheckpointKey::file("/r/g"), CheckpointKey::file("/r/h")},
                               {"/r/a"});
  struct Q {
    std::string parent, cookie, path, type;
    uint64_t off;
    bool want;
  };
  const Q qs[] = {
      {"/r", "page-1", "/r/f", "Block", 0, true},   {"/r", "page-1", "/r/f", "Block", 8192, false},
      {"/x", "page-1", "/r/f", "Block", 0, true},   {"/r", "other", "/r/f", "Block", 0, true},
      {"/x", "other", "/r/f", "Block", 0, false},   {"/r", "page-1", "/r//g", "File", 0, true},
      {"/r", "page-1", "/r/f", "File", 0, false},
  };
  for (const auto& q : qs) EXPECT_EQ(o.contains(q.parent, q.cookie, q.path, q.type, q.off), q.want) << q.path << q.type << q.off;
  EXPECT_TRUE(o.is_file_inflight("/r/f"));
  EXPECT_FALSE(o.is_file_inflight("/r/g"));
  EXPECT_FALSE(o.is_file_inflight("/r/h"));

  struct R {
    std::string resume, leading;
    std::vector<std::string> folders;
    bool want;
  };
  const R rs[] = {{"/r/a", "/r/b", {"/r"}, true},
                  {"/r/c", "/r/b", {"/r"}, false},
                  {"/r/b", "/r/b", {"/r"}, true},
                  {"/r/a", "/r/b", {}, false},
                  {"", "/r/b", {"/r"}, false}};
  for (const auto& r : rs) {
    auto c = OldCheckpoint::new_({"/r", r.leading, "p"}, r.resume, {}, r.folders);
    EXPECT_EQ(c.is_folder_checkpoint_resumable(), r.want) << r.resume << " " << r.leading;
  }
}

TEST(RestoreCkptWriter, EndRemovesTheFileAndItsTemporaryButNotTheDebugCopy) {
  Writer w(CheckpointMode::BlockLevel, 1);
  LogCapture logs("syncer::rst=debug");
  w.start();
  w.block_done("/r/f", 0, 10);
  infra::testing::eventually([&] { return fs::exists(w.dir.file()); });
  std::ofstream(w.dir.file() + ".new") << "x";
  std::ofstream(w.dir.file() + ".debug") << "x";
  w.finish(logs);
  EXPECT_FALSE(fs::exists(w.dir.file()));
  EXPECT_FALSE(fs::exists(w.dir.file() + ".new"));
  EXPECT_TRUE(fs::exists(w.dir.file() + ".debug"));
  EXPECT_EQ(fs::status(w.dir.file() + ".debug").type(), fs::file_type::regular);
  block_on(w.ctx->runtime(), w.w.end());
  EXPECT_EQ(count(logs, "Checkpoint end: channel already closed"), 1u);
}

TEST(RestoreCkptWriter, CleanupStopsLaterSaves) {
  Writer w(CheckpointMode::BlockLevel, 1);
  LogCapture logs("syncer::rst=debug");
  w.start();
  w.block_done("/r/f", 0, 10);
  infra::testing::eventually([&] { return fs::exists(w.dir.file()); });
  block_on(w.ctx->runtime(), w.w.cleanup(w.ctx));
  EXPECT_FALSE(fs::exists(w.dir.file()));
  w.block_done("/r/f", 4096, 10);
  w.finish(logs);
  EXPECT_EQ(count(logs, "being serialized"), 2u);
  EXPECT_FALSE(fs::exists(w.dir.file()));
}

TEST(RestoreCkptWriter, APathThatIsNotUtf8SkipsTheSaveAndKeepsThePreviousFile) {
  Writer w(CheckpointMode::BlockLevel, 1);
  LogCapture logs("syncer::rst=debug");
  w.start();
  w.block_done("/r/f", 0, 10);
  infra::testing::eventually([&] { return fs::exists(w.dir.file()); });
  const auto before = load_file(w.dir.file());
  ASSERT_TRUE(before);
  w.block_done("/r/bad\xff", 0, 10);
  infra::testing::eventually([&] { return count(logs, "being serialized") == 2; });
  block_on(w.ctx->runtime(), w.w.done_block(kCookie, "/r/f", 0, 0));  // the queue is served in order
  infra::testing::eventually([&] { return count(logs, "not valid UTF-8") == 1; });
  auto after = load_file(w.dir.file());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(count(logs, "not valid UTF-8"), 1u);
}

TEST(RestoreCkptWriter, AFailedFileKeepsNoConfirmedBlocks) {
  Writer w(CheckpointMode::BlockLevel, 100);
  LogCapture logs("syncer::rst=debug");
  w.start();
  pipedefs::ObjectInfo f;
  f.path = "/r/f";
  w.w.new_object(kCookie, "/r/f", f);
  w.w.new_block(kCookie, "/r/f", 8192);
  w.block_done("/r/f", 0, 10);
  w.block_done("/r/f", 4096, 10);
  w.w.failed_object("/r/f");
  w.block_done("/r/g", 0, 100);  // the save
  infra::testing::eventually([&] { return fs::exists(w.dir.file()); });
  auto o = w.load();
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_FALSE(o->is_file_inflight("/r/f"));
  EXPECT_FALSE(o->contains("/r", "page-1", "/r/f", "File", 0));
  for (uint64_t off : {0, 4096, 8192}) EXPECT_FALSE(o->contains("/r", "page-1", "/r/f", "Block", off)) << off;
  EXPECT_TRUE(o->contains("/r", "page-1", "/r/g", "Block", 0));
  EXPECT_EQ(o->get_checkpoint(), kCookie);
}

}  // namespace
}  // namespace syncer::rst::restore_ckpt
