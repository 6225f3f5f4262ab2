#include "storage_double.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "svctest/temp_dir.h"

namespace {

class StorageDoubleFixtureTest : public svctest::TempDirTest {};

TEST_F(StorageDoubleFixtureTest, StartsServesOverBothProtocolsAndStops) {
  doubles::StorageDouble d(P("state"));
  auto s = nlohmann::json::parse(d.Control("POST", "/sessions", R"({"type":1,"storageId":7,"csetId":12})").body);
  const std::string base = "https://" + d.ServiceHost();
  for (bool h2 : {true, false}) {
    auto ping = d.Request("GET", base + "/control/v1/ping", {"Accept:", "User-Agent:"}, "", h2);
    EXPECT_EQ(ping.status, 200);
    auto cfg = d.Request("POST", base + "/control/v2/storages/7/csets/12/syncconfig",
                         {"Content-Type: application/json", "Accept: application/json",
                          "X-Kzt-Accesstoken-Jwt: " + s["accessToken"].get<std::string>(),
                          "X-Kzt-Sessionid: " + s["id"].get<std::string>()},
                         R"({"workloadName":"fs"})", h2);
    ASSERT_EQ(cfg.status, 200) << cfg.body;
    EXPECT_EQ(nlohmann::json::parse(cfg.body)["weightingFactor"], 1048576);
  }
  EXPECT_EQ(d.Control("GET", "/violations").body, "[]");
  EXPECT_EQ(d.Stop(), 0);
}

TEST_F(StorageDoubleFixtureTest, RecordsAViolation) {
  doubles::StorageDouble d(P("state"));
  auto r = d.Request("GET", "https://" + d.ServiceHost() + "/control/v1/ping", {"Content-Type: application/json"}, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(d.Control("GET", "/violations").body, "[]");
}

}  // namespace
