#include "syncer/error.h"

#include "infra/debugfmt.h"
#include "infra/error.h"
#include "infra/runtime.h"

namespace syncer::error {
namespace {

const std::string kEmpty;

struct Quote {
  const std::string& s;
};
Quote Q(const std::string& s) { return {s}; }

struct Out {
  std::string s;
  Out& operator<<(std::string_view v) { s += v; return *this; }
  Out& operator<<(const std::string& v) { s += v; return *this; }
  Out& operator<<(const char* v) { s += v; return *this; }
  Out& operator<<(uint64_t v) { s += std::to_string(v); return *this; }
  Out& operator<<(Quote q) { infra::debugfmt::append_quoted(s, q.s); return *this; }
  Out& operator<<(const Wrapped& w) { s += w.display(); return *this; }
};

}  // namespace

// Read-only view with the short names the kind list prints from.
struct KindView {
  const std::string& text;
  const std::string& text2;
  const std::string& path;
  const std::string& path2;
  uint64_t a, b, c;
  const Wrapped& inner;
  explicit KindView(const ErrorKind& k)
      : text(k.text_), text2(k.text2_), path(k.path_value()), path2(k.path2_value()), a(k.a_), b(k.b_), c(k.c_),
        inner(k.inner_) {}
};

int64_t ErrorKind::code_of(Tag tag) {
  switch (tag) {
#define SYNCER_ERROR_CODE(name, code, print) \
  case Tag::name:                            \
    return code;
    SYNCER_ERROR_KINDS(SYNCER_ERROR_CODE)
#undef SYNCER_ERROR_CODE
  }
  return 100001;
}

const char* ErrorKind::name_of(Tag tag) {
  switch (tag) {
#define SYNCER_ERROR_NAME(name, code, print) \
  case Tag::name:                            \
    return #name;
    SYNCER_ERROR_KINDS(SYNCER_ERROR_NAME)
#undef SYNCER_ERROR_NAME
  }
  return "Unknown";
}

const std::string& ErrorKind::path_value() const { return path_ ? *path_ : kEmpty; }
const std::string& ErrorKind::path2_value() const { return path2_ ? *path2_ : kEmpty; }

std::string ErrorKind::to_string() const {
  Out o;
  KindView k(*this);
  switch (tag_) {
#define SYNCER_ERROR_PRINT(name, code, print) \
  case Tag::name:                             \
    print;                                    \
    break;
    SYNCER_ERROR_KINDS(SYNCER_ERROR_PRINT)
#undef SYNCER_ERROR_PRINT
  }
  (void)k;
  return std::move(o.s);
}

Error Error::from_io(const std::error_code& ec) { return from_io(infra::io::Error::from_error_code(ec)); }

// The debug text carries the I/O kind's name (BrokenPipe, TimedOut, ...), which the
// retry rule searches for.
Error Error::from_io(const infra::io::Error& e) {
  return Error(ErrorKind(Tag::Io).inner(Wrapped::of(e, e.to_string(), e.debug())));
}

Error Error::from_io_text(std::string text) {
  std::string dbg = infra::debugfmt::Record("Custom").field("error", text).finish();
  return Error(ErrorKind(Tag::Io).inner(Wrapped(std::move(text), std::move(dbg))));
}

Error Error::from_infra(const infra::error::Error& e) {
  return Error(ErrorKind(Tag::Infra).inner(Wrapped::of(e, e.to_string(), e.debug())));
}

Error Error::from_join(const infra::runtime::JoinError& e) {
  return Error(ErrorKind(Tag::TaskJoin).inner(Wrapped::of(e, e.to_string(), e.debug())));
}

Error Error::map_err_kw_specific() const {
  if (tag() == Tag::Network) return Error(Tag::QuillmereUnavailable);
  return *this;
}

std::string Error::debug() const {
  std::string s = "Error { kind: ";
  s += kind_->to_string();
  s += ", abort_hint: ";
  s += abort_hint() ? "true" : "false";
  s += " }";
  return s;
}

}  // namespace syncer::error
