// libFuzzer target: the JSON reader must refuse any input cleanly.
#include <cstddef>
#include <cstdint>

#include "kit/json.h"

namespace {
struct Sample {
  std::string A;
  uint32_t B = 0;
  int8_t C = 0;
  double D = 0;
  kit::Slice<std::string> E;
  std::map<std::string, kit::json::Value> F;
  kit::Bytes G;
  kit::json::Raw H;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Sample, A), KIT_FIELD(Sample, B), KIT_FIELD(Sample, C), KIT_FIELD(Sample, D),
                       KIT_FIELD(Sample, E), KIT_FIELD(Sample, F), KIT_FIELD(Sample, G), KIT_FIELD(Sample, H));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kit::json::Value v;
  if (!kit::json::Unmarshal(in, v)) {
    auto out = kit::json::Marshal(v);
    if (out.ok()) {
      kit::json::Value again;
      if (kit::json::Unmarshal(*out, again)) __builtin_trap();
    }
  }
  Sample s;
  (void)kit::json::Decode(in, s);
  (void)kit::json::Marshal(s);
  return 0;
}
