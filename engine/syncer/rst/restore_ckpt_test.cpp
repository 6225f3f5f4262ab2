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

}  // namespace
}  // namespace syncer::rst::restore_ckpt
