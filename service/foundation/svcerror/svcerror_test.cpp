#include "svcerror/svcerror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kit/json.h"
#include "svcerror/job_error.h"
#include "svcerror/validator.h"
#include "types/types.h"

namespace svcerror {
namespace {

std::string Json(const ServiceError& e) {
  auto text = kit::json::Marshal(e);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(ServiceError, BasicRecord) {
  EXPECT_EQ(Json(NewBasicSvcError(BackupJobAlreadyRunning, {"JobID", 7})),
            R"({"errMsg":"Backup job is already running","codePrefix":"PramvelService",)"
            R"("errCode":1001,"escape":true,"retryable":false,"data":{"JobID":7}})");
  EXPECT_EQ(Json(NewBasicSvcError(InternalError)),
            R"({"errMsg":"Internal Error","codePrefix":"PramvelService","errCode":1000,)"
            R"("escape":true,"retryable":false,"data":{}})");
  // An unknown code has no text; nothing fails.
  EXPECT_EQ(NewBasicSvcError(4242).Err, "");
}

TEST(ServiceError, WrappedRecord) {
  auto e = NewWrappedSvcError(DecryptGCMTokenFailed, kit::New("decryption failed"), {"JobID", "j1"});
  EXPECT_EQ(e.Err, "Failed to decrypt GCM token: decryption failed");
  EXPECT_EQ(NewWrappedSvcError(DecryptGCMTokenFailed, nullptr).Err, "Failed to decrypt GCM token");
}

TEST(ServiceError, ItemsToData) {
  std::vector<int> empty_list;
  std::map<std::string, int> empty_map;
  auto e = NewBasicSvcError(ParameterValidationFailed,
                            {"text", "", "list", empty_list, "map", empty_map, "b", "x", "b", "y",
                             "quote", "<a&b>", nullptr, "no key", "n", nullptr, "odd"});
  EXPECT_EQ(kit::json::Marshal(e.Data).value(),
            R"({"b":"y","map":{},"n":null,"odd":"MISSING","quote":"\u003ca\u0026b\u003e"})");
}

TEST(ServiceError, CodeTable) {
  struct Case {
    SvcErrorCode code;
    const char* text;
    int status;
  } cases[] = {
      {1000, "Internal Error", 500},
      {1001, "Backup job is already running", 400},
      {1002, "Failed to decrypt Quennar parameters", 401},
      {1003, "Parameter validation failed", 400},
      {1004, "Failed to decrypt GCM token", 401},
      {1005, "Token has expired", 401},
      {1006, "Backup Job Not Running", 400},
      {1010, "Blocked Network", 500},
      {1015, "User Cancelled backup", 500},
      {1016, "Restore job not running", 400},
      {1017, "Restore is already in progress", 400},
      {1020, "Network Unavailable", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(c.code), c.text) << c.code;
    EXPECT_EQ(HTTPStatus(c.code), c.status) << c.code;
  }
}

// A job error whose predicates answer from a set of flags.
enum Flag : unsigned {
  kProxy = 1 << 0,
  kNetwork = 1 << 1,
  kCert = 1 << 2,
  kUnavailable = 1 << 3,
  kRetry = 1 << 4,
  kCancelled = 1 << 5,
  kNoSpace = 1 << 6,
  kTokenExpired = 1 << 7,
  kBlack = 1 << 8,
  kWhite = 1 << 9,
  kNoInterface = 1 << 10,
};

class FakeJobError : public kit::ErrorValue, public types::OstrandError {
 public:
  explicit FakeJobError(unsigned flags) : f_(flags) {}
  std::string Text() const override { return "job failed"; }
  bool IsBackupWindowExpired() const override { return false; }
  bool IsErrCacheIO() const override { return false; }
  bool IsErrCacheUnavailable() const override { return false; }
  bool IsErrCacheVolumeFull() const override { return false; }
  bool IsErrCacheVolumeUnmounted() const override { return false; }
  bool IsNetworkError() const override { return f_ & kNetwork; }
  bool IsNetworkInterfaceBlackListedError() const override { return f_ & kBlack; }
  bool IsNetworkInterfaceUnavailableError() const override { return f_ & kNoInterface; }
  bool IsNetworkInterfaceWhiteListedError() const override { return f_ & kWhite; }
  bool IsNoSpaceLeft() const override { return f_ & kNoSpace; }
  bool IsProxyAuthenticationError() const override { return f_ & kProxy; }
  bool IsServerCertificateError() const override { return f_ & kCert; }
  bool IsServiceUnavailableError() const override { return f_ & kUnavailable; }
  bool IsSessionCancelled() const override { return f_ & kCancelled; }
  bool IsSessionRetry() const override { return f_ & kRetry; }
  bool IsTokenExpired() const override { return f_ & kTokenExpired; }

 private:
  unsigned f_;
};

class CodedError : public kit::ErrorValue, public types::ErrorCode {
 public:
  explicit CodedError(std::int64_t code) : code_(code) {}
  std::string Text() const override { return "coded"; }
  std::int64_t Code() const override { return code_; }

 private:
  std::int64_t code_;
};

TEST(GetJobErrorCode, Precedence) {
  struct Case {
    unsigned flags;
    SvcErrorCode want;
  } cases[] = {
      {0, 1000},
      {kProxy | kNetwork, 1007},
      {kNetwork | kTokenExpired, 1008},
      {kCert | kUnavailable, 1009},
      {kUnavailable, 1011},
      {kRetry | kCancelled, 1011},
      {kCancelled | kNoSpace, 1012},
      {kNoSpace | kTokenExpired, 1013},
      {kTokenExpired | kBlack, 1014},
      {kBlack | kWhite, 1018},
      {kWhite | kNoInterface, 1019},
      {kNoInterface, 1020},
  };
  for (const auto& c : cases) {
    auto err = kit::Wrap(kit::Make<FakeJobError>(c.flags), "backup failed");
    EXPECT_EQ(GetJobErrorCode(err), c.want) << c.flags;
  }
  EXPECT_EQ(GetJobErrorCode(kit::New("plain")), 1000);
  EXPECT_EQ(GetJobErrorCode(nullptr), 1000);
}

TEST(GetJobErrorCode, Aborted) {
  EXPECT_TRUE(CheckIfAborted(kit::Wrap(kit::Make<FakeJobError>(kCancelled), "ctx")));
  EXPECT_FALSE(CheckIfAborted(kit::Make<FakeJobError>(kNetwork)));
  EXPECT_FALSE(CheckIfAborted(kit::New("plain")));
}

TEST(GetJobErrorCode, FileLevelCodes) {
  auto coded = [](std::int64_t c) { return kit::Wrap(kit::Make<CodedError>(c), "read"); };
  EXPECT_EQ(GetFileLevelErrorCode(coded(300003)), 1000);
  EXPECT_EQ(GetFileLevelErrorCode(coded(300004)), 300004);
  EXPECT_EQ(GetFileLevelErrorCode(coded(300011)), 300011);
  EXPECT_EQ(GetFileLevelErrorCode(kit::New("plain")), 1000);
  EXPECT_EQ(GetErrorCode(coded(300003)), 300003);
  EXPECT_EQ(GetErrorCode(kit::New("plain")), -1);
}

TEST(JobError, Json) {
  models::JobError e{1013, "No Space Left:disk full", std::nullopt};
  EXPECT_EQ(kit::json::Marshal(e).value(),
            R"({"jobErrorCode":1013,"jobErrorMsg":"No Space Left:disk full","extraData":null})");
  e.ExtraData = std::map<std::string, std::string>{{"path", "/a"}};
  EXPECT_EQ(kit::json::Marshal(e).value(),
            R"({"jobErrorCode":1013,"jobErrorMsg":"No Space Left:disk full","extraData":{"path":"/a"}})");
}

}  // namespace
}  // namespace svcerror

namespace validator {
namespace {

TEST(ValidateSessionInfo, MandatoryFields) {
  models::SessionInfo info;
  EXPECT_EQ(ValidateSessionInfo(info).Text(),
            "invalid Session Info :\nQuennarAddr: field is mandatory,\nRefreshToken: field is "
            "mandatory,\nSessionID: field is mandatory,\nTenantID: field is mandatory");
  info.QuennarAddr = "qn.example";
  info.SessionID = "s";
  EXPECT_EQ(ValidateSessionInfo(info).Text(),
            "invalid Session Info :\nRefreshToken: field is mandatory,\nTenantID: field is mandatory");
  info.RefreshToken = "r";
  info.TenantID = "t";
  EXPECT_FALSE(ValidateSessionInfo(info));  // change-set and storage ids are not checked
}

}  // namespace
}  // namespace validator
