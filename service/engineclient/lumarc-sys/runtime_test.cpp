// Against the real libvelmar: the start-up runtime, then a dispatcher of a
// session beside it.
#include "lumarc-sys/runtime.h"

#include <velmar.h>

#include <gtest/gtest.h>

namespace lumarc_sys {
namespace {

TEST(EngineRuntime, StartsOnceAndLeavesLaterDispatchersWorking) {
  ASSERT_FALSE(InitEngineRuntime(4));
  ::Dispatcher* d = nullptr;
  ASSERT_EQ(new_dispatcher(1, 1, 4, &d, 9, "network_check"), 0);
  uint64_t n = 7;
  EXPECT_EQ(ipc_channel_len(d, &n), 0);
  EXPECT_EQ(n, 0u);
  shutdown_dispatcher(d);
  Value v{};
  ASSERT_EQ(get_response(d, &v), 0);
  EXPECT_TRUE(v.dispatcher_shutdown);
  close_dispatcher(d);
}

}  // namespace
}  // namespace lumarc_sys
