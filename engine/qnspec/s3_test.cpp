#include <gtest/gtest.h>

#include "qnspec/log.h"
#include "qnspec/s3.h"

namespace qnspec {
namespace {

std::vector<std::string> g_lines;
void capture(log::Level, std::string_view, std::string_view message) { g_lines.emplace_back(message); }

struct Row {
  const char* name;
  std::string xml;
  std::string expected;  // "code|message|request_id" or the error
};

std::string outcome(const std::string& xml) {
  auto d = s3::S3ErrorImpl::read_xml(xml);
  if (!d.ok()) return d.error().message;
  return d.value().code + "|" + d.value().message + "|" + d.value().request_id;
}

TEST(S3Error, XmlTable) {
  const std::vector<Row> table = {
      {"plain", "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", "NoSuchKey|gone|"},
      {"declaration and others", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- c --><Error>
  <Code>
     SlowDown
  </Code>
  <Message>Reduce <![CDATA[your <rate>]]></Message>
  <RequestId>R1</RequestId>
  <Unknown><Deep>x</Deep></Unknown>
  stray text
</Error>)",
       "SlowDown|Reduceyour <rate>|R1"},
      {"entities and joined pieces", "<Error><Code>A&amp;B</Code><Message>x<!--c-->y</Message></Error>", "A&B|xy|"},
      {"root attributes", R"(<Error Code="InternalError" Message="m" Other="o"/>)", "InternalError|m|"},
      {"namespace prefix", R"(<s3:Error xmlns:s3="urn:x"><s3:Code>C</s3:Code><s3:Message>M</s3:Message></s3:Error>)",
       "C|M|"},
      {"any root name", "<Oops><Code>C</Code><Message/></Oops>", "C||"},
      {"missing Message", "<Error><Code>C</Code></Error>", "missing field `Message`"},
      {"missing both", "<Error/>", "missing field `Code`"},
      {"attribute and element", R"(<Error Code="C"><Code>C</Code><Message>M</Message></Error>)",
       "duplicate field `Code`"},
      {"element twice", "<Error><Code>C</Code><Code>C</Code><Message>M</Message></Error>", "duplicate field `Code`"},
      {"element in Message", "<Error><Code>C</Code><Message><b>x</b></Message></Error>",
       "unexpected token: element <b> inside <Message>"},
      {"mismatched root end", "<Error><Code>C</Code><Message>M</Message></Wrong>",
       "end tag </Wrong> does not match start tag <Error> at line 1 column 44"},
      {"after root not read", "<Error><Code>C</Code><Message>M</Message></Error><junk", "C|M|"},
      {"doctype refused",
       R"(<!DOCTYPE Error [<!ENTITY x SYSTEM "file:///etc/passwd">]><Error><Code>&x;</Code><Message>M</Message></Error>)",
       "document type declarations are not accepted"},
      {"empty", "", "no element found at line 1 column 1"},
      {"bom needs the retry", "\xEF\xBB\xBF<Error><Code>C</Code><Message>M</Message></Error>",
       "unexpected token: byte-order mark before the root element"},
  };
  for (const auto& row : table) EXPECT_EQ(outcome(row.xml), row.expected) << row.name;
}

TEST(S3Error, ByteOrderMarkReadOnSecondAttemptAndLogged) {
  g_lines.clear();
  log::set_sink(&capture);
  auto d = s3::read_error_body("\xEF\xBB\xBF<Error><Code> SlowDown </Code><Message>M</Message></Error>");
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d.value().code, "SlowDown");
  EXPECT_TRUE(s3::is_retryable_code(d.value().code));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "Error while parsing s3 error: unexpected token: byte-order mark before the root element, attempting to "
            "parse by removing BOM characters");

  g_lines.clear();
  auto bad = s3::read_error_body("\xEF\xBB\xBF<Error><Code>C</Code></Error>");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "missing field `Message`");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1], "failed to parse after removing BOM characters, err: missing field `Message`");
  log::set_sink(nullptr);
}

TEST(S3Error, DebugFormAndRetryableCodes) {
  auto d = s3::S3ErrorImpl::read_xml("<Error><Code>C</Code><Message>say \"hi\"</Message><HostId>h</HostId></Error>");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().debug(),
            "S3ErrorImpl { code: \"C\", message: \"say \\\"hi\\\"\", query_parameter_name: \"\", "
            "query_parameter_value: \"\", reason: \"\", extended_error_detail: \"\", resource: \"\", host_id: \"h\", "
            "request_id: \"\", authentication_error_detail: \"\" }");
  for (auto c : {"SlowDown", "InternalError", "OperationTimedOut", "ServiceUnavailable"}) {
    EXPECT_TRUE(s3::is_retryable_code(c)) << c;
  }
  EXPECT_FALSE(s3::is_retryable_code("slowdown"));
  EXPECT_FALSE(s3::is_retryable_code("AccessDenied"));
  EXPECT_EQ(s3::S3ErrorImpl::read_xml(std::string(s3::kMaxDocumentSize + 1, ' ')).error().message,
            "XML document too large");
}

}  // namespace
}  // namespace qnspec
