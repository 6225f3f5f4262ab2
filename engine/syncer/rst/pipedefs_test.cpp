#include "syncer/rst/pipedefs.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "infra/test_util.h"

namespace syncer::rst::pipedefs {
namespace {

using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
namespace rs = qnspec::restore_spec;

ObjectBlock block(std::string id, std::uint64_t size) {
  ObjectBlock b;
  b.path = "/f";
  b.block_info.block_id = std::move(id);
  b.block_info.block_size = size;
  return b;
}

BlockMeta unit(std::string type, std::vector<ObjectBlock> blocks) {
  BlockMeta m;
  m.download_info.download_type = std::move(type);
  m.blocks = std::move(blocks);
  return m;
}

TEST(BlockMetaRecord, DataSizeByDownloadType) {
  struct Row {
    const char* name;
    BlockMeta meta;
    std::uint64_t size;
  };
  const Row rows[] = {
      {"bag, duplicate id counted once", unit("Bag", {block("a", 4096), block("a", 4096)}), 4096},
      {"bag, two ids", unit("Bag", {block("a", 4096), block("b", 10), block("a", 4096)}), 4106},
      {"zero with blocks", unit("Zero", {block("a", 4096)}), 0},
      {"sparse with blocks", unit("Sparse", {block("a", 4096)}), 0},
      {"block without blocks", unit("Block", {}), 0},
      {"bag without blocks", unit("Bag", {}), 0},
      {"block: the first block's size", unit("Block", {block("a", 7), block("b", 9)}), 7},
      {"unknown type", unit("bag", {block("a", 7)}), 0},
  };
  for (const auto& r : rows) EXPECT_EQ(r.meta.get_data_size(), r.size) << r.name;

  const BlockMeta empty = unit("Block", {});
  const std::string d = empty.debug();
  EXPECT_EQ(d.rfind("BlockMeta { download_info: DownloadInfo { ", 0), 0u) << d;
  EXPECT_NE(d.find(", blocks: [] }"), std::string::npos) << d;
}

TEST(RestorePipeErrorRecord, PathCarryingKindsReachOnePath) {
  struct Row {
    Error error;
    std::optional<std::string> path;  // none: RestoreLevel
  };
  const Row rows[] = {
      {Error(ErrorKind(Tag::QuennarResponsePathError, "bad").path("/p1")), "/p1"},
      {Error(ErrorKind(Tag::PathFailure, "x").path("/p2")), "/p2"},
      {Error(ErrorKind(Tag::ForceFlush, "flush").path("/p3")), "/p3"},
      {Error(ErrorKind(Tag::RetryLimitExceeded).path("/p4")), "/p4"},
      {Error(ErrorKind(Tag::BlockMissing).path("/p5")), "/p5"},
      {Error(ErrorKind(Tag::QuennarResponseError, "no path")), std::nullopt},
      {Error::unknown("boom"), std::nullopt},
      {Error(Tag::ReplyDropped), std::nullopt},
  };
  for (const auto& r : rows) {
    const auto p = RestorePipeError::error_to_restore_pipe_error(r.error);
    EXPECT_EQ(p.error.to_string(), r.error.to_string());
    const RestoreErrorType want = r.path ? RestoreErrorType{PathLevel{*r.path}} : RestoreErrorType{RestoreLevel{}};
    EXPECT_EQ(p.error_type, want) << p.debug();
  }
  EXPECT_EQ(RestorePipeError::error_to_restore_pipe_error(Error(ErrorKind(Tag::BlockMissing).path("/p\"5"))).debug(),
            "RestorePipeError { error: " + Error(ErrorKind(Tag::BlockMissing).path("/p\"5")).debug() +
                ", error_type: PathLevel(\"/p\\\"5\") }");
}

TEST(RestoreErrorTypeRecord, EqualityHashAndDebug) {
  using T = RestoreErrorType;
  struct Row {
    T a, b;
    bool equal;
  };
  const Row rows[] = {
      {T{PathLevel{"/a//b/./"}}, T{PathLevel{"/a/b"}}, true},
      {T{PathLevel{"/a/b/"}}, T{PathLevel{"/a/b"}}, true},
      {T{PathLevel{"/a/b"}}, T{AttributeLevel{"/a/b"}}, false},
      {T{PathLevel{"/a/B"}}, T{PathLevel{"/a/b"}}, false},
      {T{PathLevel{"/a/../b"}}, T{PathLevel{"/b"}}, false},
      {T{ComponentLevel{"/c//", "n"}}, T{ComponentLevel{"/c", "n"}}, true},
      {T{ComponentLevel{"/c", "n/"}}, T{ComponentLevel{"/c", "n"}}, false},  // names compare byte for byte
      {T{ComponentLevel{"/c", "N"}}, T{ComponentLevel{"/c", "n"}}, false},
      {T{RestoreLevel{}}, T{RestoreLevel{}}, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal) << r.a.debug() << " vs " << r.b.debug();
    if (r.equal) {
      EXPECT_EQ(r.a.hash(), r.b.hash()) << r.a.debug();
    }
  }
  std::unordered_set<T> marks = {T{PathLevel{"/a//b/./"}}, T{PathLevel{"/a/b"}}, T{AttributeLevel{"/a/b"}},
                                 T{ComponentLevel{"/c", "n"}}, T{ComponentLevel{"/c/", "n"}}};
  EXPECT_EQ(marks.size(), 3u);

  EXPECT_EQ(T{RestoreLevel{}}.debug(), "RestoreLevel");
  EXPECT_EQ(T{AttributeLevel{"/a"}}.debug(), "AttributeLevel(\"/a\")");
  EXPECT_EQ((T{ComponentLevel{"/c", "n"}}.debug()), "ComponentLevel(\"/c\", \"n\")");
}

TEST(ObjectInfoRecord, FolderFlagAndPagesSurviveAMove) {
  ObjectInfo o;
  o.stat.sync_method = "Folder";
  EXPECT_TRUE(o.is_folder());
  o.add_ckpt_page_info("c1", "/a");
  o.add_ckpt_page_info("c2", "/b");
  ObjectInfo moved = std::move(o);
  EXPECT_EQ(moved.get_ckpt_page_info(), (std::vector<CkptPageInfo>{{"c1", "/a"}, {"c2", "/b"}}));
  moved.stat.sync_method = "Container";
  EXPECT_FALSE(moved.is_folder());
  EXPECT_FALSE(moved.resume);
}

TEST(CompressedDataBlockRecord, DataIsAViewOfTheUnitBuffer) {
  auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  const std::uint8_t* base = buf->data();
  SharedBytes whole = SharedBytes::of(buf);
  CompressedDataBlock a, b;
  a.data = whole.slice(0, 2);
  b.data = whole.slice(2, 3);
  EXPECT_EQ(a.data.bytes().data(), base);
  EXPECT_EQ(b.data.bytes().data(), base + 2);
  EXPECT_EQ(b.data.size(), 3u);
  std::weak_ptr<const std::vector<std::uint8_t>> alive = buf;
  buf.reset();
  whole = SharedBytes();
  a = CompressedDataBlock{};
  EXPECT_FALSE(alive.expired());  // b still views it
  EXPECT_EQ(b.data.bytes()[2], 5);
  b = CompressedDataBlock{};
  EXPECT_TRUE(alive.expired());
}

// ---- ContainerState

rs::ListAttrsResponse attr(std::string id, bool with_error = false) {
  rs::ListAttrsResponse a;
  a.attr_id = std::move(id);
  a.success = !with_error;
  if (with_error) a.error = rs::ErrorInfo{"E1", "bad attr", false, std::nullopt};
  return a;
}

rs::FileChunk chunk(std::uint64_t offset) {
  rs::FileChunk c;
  c.block_id = "b" + std::to_string(offset);
  c.offset = offset;
  c.size = 1;
  return c;
}

rs::ListComponentItem component(std::string id, std::vector<std::uint64_t> offsets, std::vector<rs::ListAttrsResponse> attrs,
                                std::optional<std::string> error = std::nullopt) {
  rs::ListComponentItem it;
  it.id = std::move(id);
  it.stat.sync_method = "File1M";
  if (!offsets.empty()) {
    it.chunks.emplace();
    for (auto o : offsets) it.chunks->push_back(chunk(o));
  }
  if (!attrs.empty()) it.attrs = std::move(attrs);
  if (error) it.error = rs::ErrorInfo{"QuennarFS-1", *error, false, std::nullopt};
  return it;
}

ContainerState container() {
  rs::ListResponseItem item;
  item.path = "/c";
  item.stat.sync_method = "Container";
  item.stat.size = 9;
  return ContainerState::new_(item);
}

// The lines after the target, without the time stamp.
std::vector<std::string> events(infra::testing::LogCapture& cap) {
  std::vector<std::string> out;
  const std::string target = "syncer::rst::pipedefs: ";
  for (const auto& l : cap.lines()) {
    const auto at = l.find(target);
    if (at == std::string::npos) continue;
    std::string s = l.substr(at + target.size());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(std::move(s));
  }
  return out;
}

TEST(ContainerStateRecord, ComponentOverTwoPagesAccumulates) {
  infra::testing::LogCapture cap("debug");
  ContainerState s = container();
  EXPECT_EQ(s.path, "/c");
  EXPECT_EQ(s.stat.size, 9u);
  s.store_page_cookie("p1", "/c");
  s.add_component(component("x", {0, 1}, {attr("a1")}));
  s.store_page_cookie("p2", "/c");
  s.add_component(component("x", {2}, {attr("a2", true)}));
  s.add_component(component("y", {}, {}));

  ASSERT_EQ(s.components.size(), 2u);
  const auto& x = s.components.at("x");
  EXPECT_EQ(x.name, "x");
  EXPECT_EQ(x.chunk_count(), 3u);
  ASSERT_TRUE(x.attrs);
  EXPECT_EQ(x.attrs->size(), 2u);
  EXPECT_TRUE((*x.attrs)[1].error);  // kept for the consumer
  EXPECT_FALSE(x.error);
  EXPECT_EQ(s.components.at("y").chunk_count(), 0u);
  EXPECT_FALSE(s.components.at("y").attrs);
  EXPECT_EQ(s.page_infos, (std::vector<CkptPageInfo>{{"p1", "/c"}, {"p2", "/c"}}));

  EXPECT_EQ(events(cap),
            (std::vector<std::string>{
                "Attr has error during accumulation - will be returned to consumer op=\"add_component\" container=\"/c\" "
                "component=\"x\" attr_id=\"a2\" error=ErrorInfo { code: \"E1\", msg: \"bad attr\", retry: false, data: None }",
                "Component received again - accumulated data container=\"/c\" component=\"x\" accumulated_attrs=1 "
                "accumulated_chunks=1 total_attr_count=2 total_chunk_count=3",
            }));
}

TEST(ContainerStateRecord, ErrorsDropWhatWasGathered) {
  infra::testing::LogCapture cap("debug");
  ContainerState s = container();
  s.add_component(component("x", {0, 1}, {attr("a1")}));
  s.add_component(component("x", {2}, {attr("a2")}, "gone"));
  s.add_component(component("x", {3}, {}));
  s.add_component(component("z", {0}, {attr("a3")}, "broken"));
  const auto& x = s.components.at("x");
  EXPECT_FALSE(x.chunks);
  EXPECT_FALSE(x.attrs);
  ASSERT_TRUE(x.error);
  EXPECT_EQ(x.error->errcode(), 100029);
  EXPECT_EQ(x.error->to_string(), "QuennarResponseError Error gone");
  const auto& z = s.components.at("z");
  EXPECT_FALSE(z.chunks);
  EXPECT_EQ(z.stat.sync_method, "File1M");
  EXPECT_EQ(z.error->to_string(), "QuennarResponseError Error broken");

  s.accumulate_attrs(std::vector<rs::ListAttrsResponse>{attr("c1")});
  s.set_error(Error::unknown("container failed"));
  EXPECT_TRUE(s.components.empty());
  EXPECT_FALSE(s.attrs);
  s.add_component(component("w", {0}, {}));
  EXPECT_TRUE(s.components.empty());
  s.accumulate_attrs(std::vector<rs::ListAttrsResponse>{attr("c2")});  // looks not at the error
  ASSERT_TRUE(s.attrs);
  EXPECT_EQ(s.attrs->size(), 1u);

  const std::string xc = " op=\"add_component\" container=\"/c\" component=";
  EXPECT_EQ(events(cap), (std::vector<std::string>{
                             "Component error set on existing - chunks and attrs discarded" + xc + "\"x\"",
                             "Ignoring data for already-errored component" + xc + "\"x\"",
                             "Component has error - chunks and attrs discarded" + xc + "\"z\"",
                             "Container error set, accumulated data cleared op=\"ContainerState::set_error\" path=\"/c\"",
                             "Ignoring component - container has error" + xc + "\"w\"",
                         }));
}

TEST(ContainerStateRecord, ComponentListKeepsFirstSeenOrder) {
  ContainerState s = container();
  for (const char* id : {"z", "a", "m", "a", "z"}) s.add_component(component(id, {0}, {}));
  s.add_component(component("b", {0}, {}, "broken"));
  std::vector<std::string> names;
  std::vector<size_t> chunks;
  for (const auto& c : s.component_list()) {
    names.push_back(c.name);
    chunks.push_back(c.chunk_count());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m", "b"}));
  EXPECT_EQ(chunks, (std::vector<size_t>{2, 2, 1, 0}));
  s.set_error(Error::unknown("container failed"));
  EXPECT_TRUE(s.component_list().empty());
}

TEST(ContainerStateRecord, AttributeListsAndPageRecords) {
  ContainerState s = container();
  EXPECT_FALSE(s.page_infos);
  s.accumulate_attrs(std::nullopt);
  s.accumulate_attrs(std::vector<rs::ListAttrsResponse>{});
  EXPECT_FALSE(s.attrs);
  s.accumulate_attrs(std::vector<rs::ListAttrsResponse>{attr("a"), attr("b")});
  s.accumulate_attrs(std::vector<rs::ListAttrsResponse>{attr("c")});
  ASSERT_TRUE(s.attrs);
  EXPECT_EQ(s.attrs->size(), 3u);
  EXPECT_EQ((*s.attrs)[2].attr_id, "c");

  // A new component's attribute error is logged and kept.
  infra::testing::LogCapture cap("debug");
  s.add_component(component("k", {}, {attr("e", true)}));
  ASSERT_EQ(events(cap).size(), 1u);
  EXPECT_EQ(events(cap)[0].rfind("Attr has error - will be returned to consumer op=\"add_component\" container=\"/c\" "
                                 "component=\"k\" attr_id=\"e\"",
                                 0),
            0u);
}

}  // namespace
}  // namespace syncer::rst::pipedefs
