#include <gtest/gtest.h>

#include <thread>

#include "fsevents/changelist.h"
#include "fsevents/fseventlib.h"

namespace {

TEST(FSEventsTest, FlagsToString) {
  struct Case {
    uint32_t flags;
    const char* want;
  } cases[] = {
      {0, "None"},
      {0x3, "kFSEventStreamEventFlagMustScanSubDirs|kFSEventStreamEventFlagUserDropped"},
      {0x800000, "None"},
      {0x10 | 0x400000, "kFSEventStreamEventFlagHistoryDone|kFSEventStreamEventFlagItemCloned"},
  };
  for (const auto& c : cases) EXPECT_EQ(fseventlib::FSEventStreamEventFlagsToString(c.flags), c.want) << c.flags;
}

TEST(FSEventsTest, RegistryNumbersAndTeardownReleasesAWaitingDelivery) {
  auto& reg = fseventlib::ChannelRegistryObj();
  auto [a, qa] = reg.Register();
  auto [b, qb] = reg.Register();
  EXPECT_EQ(b, a + 1);
  EXPECT_TRUE(reg.Lookup(b) == qb);
  EXPECT_FALSE(reg.Lookup(b) == qa);
  // 1001 events into a stalled consumer: 1000 queued, the last one waits
  // until the registration goes.
  std::thread producer([q = qa] {
    for (int i = 0; i < 1001; ++i) {
      if (!q.Send({"/p", uint64_t(i), 0})) return;
    }
  });
  while (qa.Len() < fseventlib::kEventQueueSize) std::this_thread::yield();
  reg.Unregister(a);
  producer.join();
  EXPECT_TRUE(reg.Lookup(a).IsNil());
  reg.Unregister(b);
}

TEST(JournalStateTest, Bytes) {
  auto b = changelist::MarshalJournalState("0A1B2C3D-0000-1111-2222-333344445555", 42);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->str(), "{\"uuid\":\"0A1B2C3D-0000-1111-2222-333344445555\",\"event_id\":42}");
  auto s = changelist::UnmarshalJournalState("{\"UUID\":\"U\",\"Event_ID\":7,\"other\":1}");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->UUID, "U");
  EXPECT_EQ(s->EventID, 7u);
  EXPECT_EQ(changelist::UnmarshalJournalState("").error().Text(), "empty journal state data");
  EXPECT_EQ(changelist::UnmarshalJournalState("{\"uuid\":").error().Text().rfind("failed to unmarshal journal state", 0), 0u);
  auto partial = changelist::UnmarshalJournalState("{\"uuid\":\"U\"}");
  EXPECT_EQ(partial->EventID, 0u);
}

TEST(JournalStateTest, CookieBounds) {
  changelist::MacChangeListValidator v("U", 10, 20);
  auto c = [](const char* u, uint64_t id) { return *changelist::MarshalJournalState(u, id); };
  EXPECT_FALSE(v.IsCookieValid(c("U", 9)));
  EXPECT_TRUE(v.IsCookieValid(c("U", 10)));
  EXPECT_TRUE(v.IsCookieValid(c("U", 20)));
  EXPECT_FALSE(v.IsCookieValid(c("U", 21)));
  EXPECT_FALSE(v.IsCookieValid(c("V", 15)));
  EXPECT_FALSE(v.IsCookieValid(kit::Bytes()));
  EXPECT_FALSE(v.IsCookieValid(kit::Bytes("\xff{")));
}

TEST(GetRelPathTest, Table) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {{"/Users/a", "/USERS/A", "."},     {"/Users/a", "/Users/a/b/c", "b/c"}, {"/Users/a", "/Users/ab", ""},
               {"/", "/x", "x"},                  {"/Users/a/", "/users/A/Doc", "Doc"}, {"/Users/a", "/Other", ""}};
  for (const auto& c : cases) EXPECT_EQ(common::GetRelPath(c.base, c.path), c.want) << c.base << " " << c.path;
}

}  // namespace
