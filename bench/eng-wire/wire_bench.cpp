// Decoding a 1,000-item record list: our pull readers against nlohmann's tree readers and a
// hand-written loop on the same bytes, side by side in one run. The ratios are printed at the end (reference / ours:
// above 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "qnspec/path_handling.h"
#include "ratio_reporter.h"
#include "qnspec/record_codec.h"

namespace {

using namespace qnspec;

struct Item {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool deleted = false;
  std::vector<std::uint8_t> checksum;
  std::string sync_method;
  std::optional<std::string> etag;
  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("Item", required<&Item::path, path_handling::Kind>("path", "path"),
                  required<&Item::size>("size", "size"), required<&Item::mtime>("mtime", "mtime"),
                  defaulted<&Item::deleted>("deleted", "deleted"), required<&Item::checksum>("checksum", "checksum"),
                  required<&Item::sync_method>("syncMethod", "sync_method"), optional<&Item::etag>("etag", "etag"));
  }
};

struct ListRsp {
  std::vector<Item> items;
  std::string next_page_token;
  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ListRsp", required<&ListRsp::items>("items", "items"),
                  required<&ListRsp::next_page_token>("nextPageToken", "next_page_token"));
  }
};

ListRsp make_list() {
  ListRsp r;
  for (int k = 0; k < 1000; ++k) {
    Item it;
    it.path = "/Users/someone/Documents/project-" + std::to_string(k % 37) + "/file-" + std::to_string(k) + ".dat";
    it.size = 1000003ull * static_cast<std::uint64_t>(k);
    it.mtime = 1700000000 + k;
    it.deleted = k % 11 == 0;
    it.checksum.assign(20, static_cast<std::uint8_t>(k));
    it.sync_method = k % 3 ? "File1M" : "FileBlob";
    if (k % 2) it.etag = "\"etag-" + std::to_string(k) + "\"";
    r.items.push_back(std::move(it));
  }
  r.next_page_token = "page-2";
  return r;
}

const std::string& mp_body() {
  static const std::string body = [] {
    MpWriter w;
    wire::write(w, make_list());
    return w.take();
  }();
  return body;
}

const std::string& json_body() {
  static const std::string body = [] {
    JsonWriter w;
    wire::write(w, make_list());
    return w.take();
  }();
  return body;
}

// The same structs filled from nlohmann's tree.
ListRsp from_tree(const nlohmann::json& j) {
  ListRsp r;
  const auto& items = j.at("items");
  r.items.reserve(items.size());
  for (const auto& e : items) {
    Item it;
    it.path = e.at("path").get<std::string>();
    it.size = e.at("size").get<std::uint64_t>();
    it.mtime = e.at("mtime").get<std::int64_t>();
    it.deleted = e.at("deleted").get<bool>();
    const auto& c = e.at("checksum");
    if (c.is_binary()) it.checksum.assign(c.get_binary().begin(), c.get_binary().end());
    else it.checksum = c.get<std::vector<std::uint8_t>>();
    it.sync_method = e.at("syncMethod").get<std::string>();
    if (auto t = e.find("etag"); t != e.end() && !t->is_null()) it.etag = t->get<std::string>();
    r.items.push_back(std::move(it));
  }
  r.next_page_token = j.at("nextPageToken").get<std::string>();
  return r;
}

// A plain decode loop written for exactly this shape over the same reader primitives: no
// position keys, no defaults, no UTF-8 checks. The floor our generic reader is measured against.
bool hand_decode(std::string_view body, ListRsp& out) {
  MpReader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  MpHead h;
  std::string_view s;
  auto text = [&](std::string& dst) {
    if (!r.head(h) || h.type != MpType::Str || !r.payload(h.len, s)) return false;
    dst.assign(s);
    return true;
  };
  if (!r.head(h) || h.type != MpType::Map) return false;
  for (std::uint32_t k = 0, n = h.len; k < n; ++k) {
    if (!r.head(h) || !r.payload(h.len, s)) return false;
    if (s == "nextPageToken") {
      if (!text(out.next_page_token)) return false;
      continue;
    }
    if (!r.head(h) || h.type != MpType::Array) return false;
    out.items.resize(h.len);
    for (auto& it : out.items) {
      if (!r.head(h) || h.type != MpType::Map) return false;
      for (std::uint32_t f = 0, fields = h.len; f < fields; ++f) {
        if (!r.head(h) || !r.payload(h.len, s)) return false;
        if (s == "path") {
          if (!text(it.path)) return false;
        } else if (s == "size") {
          if (!r.head(h)) return false;
          it.size = h.u;
        } else if (s == "mtime") {
          if (!r.head(h)) return false;
          it.mtime = h.type == MpType::UInt ? static_cast<std::int64_t>(h.u) : h.i;
        } else if (s == "deleted") {
          if (!r.head(h)) return false;
          it.deleted = h.boolean;
        } else if (s == "checksum") {
          if (!r.head(h) || !r.payload(h.len, s)) return false;
          it.checksum.assign(s.begin(), s.end());
        } else if (s == "syncMethod") {
          if (!text(it.sync_method)) return false;
        } else if (s == "etag") {
          if (r.next_is_nil()) {
            r.head(h);
          } else if (!text(it.etag.emplace())) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

void BM_HandLoopMsgpack(benchmark::State& state) {
  const auto& body = mp_body();
  for (auto _ : state) {
    ListRsp r;
    if (!hand_decode(body, r)) state.SkipWithError("hand decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OursMsgpack(benchmark::State& state) {
  const auto& body = mp_body();
  for (auto _ : state) {
    auto d = wire::read_msgpack<ListRsp>(body);
    if (!d.ok()) state.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannMsgpackTree(benchmark::State& state) {
  const auto& body = mp_body();
  for (auto _ : state) {
    auto j = nlohmann::json::from_msgpack(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannMsgpackStructs(benchmark::State& state) {
  const auto& body = mp_body();
  for (auto _ : state) {
    auto r = from_tree(nlohmann::json::from_msgpack(body));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_OursJson(benchmark::State& state) {
  const auto& body = json_body();
  for (auto _ : state) {
    auto d = wire::read_json<ListRsp>(body);
    if (!d.ok()) state.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannJsonTree(benchmark::State& state) {
  const auto& body = json_body();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannJsonStructs(benchmark::State& state) {
  const auto& body = json_body();
  for (auto _ : state) {
    auto r = from_tree(nlohmann::json::parse(body));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_OursMsgpack);
BENCHMARK(BM_HandLoopMsgpack);
BENCHMARK(BM_NlohmannMsgpackTree);
BENCHMARK(BM_NlohmannMsgpackStructs);
BENCHMARK(BM_OursJson);
BENCHMARK(BM_NlohmannJsonTree);
BENCHMARK(BM_NlohmannJsonStructs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"BM_HandLoopMsgpack", "BM_OursMsgpack"},
                          {"BM_NlohmannMsgpackTree", "BM_OursMsgpack"},
                          {"BM_NlohmannMsgpackStructs", "BM_OursMsgpack"},
                          {"BM_NlohmannJsonTree", "BM_OursJson"},
                          {"BM_NlohmannJsonStructs", "BM_OursJson"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
