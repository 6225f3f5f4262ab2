#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fsevents/changelist.h"
#include "fsevents/fseventlib.h"
#include "fsevents/iterator.h"
#include "svctest/scripted_journal.h"
#include "svctest/temp_dir.h"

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
  // A delivery for b never reaches a's queue; one for no number prints a line.
  fseventlib::fseventCallback(b, {"/p", "/q"}, {0x100, 0x200}, {7, 8});
  EXPECT_EQ(qa.Len(), 0u);
  ASSERT_EQ(qb.Len(), 2u);
  auto first = qb.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Path, "/p");
  EXPECT_EQ(first->ID, 7u);
  EXPECT_EQ(first->Flags, 0x100u);
  testing::internal::CaptureStdout();
  fseventlib::fseventCallback(b + 1000000, {"/x"}, {0}, {1});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ID not found in ChannelRegistry ID =  " + std::to_string(b + 1000000) + "\n");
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

TEST(ProcessEventPathTest, Table) {
  using PC = changelist::PathClass;
  struct Case {
    const char* source;
    const char* event;
    PC want;
    const char* rel;
  } cases[] = {
      {"/Users/a/docs", "/Users/A/Docs/x.txt", PC::Inside, "x.txt"},
      {"/Users/a/docs", "/users/a/docs", PC::Inside, "."},
      {"/Users/a/docs/", "/Users/a/docs", PC::Inside, "."},
      {"/Users/a/docs", "/Users//a/./docs/Sub/../Deep/F", PC::Inside, "Deep/F"},
      {"/Users/a/docs", "/Users", PC::Ancestor, ""},
      {"/Users/a/docs", "/", PC::Ancestor, ""},
      {"/Users/a", "/Users/ab", PC::Unrelated, ""},
      {"/Users/a", "/Users/ab/c", PC::Unrelated, ""},
      {"/Users/a", "/Other", PC::Unrelated, ""},
      {"/", "/x/y", PC::Inside, "x/y"},
      // Simple case folding: Σ and ς fold alike; ß does not become "ss".
      {"/Data/ΣΟΦΙΑ", "/data/σοφια/f", PC::Inside, "f"},
      {"/Data/straße", "/Data/strasse/f", PC::Unrelated, ""},
  };
  for (const auto& c : cases) {
    std::string rel;
    EXPECT_EQ(changelist::processEventPath(c.source, c.event, &rel), c.want) << c.source << " " << c.event;
    if (c.want == PC::Inside) {
      EXPECT_EQ(rel, c.rel) << c.event;
    }
  }
}

TEST(FSEventsTest, TextFromTheJournal) {
  EXPECT_EQ(fseventlib::CFStringRefToString("0A1B2C3D-0000-1111-2222-333344445555"), "0A1B2C3D-0000-1111-2222-333344445555");
  EXPECT_EQ(fseventlib::CFStringRefToString("/Users/zoë"), "/Users/zoë");
  EXPECT_EQ(fseventlib::CFStringRefToString(""), "");
  EXPECT_EQ(fseventlib::CFStringRefToString("abc\xff"), "");
  EXPECT_EQ(fseventlib::CFStringRefToString("\xc3"), "");  // cut in a sequence
}

class VolumeTest : public svctest::TempDirTest {};

TEST_F(VolumeTest, DeviceOfAPathAndItsUUIDOnThisMachine) {
  // Links are not followed: a link to /proc names the folder's device.
  ASSERT_EQ(::symlink("/proc", P("link").c_str()), 0);
  struct stat lst {}, proc {};
  ASSERT_EQ(::lstat(P("link").c_str(), &lst), 0);
  ASSERT_EQ(::stat("/proc", &proc), 0);
  auto dev = fseventlib::GetDevIDOfPath(P("link"));
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(*dev, static_cast<uint64_t>(lst.st_dev));
  EXPECT_NE(*dev, static_cast<uint64_t>(proc.st_dev));
  auto missing = fseventlib::GetDevIDOfPath(P("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(kit::ErrnoOf(missing.error()), ENOENT);
  // "/" is mounted; its UUID has the 36-character upper-case form.
  const std::string uuid = fseventlib::FSEventsCopyUUIDForDeviceWrapper(*fseventlib::GetDevIDOfPath("/"));
  ASSERT_EQ(uuid.size(), 36u) << uuid;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << uuid;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[i])) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
  }
  // A device number no volume uses, passed whole (above 32 bits).
  EXPECT_EQ(fseventlib::FSEventsCopyUUIDForDeviceWrapper(0xFFFFFFFF00000001ULL), "");
  EXPECT_EQ(fseventlib::FSEventsGetCurrentEventId(), 0u);
}

TEST(FSEventsTest, QuestionsGoToTheInstalledLayer) {
  svctest::JournalScope scope;
  scope.layer->dev = 0x1234567890ULL;
  scope.layer->head = 77;
  EXPECT_EQ(*fseventlib::GetDevIDOfPath("/"), 0x1234567890ULL);
  EXPECT_EQ(fseventlib::FSEventsGetCurrentEventId(), 77u);
  scope.layer->uuid = "\xff" "bad";
  EXPECT_EQ(fseventlib::FSEventsCopyUUIDForDeviceWrapper(1), "");
}

}  // namespace
