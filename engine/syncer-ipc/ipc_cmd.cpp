#include "ipc_cmd.h"

#include <cstdio>
#include <type_traits>
#include <utility>

namespace syncer_ipc {

namespace {

template <size_t... I>
constexpr bool numbers_match(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, IpcCmd>::kNum == I) && ...);
}
static_assert(kIpcCmdCount == 86);
static_assert(numbers_match(std::make_index_sequence<kIpcCmdCount>{}),
              "command numbers follow declaration order");

// Appends one code point's escape the way a debug form writes it.
void append_escaped_byte_run(std::string& out, std::string_view s, bool lossy_bytes) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char b[16];
      std::snprintf(b, sizeof b, "\\u{%x}", c);
      out += b;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Multi-byte sequence: copy it when it is well formed.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool ok = n != 0 && n <= 4 && c < 0xf5 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, lossy_bytes ? "\\x%02X" : "\\x%02x", c);
      out += b;
      ++i;
    }
  }
}

struct FieldWriter {
  std::string& out;
  void sep(std::string_view name) {
    out += ", ";
    out += name;
    out += '=';
  }
  void operator()(std::string_view name, const std::string& v) { sep(name); out += debug_text(v); }
  void operator()(std::string_view name, const PathBytes& v) { sep(name); out += debug_path(v.bytes); }
  void operator()(std::string_view name, bool v) { sep(name); out += v ? "true" : "false"; }
  void operator()(std::string_view name, uint64_t v) { sep(name); out += std::to_string(v); }
  void operator()(std::string_view name, int64_t v) { sep(name); out += std::to_string(v); }
  void operator()(std::string_view name, const Texts& v) {
    sep(name);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += debug_text(v[i]);
    }
    out += ']';
  }
  void operator()(std::string_view name, const std::vector<PathBytes>& v) {
    sep(name);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += debug_path(v[i].bytes);
    }
    out += ']';
  }
  void operator()(std::string_view name, const std::vector<uint64_t>& v) {
    sep(name);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(v[i]);
    }
    out += ']';
  }
  template <class T>
  void operator()(std::string_view name, const std::shared_ptr<T>& v) {
    sep(name);
    out += v ? debug_form(*v) : std::string("None");
  }
};

void file_fields(std::string& out, const FileRef& file, bool full, const FileStatRef& stat) {
  FieldWriter w{out};
  FileDebugFields d;
  if (file) d = file_debug_fields(*file);
  w("file_id", d.file_id);
  if (full) {
    w("comp_algo", d.comp_algo);
    w("comp_level", d.comp_level);
    w("sync_method", d.sync_method);
  }
  w("path", PathBytes{d.path});
  if (full) w("size", stat ? stat->size : uint64_t{0});
}

// Variants whose text form shows something besides the name.
template <class T>
constexpr bool kTextShowsMore = std::is_same_v<T, cmd::InitHCache> || std::is_same_v<T, cmd::InitMap> ||
                                std::is_same_v<T, cmd::CommitFile> || std::is_same_v<T, cmd::CloseFile> ||
                                std::is_same_v<T, cmd::BackupMultiSnapshotsLookup> || !requires { T::kShowsNoFields; };

}  // namespace

std::string debug_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  append_escaped_byte_run(out, s, false);
  out += '"';
  return out;
}

std::string debug_path(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  append_escaped_byte_run(out, bytes, true);
  out += '"';
  return out;
}

std::string_view cmd_name(const IpcCmd& c) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kName; }, c);
}

Report report_kind(const IpcCmd& c) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kReport; }, c);
}

bool text_form_is_name(const IpcCmd& c) {
  return std::visit([](const auto& v) { return !kTextShowsMore<std::decay_t<decltype(v)>>; }, c);
}

std::string text_form_of_name(std::string_view name) {
  std::string out = "Cmd=IpcCmd::";
  out += name;
  return out;
}

std::string text_form(const IpcCmd& c) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        out = text_form_of_name(T::kName);
        if constexpr (std::is_same_v<T, cmd::InitHCache> || std::is_same_v<T, cmd::InitMap>) {
          out += " hctype=";
          out += v.hctype ? debug_form(*v.hctype) : std::string("None");
        } else if constexpr (std::is_same_v<T, cmd::CommitFile>) {
          file_fields(out, v.file, true, v.stat);
        } else if constexpr (std::is_same_v<T, cmd::CloseFile>) {
          file_fields(out, v.file, false, nullptr);
        } else {
          v.fields(FieldWriter{out});
          if constexpr (std::is_same_v<T, cmd::BackupMultiSnapshotsLookup>) out += '.';
        }
      },
      c);
  return out;
}

std::string debug_form(const IpcRequest& r) {
  std::string out = "IpcRequest { reqid: ";
  out += std::to_string(r.reqid);
  out += ", cmd: ";
  out += text_form(r.cmd);
  out += " }";
  return out;
}

}  // namespace syncer_ipc
