#include "qnspec/expunge.h"

#include "qnspec/record_codec.h"

namespace qnspec::expunge {

struct PathStringKind {
  static constexpr std::string_view kExpected = "path string";

  static bool read(MpReader& r, std::string& out) {
    MpHead h;
    if (!r.head(h)) return false;
    if (h.type != MpType::Str && h.type != MpType::Bin) return wire::mp_invalid_type(r, h, kExpected);
    std::string_view s;
    if (!r.payload(h.len, s)) return false;
    if (!text::is_utf8(s)) return r.fail("invalid value: byte array, expected path string");
    out.assign(s);
    return true;
  }
  static bool read(JsonReader& r, std::string& out) {
    if (r.peek() != '"') return r.invalid_type(kExpected);
    return r.string(out);
  }
  static void debug(std::string& out, const std::string& v) { text::append_quoted(out, v); }

  template <class Writer>
  static void write(Writer& w, const std::string& v) {
    if (!text::is_utf8(v)) return w.fail(std::string(kInvalidPathText));
    w.str(v);
  }
};

QNSPEC_DEFINE_READERS(ErrorInfo)
QNSPEC_DEFINE_READERS(ExpungeStartResponse)
QNSPEC_DEFINE_READERS(ExpungeCommitResponse)
QNSPEC_DEFINE_READERS(BatchExpungeStartResponse)
QNSPEC_DEFINE_READERS(BatchExpungeCommitResponse)
QNSPEC_DEFINE_WRITERS(ExpungeStartRequest)
QNSPEC_DEFINE_WRITERS(ExpungeCommitRequest)
QNSPEC_DEFINE_WRITERS(BatchExpungeStartRequest)
QNSPEC_DEFINE_WRITERS(BatchExpungeCommitRequest)

std::string ErrorInfo::debug() const { return wire::debug_string(*this); }

std::string debug(const std::optional<ErrorInfo>& error) {
  std::string out;
  wire::Kind<std::optional<ErrorInfo>>::debug(out, error);
  return out;
}

}  // namespace qnspec::expunge
