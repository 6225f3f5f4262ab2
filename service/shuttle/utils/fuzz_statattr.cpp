// libFuzzer target: the readers of stored stat attributes and attribute maps
// must refuse any server bytes cleanly, allocating no more than the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "utils/statattr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = utils::UnmarshalStatAttr(in); r.ok()) {
    // What decodes and fits the limits writes back to a form that decodes the same.
    if (r->MetaChDetector.size() <= spec::LimitMetaChDetector && r->DataChDetector.size() <= spec::LimitDataChDetector) {
      auto again = utils::MarshalStatAttr(*r, spec::StatAttrV1);
      if (!again.ok() || !(*utils::UnmarshalStatAttr(*again) == *r)) __builtin_trap();
    }
  }
  // The same bytes as an attribute map: entries of a name length byte, the
  // name, a value length byte and the value.
  std::map<std::string, std::string> attrs;
  size_t i = 0;
  while (i < in.size()) {
    size_t n = static_cast<uint8_t>(in[i++]);
    std::string name(in.substr(i, n));
    i += std::min(n, in.size() - i);
    if (i >= in.size()) break;
    size_t m = static_cast<uint8_t>(in[i++]);
    attrs[name] = std::string(in.substr(i, m));
    i += std::min(m, in.size() - i);
  }
  (void)utils::GetActiveAttrFromAttrMap(attrs);
  return 0;
}
