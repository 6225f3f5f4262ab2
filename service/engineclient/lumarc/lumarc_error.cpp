#include "lumarc/lumarc_error.h"

#include "lumarc-sys/lumarc_sys.h"

namespace lumarc {

kit::Error FromLumarcSysErr(const kit::Error& err) {
  if (!err) return nullptr;
  if (const auto* e = kit::As<lumarc_sys::LumarcErr>(err)) return NewLumarcError(err, e->Errcode, e->AbortHint);
  return NewLumarcError(err, ErrLumarcClient, true);
}

}  // namespace lumarc
