#include <algorithm>
#include "arg_objects.h"

#include <cstring>

#include "engine_objects.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "text_args.h"

namespace csyncer {

namespace {

// Where the first invalid sequence starts and how long it is (none when the text
// ends inside a sequence), in the decoder's own error form.
std::string utf8_error_debug(std::string_view s) {
  // Find the longest valid prefix.
  size_t lo = 0;
  for (size_t n = 1; n <= s.size(); ++n)
    if (is_valid_utf8(s.substr(0, n))) lo = n;
  // A sequence cut by the end of the text has no length.
  bool truncated = false;
  std::string_view rest = s.substr(lo);
  if (rest.size() < 4) {
    // A valid sequence once continuation bytes are added: cut short, not wrong.
    for (size_t add = 1; add + rest.size() <= 4 && !truncated; ++add)
      truncated = is_valid_utf8(std::string(rest) + std::string(add, '\x80'));
  }
  std::string out = "Utf8Error { valid_up_to: " + std::to_string(lo) + ", error_len: ";
  out += truncated ? "None" : "Some(1)";
  out += " }";
  return out;
}

}  // namespace

syncer::error::Error refusal_error(std::string_view argument) {
  return syncer::error::Error(syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::UnexpectedInput,
                                                       std::string(argument) + " is not valid UTF-8"));
}

std::optional<std::string> builder_text(const char* p, std::string_view argument, bool secret) {
  auto t = text_arg(p);
  if (t) return t;
  std::string_view bytes(p, std::strlen(p));
  std::string shown = secret ? std::string("\"SecretString\"") : infra::debugfmt::quoted(bytes);
  VLOG_ERROR("csyncer")
      .message("Utf8Error encountred for " + shown + " Err : " + utf8_error_debug(bytes))
      .field("argument", std::string(argument));
  return std::nullopt;
}

void add_proxy_entry(syncer::Proxy& proxy, Refusal& refusal, const char* proxy_type, const char* addr,
                     const char* user_name, const char* pwd, bool is_auth) {
  auto wipe = [](std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
  };
  auto type = builder_text(proxy_type, "proxy_type");
  auto address = builder_text(addr, "addr");
  auto user = builder_text(user_name, "user_name", true);
  auto password = builder_text(pwd, "pwd", true);
  if (!type || !address || !user || !password) {
    refusal.refuse(!type ? "proxy_type" : !address ? "addr" : !user ? "user_name" : "pwd");
    if (user) wipe(*user);
    if (password) wipe(*password);
    return;
  }
  proxy.add_proxyinfo({std::move(*type), std::move(*address), qnspec::SecretString(std::move(*user)),
                       qnspec::SecretString(std::move(*password)), is_auth});
}

}  // namespace csyncer

namespace syncer_ipc {

std::string debug_form(const BackupParams& v) { return v.v.debug(); }
std::string debug_form(const HCacheType& v) { return v.v.debug(); }
std::string debug_form(const HashMap_String__Vec_u8& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.v) keys.push_back(k);
  return infra::debugfmt::debug(keys);
}
std::string debug_form(const Vec_FetchChunksReq& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.v.size(); ++i) {
    const auto& r = v.v[i];
    if (i) out += ", ";
    out += infra::debugfmt::Record("ListChunksRequestItemV3")
               .field("path", r.path)
               .field("size", r.size)
               .field("start_offset", r.start_offset)
               .field("snapshot_id", r.snapshot_id)
               .finish();
  }
  return out + "]";
}

}  // namespace syncer_ipc
