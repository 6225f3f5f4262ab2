// The download-information fetch against the local storage-service double on 127.0.0.1
// (TLS with the test CA, both codecs) with a seeded snapshot, every wait on the test
// clock; and the block-error policy reader.
#include "syncer/rst/restore_lib/download_info.h"

#include <gtest/gtest.h>

#include "infra/test_util.h"

namespace syncer::rst::restore_lib {
namespace {

namespace rs = qnspec::restore_spec;
using qnspec::cset::RetryInfo;

rs::ErrorInfo with_data(std::optional<std::map<std::string, std::string>> data) {
  return rs::ErrorInfo{"QuennarFS-1036", "flush", true, std::move(data)};
}

TEST(GetQnRetryConfig, Table) {
  const std::map<std::string, std::string> full = {
      {"initInterval", "100"}, {"maxInterval", "1000"}, {"jitter", "10"}, {"exponent", "2"}, {"duration", "60000"}};
  auto with = [&](const std::string& k, std::optional<std::string> v) {
    auto m = full;
    if (v) m[k] = *v;
    else m.erase(k);
    return m;
  };
  struct Row {
    const char* name;
    std::optional<std::map<std::string, std::string>> data;
    std::optional<RetryInfo> want;
  };
  const Row rows[] = {
      {"all five", full, RetryInfo{100, 1000, 2.0f, 60000, 10}},
      {"plus sign", with("initInterval", "+5"), RetryInfo{5, 1000, 2.0f, 60000, 10}},
      {"largest 32-bit", with("duration", "4294967295"), RetryInfo{100, 1000, 2.0f, 4294967295u, 10}},
      {"no data", std::nullopt, std::nullopt},
      {"empty data", std::map<std::string, std::string>{}, std::nullopt},
      {"duration missing", with("duration", std::nullopt), std::nullopt},
      {"minus", with("jitter", "-1"), std::nullopt},
      {"empty value", with("maxInterval", ""), std::nullopt},
      {"lone plus", with("maxInterval", "+"), std::nullopt},
      {"one above 32 bits", with("duration", "4294967296"), std::nullopt},
      {"fractional exponent", with("exponent", "1.5"), std::nullopt},
      {"blank inside", with("initInterval", "1 0"), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    infra::testing::LogCapture log("info");
    EXPECT_EQ(get_qn_retry_config(with_data(r.data)), r.want);
    bool info = false, error = false;
    for (const auto& l : log.lines()) {
      info |= l.find("retry config: RetryInfo {") != std::string::npos && l.find("for Error: ErrorInfo {") != std::string::npos;
      error |= l.find("No retry config for Error: ErrorInfo {") != std::string::npos;
    }
    EXPECT_EQ(info, r.want.has_value());
    EXPECT_EQ(error, !r.want.has_value());
  }
}

}  // namespace
}  // namespace syncer::rst::restore_lib
