#include "qnproxy/base64.h"

namespace qnproxy::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

infra::Expected<std::vector<uint8_t>, std::string> decode(std::string_view in) {
  if (in.size() % 4 == 1) return infra::unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
  if (in.size() % 4 != 0) return infra::unexpected(std::string("Invalid padding"));
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  const size_t data_len = in.size() - pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int v = value_of(static_cast<unsigned char>(in[i]));
    if (v < 0) {
      return infra::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(in[i])) + ", offset " +
                               std::to_string(i) + ".");
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The last symbol's unused bits must be zero (a canonical encoding).
  if (bits > 0 && acc != 0) {
    return infra::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[data_len - 1])) +
                             ", offset " + std::to_string(data_len - 1) + ".");
  }
  return out;
}

}  // namespace qnproxy::base64
