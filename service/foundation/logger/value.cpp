#include "value.h"

#include <charconv>
#include <cmath>

namespace logger {

std::string FormatFloat(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest digits in scientific form tell the decimal exponent.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                    std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (v == 0) exp = 0;
  if (exp < -4 || exp >= 6) return sci;
  res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                               std::chars_format::fixed)
               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kText:
    case Kind::kError:
      return text_;
    case Kind::kSigned:
      return std::to_string(i_);
    case Kind::kUnsigned:
      return std::to_string(u_);
    case Kind::kFloat:
      return FormatFloat(f_, single_);
    case Kind::kBool:
      return u_ ? "true" : "false";
    case Kind::kList: {
      std::string s = "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i) s += ' ';
        s += (*list_)[i].Text();
      }
      return s + "]";
    }
    case Kind::kMap: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, v] : *map_) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + v.Text();
      }
      return s + "]";
    }
  }
  return {};
}

}  // namespace logger
