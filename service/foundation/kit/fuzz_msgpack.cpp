// libFuzzer target: the MessagePack reader must refuse any input cleanly.
#include <cstddef>
#include <cstdint>

#include "kit/msgpack.h"

namespace {
struct Sample {
  std::string A;
  uint32_t B = 0;
  int8_t C = 0;
  double D = 0;
  kit::Slice<std::string> E;
  std::map<std::string, kit::Slice<int64_t>> F;
  kit::Bytes G;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Sample, A).Mp("a"), KIT_FIELD(Sample, B).Mp("b"), KIT_FIELD(Sample, C).Mp("c"),
                       KIT_FIELD(Sample, D).Mp("d"), KIT_FIELD(Sample, E).Mp("e"), KIT_FIELD(Sample, F).Mp("f"),
                       KIT_FIELD(Sample, G).Mp("g"));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kit::mp::CheckValue(in);
  Sample s;
  if (!kit::mp::Unmarshal(in, s)) {
    auto out = kit::mp::Marshal(s);
    Sample again;
    if (!out.ok() || kit::mp::Unmarshal(*out, again)) __builtin_trap();
  }
  return 0;
}
