#include "secret/ambrel.h"

#include <cstdlib>
#include <memory>

#include "keychain/native.h"

namespace ambrel {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

}  // namespace

kit::Result<std::string> GetErrorMessage(std::int32_t status) {
  char* text = nullptr;
  std::uint32_t len = 0;
  keychain::Status rc = keychain::cGetErrorMessageString(status, &text, &len);
  CBuffer owned(text);
  if (rc != 0) return kit::New("failed to get error message: result code " + std::to_string(rc));
  if (!text) return kit::New("received null error string");
  return std::string(text, len);
}

kit::Result<std::string> GetKeychainItem(const std::string& keychain_path, const std::string& user,
                                         const std::string& key) {
  const std::string account = key + " (" + user + ")";
  char* data = nullptr;
  std::uint32_t len = 0;
  keychain::Status status =
      keychain::cGetKeychainItem(keychain_path.c_str(), kServiceName, account.c_str(), &data, &len);
  CBuffer owned(data);
  if (status != 0) {
    auto msg = GetErrorMessage(status);
    if (!msg.ok()) return kit::Wrap(msg.error(), "failed to get error message");
    return kit::New("failed to get keychain item: status code " + std::to_string(status) +
                    ", errmsg: " + *msg);
  }
  if (!data) return kit::New("received null password from keychain");
  return std::string(data, len);
}

}  // namespace ambrel
