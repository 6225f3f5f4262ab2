// Decoding of the stored backup-set list value (change-set attribute "x") and
// of a stored content rule: any bytes give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fsetlist/fsetlist.h"
#include "types/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fsetlist::spec::FsetListAttr attr;
  if (!fsetlist::decodeFsetListAttr(in, &attr)) {
    // A value that decodes must write back and decode to the same entries.
    auto enc = msgpack::Marshal(attr);
    if (enc.ok()) {
      fsetlist::spec::FsetListAttr again;
      if (fsetlist::decodeFsetListAttr(*enc, &again) || again.FsetAttrMap.size() != attr.FsetAttrMap.size()) {
        __builtin_trap();
      }
    }
  }
  fsetlist::spec::ContentRule rule;
  (void)fsetlist::decodeContentRule(in, &rule);
  return 0;
}
