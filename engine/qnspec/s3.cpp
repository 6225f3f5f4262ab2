#include "qnspec/s3.h"

#include <expat.h>

#include <array>
#include <memory>
#include <optional>

#include "qnspec/log.h"
#include "qnspec/text_forms.h"

namespace qnspec::s3 {
namespace {

constexpr std::array<std::string_view, 10> kNames = {
    "Code",   "Message", "QueryParameterName", "QueryParameterValue", "Reason", "ExtendedErrorDetail",
    "Resource", "HostId", "RequestId",         "AuthenticationErrorDetail"};
constexpr std::array<std::string_view, 10> kFieldNames = {
    "code",     "message", "query_parameter_name", "query_parameter_value", "reason", "extended_error_detail",
    "resource", "host_id", "request_id",           "authentication_error_detail"};

std::string* field(S3ErrorImpl& e, std::size_t k) {
  std::string* fields[] = {&e.code,     &e.message, &e.query_parameter_name, &e.query_parameter_value,
                           &e.reason,   &e.extended_error_detail, &e.resource, &e.host_id,
                           &e.request_id, &e.authentication_error_detail};
  return fields[k];
}

std::string_view local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

int field_index(std::string_view name) {
  const auto local = local_name(name);
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    if (kNames[k] == local) return static_cast<int>(k);
  }
  return -1;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct State {
  XML_Parser parser = nullptr;
  S3ErrorImpl record;
  unsigned seen = 0;
  int depth = 0;                // elements open, root included
  int skip_depth = 0;           // > 0 while inside an unknown child
  int current = -1;             // field whose element is open
  std::string root;
  std::string text;             // text of the current field
  std::string run;              // current run of character data, trimmed when it ends
  bool in_cdata = false;
  bool done = false;
  std::string error;

  void stop(std::string message) {
    if (error.empty()) error = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }
  void end_run() {
    if (current < 0) return run.clear();
    text += trim(run);
    run.clear();
  }
  bool take(int k) {
    if (seen & (1u << k)) {
      stop("duplicate field `" + std::string(kNames[static_cast<std::size_t>(k)]) + "`");
      return false;
    }
    seen |= 1u << k;
    return true;
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<State*>(data);
  if (!s->error.empty()) return;
  s->end_run();
  ++s->depth;
  if (s->depth == 1) {
    s->root = name;
    for (const XML_Char** a = attrs; *a; a += 2) {
      std::string_view attr = a[0];
      if (attr.substr(0, 6) == "xmlns:" || attr == "xmlns") continue;
      const int k = field_index(attr);
      if (k < 0) continue;
      if (!s->take(k)) return;
      *field(s->record, static_cast<std::size_t>(k)) = a[1];
    }
    return;
  }
  if (s->skip_depth > 0) {
    ++s->skip_depth;
    return;
  }
  if (s->current >= 0) {
    s->stop("unexpected token: element <" + std::string(name) + "> inside <" +
            std::string(kNames[static_cast<std::size_t>(s->current)]) + ">");
    return;
  }
  const int k = field_index(name);
  if (k < 0) {
    s->skip_depth = 1;
    return;
  }
  if (!s->take(k)) return;
  s->current = k;
  s->text.clear();
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<State*>(data);
  if (!s->error.empty()) return;
  s->end_run();
  --s->depth;
  if (s->skip_depth > 0) {
    --s->skip_depth;
    return;
  }
  if (s->current >= 0 && s->depth == 1) {
    *field(s->record, static_cast<std::size_t>(s->current)) = std::move(s->text);
    s->text.clear();
    s->current = -1;
    return;
  }
  if (s->depth == 0) {
    (void)name;
    for (int k : {0, 1}) {
      if (!(s->seen & (1u << k))) {
        s->stop("missing field `" + std::string(kNames[static_cast<std::size_t>(k)]) + "`");
        return;
      }
    }
    // Nothing after the root's end is read.
    s->done = true;
    XML_StopParser(s->parser, XML_FALSE);
  }
}

void XMLCALL on_text(void* data, const XML_Char* chars, int len) {
  auto* s = static_cast<State*>(data);
  if (s->current < 0 || s->skip_depth > 0) return;
  if (s->in_cdata) s->text.append(chars, static_cast<std::size_t>(len));
  else s->run.append(chars, static_cast<std::size_t>(len));
}

void XMLCALL on_cdata_start(void* data) {
  auto* s = static_cast<State*>(data);
  s->end_run();
  s->in_cdata = true;
}
void XMLCALL on_cdata_end(void* data) { static_cast<State*>(data)->in_cdata = false; }
void XMLCALL on_comment(void* data, const XML_Char*) { static_cast<State*>(data)->end_run(); }
void XMLCALL on_pi(void* data, const XML_Char*, const XML_Char*) { static_cast<State*>(data)->end_run(); }

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<State*>(data)->stop("document type declarations are not accepted");
}
void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<State*>(data)->stop("entity declarations are not accepted");
}

// The name of the end tag at `offset`, for the mismatch error.
std::string end_tag_at(std::string_view text, long offset) {
  if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) return {};
  auto rest = text.substr(static_cast<std::size_t>(offset));
  if (rest.substr(0, 2) == "</") rest.remove_prefix(2);
  const auto end = rest.find_first_of("> \t\r\n");
  return std::string(rest.substr(0, end));
}

}  // namespace

Decoded<S3ErrorImpl> S3ErrorImpl::read_xml(std::string_view text) {
  if (text.size() > kMaxDocumentSize) return DecodeError{"XML document too large"};
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return DecodeError{"unexpected token: byte-order mark before the root element"};
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                          &XML_ParserFree);
  if (!parser) return DecodeError{"XML parser unavailable"};
  State s;
  s.parser = parser.get();
  XML_SetUserData(s.parser, &s);
  XML_SetElementHandler(s.parser, on_start, on_end);
  XML_SetCharacterDataHandler(s.parser, on_text);
  XML_SetCdataSectionHandler(s.parser, on_cdata_start, on_cdata_end);
  XML_SetCommentHandler(s.parser, on_comment);
  XML_SetProcessingInstructionHandler(s.parser, on_pi);
  XML_SetStartDoctypeDeclHandler(s.parser, on_doctype);
  XML_SetEntityDeclHandler(s.parser, on_entity_decl);
  XML_SetParamEntityParsing(s.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  const auto status = XML_Parse(s.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (s.done) return std::move(s.record);
  if (!s.error.empty()) return DecodeError{s.error};
  if (status == XML_STATUS_OK) return DecodeError{"unexpected end of document"};
  const auto code = XML_GetErrorCode(s.parser);
  std::string message;
  if (code == XML_ERROR_TAG_MISMATCH) {
    message = "end tag </" + end_tag_at(text, XML_GetCurrentByteIndex(s.parser)) + "> does not match start tag";
    message += s.depth == 1 ? " <" + s.root + ">" : std::string(" of the enclosing element");
  } else {
    message = XML_ErrorString(code);
  }
  message += " at line " + std::to_string(XML_GetCurrentLineNumber(s.parser)) + " column " +
             std::to_string(XML_GetCurrentColumnNumber(s.parser) + 1);
  return DecodeError{message};
}

std::string S3ErrorImpl::debug() const {
  std::string out = "S3ErrorImpl { ";
  S3ErrorImpl copy = *this;
  for (std::size_t k = 0; k < kFieldNames.size(); ++k) {
    if (k) out += ", ";
    out += kFieldNames[k];
    out += ": ";
    text::append_quoted(out, *field(copy, k));
  }
  out += " }";
  return out;
}

Decoded<S3ErrorImpl> read_error_body(std::string_view body) {
  auto first = S3ErrorImpl::read_xml(body);
  if (first.ok()) return first;
  log::write(log::Level::Error, "qnspec::s3",
             "Error while parsing s3 error: " + first.error().message +
                 ", attempting to parse by removing BOM characters");
  if (body.size() < 3 || body.substr(0, 3) != "\xEF\xBB\xBF") return first;
  auto second = S3ErrorImpl::read_xml(body.substr(3));
  if (!second.ok()) {
    log::write(log::Level::Error, "qnspec::s3",
               "failed to parse after removing BOM characters, err: " + second.error().message);
  }
  return second;
}

bool is_retryable_code(std::string_view code) {
  return code == "SlowDown" || code == "InternalError" || code == "OperationTimedOut" ||
         code == "ServiceUnavailable";
}

}  // namespace qnspec::s3
