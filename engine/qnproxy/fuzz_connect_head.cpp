// CONNECT reply heads from an arbitrary proxy: the line reader, the parser and the
// scheme test never crash; an accepted head stays within its bound.
#include <cstdint>
#include <cstdlib>

#include "qnproxy/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qnproxy::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HeadReader reader;
  size_t i = 0;
  for (;;) {
    std::string_view line;
    if (i < text.size()) {
      const auto lf = text.find('\n', i);
      const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
      line = text.substr(i, end - i);
      i = end;
    }
    auto step = reader.feed_line(line);
    if (!step) break;
    if (*step == HeadReader::Step::Done) {
      if (reader.head().size() > kMaxHeadLen + 2) std::abort();
      break;
    }
  }
  // The parser and the scheme test also see raw input.
  for (std::string_view head : {std::string_view(reader.head()), text}) {
    auto parsed = parse_head(head);
    if (!parsed) continue;
    if (parsed->headers.size() > kMaxHeaders) std::abort();
    (void)get_auth_type(*parsed);
  }
  (void)extract_challenge(qnproxy::http::AuthSupported::Kind::NTLM, text);
  (void)utf8_lossy(text);
  return 0;
}
