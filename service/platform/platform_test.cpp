#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/mainthread.h"
#include "platform/system.h"

namespace {

TEST(MainThread, RequestMarksCompletedAndRunsLoopUntilStopped) {
  std::thread stopper([] {
    while (platform::locationPermissionRequestCompleted() == 0) std::this_thread::yield();
    platform::StopMainRunLoop();
  });
  platform::requestLocationAccess();
  stopper.join();
  EXPECT_EQ(platform::locationPermissionRequestCompleted(), 1);
  EXPECT_TRUE(platform::appInitialized());
  EXPECT_NE(platform::locationAuthorizationStatus(), platform::LocationAuthorization::kNotDetermined);
}

TEST(System, MaxProcsIgnoresNumbersBelowOne) {
  int before = platform::MaxProcs();
  EXPECT_GE(before, 1);
  platform::SetMaxProcs(0);
  platform::SetMaxProcs(-3);
  EXPECT_EQ(platform::MaxProcs(), before);
  platform::SetMaxProcs(3);
  EXPECT_EQ(platform::MaxProcs(), 3);
  platform::SetMaxProcs(before);
}

TEST(System, KeychainPathFromEnvironmentOrHome) {
  setenv(platform::kKeychainPathEnv, "/x/k.keychain", 1);
  EXPECT_EQ(platform::SystemKeychainPath(), "/x/k.keychain");
  setenv(platform::kKeychainPathEnv, "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(platform::SystemKeychainPath(), "/home/u/.halvo/System.keychain");
  unsetenv(platform::kKeychainPathEnv);
}

}  // namespace
