#include "restsdk/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace restsdk::redact {
namespace {

constexpr std::array<std::string_view, 5> kElements = {"SignatureProvided", "StringToSignBytes", "StringToSign",
                                                       "CanonicalRequestBytes", "CanonicalRequest"};
// Lower case: parameter names compare without case.
constexpr std::array<std::string_view, 5> kParams = {"x-amz-signature", "x-amz-credential", "x-amz-security-token",
                                                     "signature", "sig"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool secret_param(std::string_view name) {
  const std::string l = lower(name);
  for (auto p : kParams)
    if (l == p) return true;
  return false;
}

// Replaces [from, to) of both texts (the original and its lower-case twin) by the blank.
void blank(std::string& s, std::string& l, size_t from, size_t to) {
  s.replace(from, to - from, kBlank);
  l.replace(from, to - from, lower(kBlank));
}

// <Tag>secret</Tag>, also with attributes on the opening tag.
void blank_elements(std::string& s, std::string& l) {
  for (auto tag : kElements) {
    const std::string open = "<" + lower(tag);
    const std::string close = "</" + lower(tag) + ">";
    size_t pos = 0;
    while ((pos = l.find(open, pos)) != std::string::npos) {
      const size_t after = pos + open.size();
      if (after >= l.size() || (l[after] != '>' && l[after] != ' ')) {
        pos = after;
        continue;
      }
      const size_t gt = l.find('>', after);
      if (gt == std::string::npos) break;
      size_t end = l.find(close, gt + 1);
      if (end == std::string::npos) end = l.size();
      if (end > gt + 1) blank(s, l, gt + 1, end);
      pos = gt + 1;
    }
  }
}

// name=value, where name is a whole word; the value runs to &, blank, quote, < or the end.
void blank_params(std::string& s, std::string& l) {
  for (auto p : kParams) {
    size_t pos = 0;
    while ((pos = l.find(p, pos)) != std::string::npos) {
      const size_t end_name = pos + p.size();
      const bool starts_word = pos == 0 || !is_word(l[pos - 1]);
      if (!starts_word || end_name >= l.size() || l[end_name] != '=') {
        pos = end_name;
        continue;
      }
      size_t v = end_name + 1, e = v;
      while (e < l.size() && l[e] != '&' && l[e] != '"' && l[e] != '\'' && l[e] != '<' && l[e] != '\\' &&
             !std::isspace(static_cast<unsigned char>(l[e])))
        ++e;
      if (e > v) blank(s, l, v, e);
      pos = v;
    }
  }
}

// The value that follows a secret parameter's name: <QueryParameterName>sig</QueryParameterName>
// <QueryParameterValue>..</QueryParameterValue>, or the debug form's query_parameter_value.
void blank_named_value(std::string& s, std::string& l, std::string_view name_open, std::string_view name_close,
                       std::string_view value_open, std::string_view value_close) {
  size_t pos = 0;
  while ((pos = l.find(name_open, pos)) != std::string::npos) {
    const size_t n = pos + name_open.size();
    const size_t ne = l.find(name_close, n);
    if (ne == std::string::npos) return;
    if (!secret_param(std::string_view(s).substr(n, ne - n))) {
      pos = ne;
      continue;
    }
    const size_t v = l.find(value_open, ne);
    if (v == std::string::npos) return;
    const size_t vs = v + value_open.size();
    const size_t ve = l.find(value_close, vs);
    if (ve == std::string::npos) return;
    if (ve > vs) blank(s, l, vs, ve);
    pos = vs;
  }
}

// Azure: "The MAC signature found in the HTTP request '<signature>' is not ...".
void blank_quoted_signatures(std::string& s, std::string& l) {
  size_t pos = 0;
  while ((pos = l.find("signature", pos)) != std::string::npos) {
    size_t q = pos + 9;
    const size_t limit = std::min(l.size(), q + 64);  // the quote follows within the sentence
    while (q < limit && l[q] != '\'' && l[q] != '.' && l[q] != '\n' && l[q] != '<' && l[q] != '"') ++q;
    if (q >= limit || l[q] != '\'') {
      pos += 9;
      continue;
    }
    const size_t e = l.find('\'', q + 1);
    if (e == std::string::npos) return;
    if (e > q + 1) blank(s, l, q + 1, e);
    pos = q + 1 + kBlank.size() + 1;
  }
}

// Azure: "... Signature provided was <signature>".
void blank_provided_signature(std::string& s, std::string& l) {
  constexpr std::string_view kLead = "signature provided was ";
  size_t pos = 0;
  while ((pos = l.find(kLead, pos)) != std::string::npos) {
    const size_t v = pos + kLead.size();
    size_t e = v;
    while (e < l.size() && l[e] != '"' && l[e] != '\\' && l[e] != '<' && l[e] != '\'' &&
           !std::isspace(static_cast<unsigned char>(l[e])))
      ++e;
    if (e > v) blank(s, l, v, e);
    pos = v;
  }
}

}  // namespace

std::string signatures(std::string_view text) {
  std::string s(text);
  std::string l = lower(text);
  blank_elements(s, l);
  blank_named_value(s, l, "<queryparametername>", "</queryparametername>", "<queryparametervalue>",
                    "</queryparametervalue>");
  blank_named_value(s, l, "query_parameter_name: \"", "\"", "query_parameter_value: \"", "\"");
  blank_params(s, l);
  blank_quoted_signatures(s, l);
  blank_provided_signature(s, l);
  return s;
}

}  // namespace restsdk::redact
