// A 1,000-item listing page (4 small attributes, 1 block-stored attribute, 2
// components of 3 chunks each) turned into C records and released, beside a
// hand-written loop that makes and frees the same C records from the same wire
// records. Compare items_per_second (goal: the conversion at most 1.2x slower).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "list_records.h"

namespace {

using namespace qnspec::restore_spec;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

ListObjectsResponse make_page() {
  ListObjectsResponse r;
  r.next_cookie = "cookie-0123456789";
  for (int i = 0; i < 1000; ++i) {
    ListResponseItem it;
    it.path = "/Users/someone/Documents/project/file-" + std::to_string(i) + ".dat";
    it.stat.sync_method = "File1M";
    it.stat.stat_attr = bytes_of("0123456789012345678901234567890123456789ab");
    it.attrs.emplace();
    for (int a = 0; a < 4; ++a) {
      ListAttrsResponse at;
      at.attr_id = "attr-" + std::to_string(a);
      at.attr_buf = bytes_of("small-value-" + std::to_string(a));
      it.attrs->push_back(std::move(at));
    }
    ListAttrsResponse big;
    big.attr_id = "large";
    big.block_id = "blk-" + std::to_string(i);
    it.attrs->push_back(std::move(big));
    it.components.emplace();
    for (int c = 0; c < 2; ++c) {
      ListComponentItem comp;
      comp.id = "component-" + std::to_string(c);
      comp.stat.sync_method = "File64K";
      comp.chunks.emplace();
      for (int k = 0; k < 3; ++k) {
        FileChunk ch;
        ch.block_id = "block-id-0123456789-" + std::to_string(k);
        ch.checksum = bytes_of("0123456789abcdef0123456789abcdef");
        ch.checksum_algo = "SHA-256";
        ch.offset = uint64_t(k) << 16;
        ch.size = 65536;
        comp.chunks->push_back(std::move(ch));
      }
      it.components->push_back(std::move(comp));
    }
    r.paths.push_back(std::move(it));
  }
  return r;
}

const ListObjectsResponse& page() {
  static const ListObjectsResponse p = make_page();
  return p;
}

void BM_FromListRpWithSmallAttrs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = page();
    state.ResumeTiming();
    auto v = syncer_ipc::types::from_list_rp_with_small_attrs(std::move(copy));
    benchmark::DoNotOptimize(v.elements.ptr);
    free_qn_objects(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_FromListRpWithSmallAttrs);

// The reference: plain malloc/memcpy for every Buffer and array, then free.
Buffer copy_buf(const void* p, size_t n) {
  if (n == 0) return Buffer{nullptr, 0, 0, 1};
  auto* d = static_cast<uint8_t*>(std::malloc(n));
  std::memcpy(d, p, n);
  return Buffer{d, n, n, 1};
}
Buffer copy_str(const std::string& s) { return copy_buf(s.data(), s.size()); }
Buffer copy_vec(const std::optional<std::vector<uint8_t>>& v) {
  return v ? copy_buf(v->data(), v->size()) : Buffer{nullptr, 0, 0, 1};
}
void free_buf(Buffer b) { std::free(b.ptr); }
ErrObj no_err() { return ErrObj{{nullptr, 0, 0, 1}, {nullptr, 0, 0, 1}}; }

void BM_HandWrittenLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = page();
    state.ResumeTiming();
    auto n = copy.paths.size();
    auto* objs = static_cast<QnObj*>(std::malloc(sizeof(QnObj) * n));
    for (size_t i = 0; i < n; ++i) {
      auto& it = copy.paths[i];
      QnObj& o = objs[i];
      o = QnObj{};
      o.path = copy_str(it.path);
      o.qn_obj_stat = QnObjStat{it.stat.du_size, it.stat.mtime, it.stat.size, copy_str(it.stat.sync_method),
                                copy_vec(it.stat.stat_attr)};
      auto* attrs = static_cast<QnObjAttr*>(std::malloc(sizeof(QnObjAttr) * it.attrs->size()));
      size_t na = 0;
      for (auto& a : *it.attrs)
        if (!a.block_id || a.block_id->empty()) attrs[na++] = QnObjAttr{copy_str(a.attr_id), copy_vec(a.attr_buf)};
      o.attrs = ObjVec_QnObjAttr{attrs, na, it.attrs->size()};
      o.large_attrs_exist = na != it.attrs->size();
      o.err_obj = no_err();
      o.blob_checksum = o.target_path = Buffer{nullptr, 0, 0, 1};
      o.ckpt_info_ptr = nullptr;
      auto* comps = static_cast<FetchComponentInfo*>(std::malloc(sizeof(FetchComponentInfo) * it.components->size()));
      for (size_t c = 0; c < it.components->size(); ++c) {
        auto& ic = (*it.components)[c];
        auto& fc = comps[c];
        fc = FetchComponentInfo{};
        fc.id = copy_str(ic.id);
        fc.stat = QnObjStat{0, 0, 0, copy_str(ic.stat.sync_method), copy_vec(ic.stat.stat_attr)};
        auto* chunks = static_cast<ChunkObj*>(std::malloc(sizeof(ChunkObj) * ic.chunks->size()));
        for (size_t k = 0; k < ic.chunks->size(); ++k) {
          auto& ch = (*ic.chunks)[k];
          chunks[k] = ChunkObj{copy_str(ch.block_id), copy_buf(ch.checksum.data(), ch.checksum.size()),
                               copy_str(ch.checksum_algo), no_err(), ch.offset, ch.size, ch.success};
        }
        fc.chunks = ObjVec_ChunkObj{chunks, ic.chunks->size(), ic.chunks->size()};
        fc.attrs = ObjVec_QnObjAttr{nullptr, 0, 0};
        fc.err_obj = no_err();
      }
      o.components = ObjVec_FetchComponentInfo{comps, it.components->size(), it.components->size()};
    }
    QnObjVec v{copy_str(copy.next_cookie), ObjVec_QnObj{objs, n, n}};
    benchmark::DoNotOptimize(v.elements.ptr);
    free_buf(v.cookie);
    for (size_t i = 0; i < n; ++i) {
      auto& o = objs[i];
      free_buf(o.path);
      free_buf(o.qn_obj_stat.sync_method);
      free_buf(o.qn_obj_stat.stat_attr);
      for (size_t a = 0; a < o.attrs.len; ++a) {
        free_buf(o.attrs.ptr[a].attr_id);
        free_buf(o.attrs.ptr[a].attr_buf);
      }
      std::free(o.attrs.ptr);
      for (size_t c = 0; c < o.components.len; ++c) {
        auto& fc = o.components.ptr[c];
        free_buf(fc.id);
        free_buf(fc.stat.sync_method);
        free_buf(fc.stat.stat_attr);
        for (size_t k = 0; k < fc.chunks.len; ++k) {
          free_buf(fc.chunks.ptr[k].block_id);
          free_buf(fc.chunks.ptr[k].checksum);
          free_buf(fc.chunks.ptr[k].checksum_algo);
        }
        std::free(fc.chunks.ptr);
      }
      std::free(o.components.ptr);
    }
    std::free(objs);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_HandWrittenLoop);

}  // namespace

BENCHMARK_MAIN();
