// libFuzzer target: the stored records a restore hands back (attribute blob,
// ACL records) must be refused cleanly when bad.
#include <cstddef>
#include <cstdint>

#include "statlib/statlib.h"
#include "xattrlib/xattrlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kit::Bytes in(data, size);
  if (size > 0) {
    auto attrs = xattrlib::DecodeBlob(in);
    if (attrs.ok()) {
      auto again = xattrlib::EncodeBlob(*attrs);
      (void)again;
    }
  }
  (void)statlib::UnmarshalACLv3(in);
  (void)statlib::UnmarshalACLv1(in);
  return 0;
}
