#include "fsevents/handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "journal/journal.h"
#include "fsevents/iterator.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_clock.h"
#include "svctest/scripted_journal.h"
#include "svctest/temp_dir.h"

namespace {

const std::string kUUID = "0A1B2C3D-0000-1111-2222-333344445555";

std::string State(const std::string& uuid, uint64_t id) { return changelist::MarshalJournalState(uuid, id)->str(); }

TEST(ChangeListHandlerTest, InitOutcomes) {
  struct Case {
    const char* name;
    std::function<void(svctest::ScriptedJournal&)> script;
    std::string prev;
    bool fullScanFlag;
    std::string err;  // empty: success
    std::string pre;
    std::string post;
    std::string level, line;  // the decisive log line: its level and "FSEvents" value
  } cases[] = {
      {"device", [](auto& j) { j.devErr = kit::New("lstat failed"); }, State(kUUID, 5), false,
       "Failed to get device ID: lstat failed", "", State("", 0), "error", "Failed to get device ID:"},
      {"uuid", [](auto& j) { j.uuid = ""; }, State(kUUID, 5), false, "Failed to get device UUID", "", State("", 0),
       "error", "Failed to get device UUID"},
      {"uuid not UTF-8", [](auto& j) { j.uuid = "\xff\xfe"; }, State(kUUID, 5), false, "Failed to get device UUID", "",
       State("", 0), "error", "Failed to get device UUID"},
      {"full scan asked", [](auto&) {}, State(kUUID, 5), true, "Full scan requested", "", State(kUUID, 1000), "info",
       "Full scan requested, skipping FSEvents setup"},
      {"daemon", [](auto& j) { j.running = false; }, State(kUUID, 5), false, "FSEvents daemon is not running", "",
       State(kUUID, 1000), "warn", "FSEvents daemon is not running, falling back to full scan"},
      {"no state", [](auto&) {}, "", false, "No previous journal state", "", State(kUUID, 1000), "info",
       "No previous journal state, falling back to full scan"},
      {"bad state", [](auto&) {}, "{\"uuid\":", false, "Failed to parse old journal state: failed to unmarshal journal state",
       "", State(kUUID, 1000), "info", "Failed to parse old journal state:"},
      {"uuid changed", [](auto&) {}, State("OTHER", 5), false, "Device UUID has changed", "", State(kUUID, 1000),
       "error", "Device UUID has changed, falling back to full scan"},
      {"success", [](auto&) {}, "{\"UUID\":\"" + kUUID + "\",\"EVENT_ID\":5}", false, "", State(kUUID, 5),
       State(kUUID, 1000), "info", "Init journal state uuid=" + kUUID + ", startSinceID=5, initialHeadID=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svctest::JournalScope scope;
    c.script(*scope.layer);
    auto log = std::make_shared<svctest::CapturingLogger>();
    auto h = std::make_shared<changelist::MacChangeListHandler>(log, std::vector<std::string>{});
    types::Fset f;
    f.SourcePath = "/Users/a";
    auto v = h->Init(f, kit::Bytes(c.prev), c.fullScanFlag);
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().Text();
      EXPECT_FALSE(h->fullScan());
      EXPECT_TRUE((*v)->IsCookieValid(kit::Bytes(State(kUUID, 1000))));
      EXPECT_FALSE((*v)->IsCookieValid(kit::Bytes(State(kUUID, 1001))));
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text().rfind(c.err, 0), 0u) << v.error().Text();
      const auto* cle = kit::As<metaio::ChangeListError>(v.error());
      ASSERT_NE(cle, nullptr);
      EXPECT_TRUE(cle->IsFullScan());
      EXPECT_TRUE(h->fullScan());
    }
    EXPECT_EQ(h->GetPreWalkJournalState()->str(), c.pre);
    EXPECT_EQ(h->GetPostWalkJournalState()->str(), c.post);
    const auto lines = log->Records();
    auto has = [&](const std::string& level, const std::string& msg) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.level == level && l.Get("FSEvents") == msg; });
    };
    EXPECT_TRUE(has(c.level, c.line)) << c.line;
    EXPECT_TRUE(has("info", "Initializing MacChangeListHandler with path:"));
    // The head line carries its value without a key; the logger completes it.
    const bool headLogged = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
      return l.items.size() == 3 && l.items[1] == "initialHeadID:" && l.items[2] == "1000";
    });
    EXPECT_EQ(headLogged, c.post != State("", 0));
    if (c.err.empty()) {
      EXPECT_TRUE(has("info", "Old journal state: &{UUID:" + kUUID + " EventID:5}"));
    }
  }
}

TEST(ChangeListHandlerTest, FullScanItemAfterAFullScanDecision) {
  svctest::JournalScope scope;
  scope.layer->running = false;
  auto h = std::make_shared<changelist::MacChangeListHandler>(nullptr, std::vector<std::string>{});
  types::Fset f;
  f.SourcePath = "/src";
  (void)h->Init(f, kit::Bytes(), false);
  auto it = *h->GetIterator();
  auto b = *it->NextBatch();
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0].RelPath, ".");
  EXPECT_EQ(b.Items[0].ChangeType, types::ChType::AddedRenameTarget);
  EXPECT_TRUE(b.Cookie.empty());
  EXPECT_TRUE(it->NextBatch()->Items.empty());
}

// Init against the scripted journal with a stored id; gives the handler.
std::shared_ptr<changelist::MacChangeListHandler> Ready(svctest::JournalScope&, uint64_t since,
                                                        std::vector<std::string> network = {},
                                                        std::shared_ptr<logger::Logger> log = nullptr) {
  auto h = std::make_shared<changelist::MacChangeListHandler>(std::move(log), std::move(network));
  types::Fset f;
  f.SourcePath = "/Users/a";
  auto v = h->Init(f, kit::Bytes(State(kUUID, since)), false);
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return h;
}

TEST(ChangeListIteratorTest, EventToItemTable) {
  struct Case {
    const char* path;
    uint32_t flags;
    std::string rel;  // "" for no item
    types::ChType type;
  } cases[] = {
      {"/Users/a/f.txt", 0x100 | 0x10000, "f.txt", types::ChType::Added},
      {"/Users/a/f.txt", 0x1000 | 0x10000, "f.txt", types::ChType::Modified},  // repeats are not merged
      {"/Users/a/f.txt", 0x200 | 0x10000, "f.txt", types::ChType::Added},
      {"/Users/a/vol", 0x40, "vol", types::ChType::AddedRenameTarget},
      {"/Users/a/vol", 0x80 | 0x200, "vol", types::ChType::AddedRenameTarget},
      {"/Users/a/d2", 0x4000 | 0x20000 | 0x100, "d2", types::ChType::AddedRenameTarget},
      {"/Users/a/n", 0x800 | 0x100 | 0x10000, "n", types::ChType::Added},
      {"/Users/a/x", 0x400 | 0x8000, "x", types::ChType::Modified},
      {"/Users/a/none", 0, "none", types::ChType::Modified},
      {"/Users", 0x400, "", types::ChType::NoChange},  // above the set, no rename: nothing
      {"/USERS/A/d/g", 0x1000, "d/g", types::ChType::Modified},
      {"/Users/a/d", 0x800 | 0x20000, "d", types::ChType::AddedRenameTarget},
      {"/Users/a/f", 0x4000 | 0x10000, "f", types::ChType::AddedRenameTarget},
      {"/Users/a/m", 0x1, "m", types::ChType::AddedRenameTarget},
      {"/Users/ab/x", 0x100, "", types::ChType::NoChange},
      {"/Users", 0x100, "", types::ChType::NoChange},
  };
  svctest::JournalScope scope;
  for (size_t i = 0; i < std::size(cases); ++i) {
    scope.layer->events.push_back({cases[i].path, 100 + i, cases[i].flags});
  }
  auto h = Ready(scope, 50);
  auto it = *h->GetIterator();
  ASSERT_EQ(scope.layer->created.size(), 1u);
  EXPECT_EQ(scope.layer->created[0].sinceID, 50u);
  EXPECT_EQ(scope.layer->created[0].paths, std::vector<std::string>{"/"});
  EXPECT_EQ(scope.layer->created[0].queueLabel, "com.zorvik.Halvo");
  EXPECT_EQ(scope.layer->created[0].latency, 1.0);
  EXPECT_EQ(scope.layer->created[0].flags, 16u);
  EXPECT_EQ(scope.layer->created[0].info, dynamic_cast<changelist::MacChangeListIterator&>(*it).registration());
  auto b = *it->NextBatch();
  std::vector<std::pair<std::string, types::ChType>> got, want;
  for (const auto& i : b.Items) got.emplace_back(i.RelPath, i.ChangeType);
  for (const auto& c : cases) {
    if (!c.rel.empty()) want.emplace_back(c.rel, c.type);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.Cookie.str(), State(kUUID, 1000));  // the HistoryDone id is the largest
  EXPECT_TRUE(it->NextBatch()->Items.empty());
  EXPECT_EQ(h->GetPostWalkJournalState()->str(), State(kUUID, 1000));
}

TEST(ChangeListIteratorTest, ThousandItemsABatch) {
  svctest::JournalScope scope;
  scope.layer->head = 5000;
  for (uint64_t i = 0; i < 1001; ++i) scope.layer->events.push_back({"/Users/a/f" + std::to_string(i), 10 + i, 0x1000});
  auto h = Ready(scope, 9, {"/Users/a/net", "/Elsewhere"});
  auto it = *h->GetIterator();
  auto b1 = *it->NextBatch();
  ASSERT_EQ(b1.Items.size(), 1000u);
  EXPECT_EQ(b1.Cookie.str(), State(kUUID, 1009));
  auto b2 = *it->NextBatch();
  ASSERT_EQ(b2.Items.size(), 2u);  // the 1001st, then the network path at HistoryDone
  EXPECT_EQ(b2.Items[0].RelPath, "f1000");
  EXPECT_EQ(b2.Items[1].RelPath, "net");
  EXPECT_EQ(b2.Items[1].ChangeType, types::ChType::AddedRenameTarget);
  EXPECT_TRUE(it->NextBatch()->Items.empty());
}

TEST(ChangeListIteratorTest, FullScanRequests) {
  struct Case {
    const char* name;
    std::function<void(svctest::ScriptedJournal&)> script;
    const char* line;  // "FSEvents" value of the line that explains it
  } cases[] = {
      {"refused stream", [](auto& j) { j.createErr = kit::New("no"); }, "Failed to setup FSEvents stream:"},
      {"ancestor renamed", [](auto& j) { j.events = {{"/Users", 60, 0x800}}; },
       "Parent directory event affecting fset detected. Setting full scan required."},
      {"ancestor must rescan", [](auto& j) { j.events = {{"/", 60, 0x1}}; },
       "Parent directory event affecting fset detected. Setting full scan required."},
      {"dropped events", [](auto& j) { j.events = {{"/Users/a/x", 60, 0x2 | 0x1000}}; },
       "Root sync mask flags detected: kFSEventStreamEventFlagUserDropped|kFSEventStreamEventFlagItemModified"},
      {"root rescan", [](auto& j) { j.events = {{"/Users/a", 60, 0x1}}; },
       "Full scan detected during event processing. Breaking batch loop."},
      // Items gathered before the set's own folder was renamed are dropped.
      {"set folder renamed", [](auto& j) { j.events = {{"/Users/a/x", 60, 0x100}, {"/users/A/", 61, 0x800 | 0x20000}}; },
       "Full scan detected during event processing. Breaking batch loop."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svctest::JournalScope scope;
    c.script(*scope.layer);
    auto log = std::make_shared<svctest::CapturingLogger>();
    auto h = Ready(scope, 50, {}, log);
    auto it = *h->GetIterator();
    auto b = *it->NextBatch();
    ASSERT_EQ(b.Items.size(), 1u);
    EXPECT_EQ(b.Items[0].RelPath, ".");
    EXPECT_EQ(b.Items[0].ChangeType, types::ChType::AddedRenameTarget);
    EXPECT_TRUE(b.Cookie.empty());
    EXPECT_TRUE(it->NextBatch()->Items.empty());
    EXPECT_TRUE(it->NextBatch()->Items.empty());
    bool explained = false;
    for (const auto& l : log->Records()) explained |= l.Get("FSEvents") == c.line;
    EXPECT_TRUE(explained) << c.line;
    EXPECT_TRUE(log->Contains("FSEvents=Creating full scan item for fset root: sourcePath=/Users/a"));
    if (std::string(c.name) == "refused stream") {
      // Nothing was held: teardown only logs its first and last line.
      EXPECT_FALSE(log->Contains("Stopping FSEventStream..."));
      EXPECT_TRUE(log->Contains("debug FSEvents=Iterator cleanupResources called."));
      EXPECT_TRUE(log->Contains("debug FSEvents=Iterator cleanup complete."));
    } else {
      EXPECT_TRUE(log->Contains("debug FSEvents=Releasing FSEventStream..."));
    }
  }
}

TEST(ChangeListIteratorTest, EmptySourcePathOpensNoStream) {
  svctest::JournalScope scope;
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto h = std::make_shared<changelist::MacChangeListHandler>(log, std::vector<std::string>{});
  ASSERT_TRUE(h->Init(types::Fset{}, kit::Bytes(State(kUUID, 5)), false).ok());
  auto it = *h->GetIterator();
  EXPECT_TRUE(scope.layer->created.empty());
  EXPECT_TRUE(log->Contains("FSEvents=Failed to setup FSEvents stream: error=source path is empty for FSEvents stream"));
  auto b = *it->NextBatch();
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0].RelPath, ".");
}

TEST(ChangeListIteratorTest, StoredIDAtTheHeadReplaysOnlyHistoryDone) {
  svctest::JournalScope scope;
  scope.layer->events = {{"/Users/a/old", 990, 0x100}, {"/Users/a/older", 1000, 0x100}};
  auto h = Ready(scope, 1000);
  scope.layer->head = 1003;  // the journal moved on between Init and the replay
  auto it = *h->GetIterator();
  const uintptr_t reg = dynamic_cast<changelist::MacChangeListIterator&>(*it).registration();
  auto b = *it->NextBatch();
  EXPECT_TRUE(b.Items.empty());
  EXPECT_TRUE(b.Cookie.empty());
  EXPECT_TRUE(fseventlib::ChannelRegistryObj().Lookup(reg).IsNil());  // torn down
  EXPECT_EQ(scope.layer->state->liveThreads, 0);
  EXPECT_EQ(h->GetPreWalkJournalState()->str(), State(kUUID, 1000));
  EXPECT_EQ(h->GetPostWalkJournalState()->str(), State(kUUID, 1003));
}

// Waits (real time) for cond; false after 10 s.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ChangeListIteratorTest, UnrelatedEventsRestartTheWait) {
  svctest::JournalScope scope;
  scope.layer->stall = true;  // no history; only the events appended below
  svctest::FakeClockScope clock;
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto h = Ready(scope, 50, {}, log);
  auto it = *h->GetIterator();
  auto queue = fseventlib::ChannelRegistryObj().Lookup(dynamic_cast<changelist::MacChangeListIterator&>(*it).registration());
  auto& st = *scope.layer->state;
  std::thread t([&] {
    ASSERT_TRUE(clock.fc->AwaitPending(1));
    scope.layer->Append({"/Other/x", 60, 0x100});
    ASSERT_TRUE(Eventually([&] { return st.delivered == 1 && queue.Len() == 0; }));
    clock.fc->Advance(std::chrono::seconds(30));  // an event came, nothing usable: wait again
    ASSERT_TRUE(Eventually([&] { return log->Contains("FSEvents=Timeout waiting for events (30s). Batch size: batchSize=0"); }));
    ASSERT_TRUE(clock.fc->AwaitPending(1));
    scope.layer->Append({"/Users/a/new", 61, 0x100 | 0x10000});
    scope.layer->Append({"/", 70, 0x10});
  });
  auto b = *it->NextBatch();
  t.join();
  ASSERT_EQ(b.Items.size(), 1u);
  EXPECT_EQ(b.Items[0].RelPath, "new");
  EXPECT_EQ(b.Items[0].ChangeType, types::ChType::Added);
  EXPECT_EQ(b.Cookie.str(), State(kUUID, 70));
  EXPECT_TRUE(it->NextBatch()->Items.empty());
  EXPECT_EQ(h->GetPostWalkJournalState()->str(), State(kUUID, 70));
}

TEST(ChangeListIteratorTest, SilenceForThirtySecondsAsksForAFullScan) {
  struct Case {
    const char* name;
    std::function<void(svctest::ScriptedJournal&)> script;
  } cases[] = {
      {"stalled journal", [](auto& j) { j.stall = true; }},
      {"start refused", [](auto& j) { j.startFails = true; }},
      {"delivered to an unknown number", [](auto& j) { j.misroute = 999999999; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svctest::JournalScope scope;
    c.script(*scope.layer);
    svctest::FakeClockScope clock;
    auto log = std::make_shared<svctest::CapturingLogger>();
    auto h = Ready(scope, 50, {}, log);
    testing::internal::CaptureStdout();
    auto it = *h->GetIterator();
    std::thread t([&] {
      ASSERT_TRUE(clock.fc->AwaitPending(1));
      // A misrouted replay has been handed over before time runs out.
      if (scope.layer->misroute != 0) {
        ASSERT_TRUE(Eventually([&] { return scope.layer->state->delivered == 1; }));
      }
      clock.fc->Advance(std::chrono::seconds(29));
      clock.fc->Advance(std::chrono::seconds(1));
    });
    auto b = *it->NextBatch();
    t.join();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.Items.size(), 1u);
    EXPECT_EQ(b.Items[0].RelPath, ".");
    EXPECT_TRUE(log->Contains("Timeout waiting for events (30s) with empty batch. Requesting full scan."));
    if (scope.layer->misroute != 0) {
      EXPECT_NE(out.find("ID not found in ChannelRegistry ID =  999999999\n"), std::string::npos) << out;
    }
  }
}

TEST(ChangeListIteratorTest, TeardownReleasesAStalledDelivery) {
  svctest::JournalScope scope;
  for (uint64_t i = 0; i < 1000; ++i) scope.layer->events.push_back({"/Users/a/f", 100 + i, 0x1000});
  scope.layer->chunk = 1001;  // one callback: 1000 events and HistoryDone, one more than the queue holds
  auto h = Ready(scope, 50);
  uintptr_t reg = 0;
  {
    auto it = *h->GetIterator();
    reg = dynamic_cast<changelist::MacChangeListIterator&>(*it).registration();
    auto q = fseventlib::ChannelRegistryObj().Lookup(reg);
    ASSERT_TRUE(Eventually([&] { return q.Len() == fseventlib::kEventQueueSize; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q.Len(), fseventlib::kEventQueueSize);  // the last one waits
    EXPECT_EQ(scope.layer->state->delivered, 0u);
    EXPECT_EQ(scope.layer->state->liveThreads, 1);
  }  // dropped before its empty batch (an aborted walk): must return
  EXPECT_TRUE(fseventlib::ChannelRegistryObj().Lookup(reg).IsNil());
  EXPECT_EQ(scope.layer->state->liveThreads, 0);
}

TEST(ChangeListIteratorTest, DroppedMidStreamLeavesNothingBehind) {
  svctest::JournalScope scope;
  scope.layer->head = 5000;
  for (uint64_t i = 0; i < 2500; ++i) scope.layer->events.push_back({"/Users/a/f" + std::to_string(i), 100 + i, 0x1000});
  auto h = Ready(scope, 50);
  uintptr_t reg = 0;
  {
    auto it = *h->GetIterator();
    reg = dynamic_cast<changelist::MacChangeListIterator&>(*it).registration();
    auto b = *it->NextBatch();
    EXPECT_EQ(b.Items.size(), 1000u);
    EXPECT_EQ(b.Cookie.str(), State(kUUID, 1099));
  }
  EXPECT_TRUE(fseventlib::ChannelRegistryObj().Lookup(reg).IsNil());
  EXPECT_EQ(scope.layer->state->liveThreads, 0);
  EXPECT_EQ(h->GetPostWalkJournalState()->str(), State(kUUID, 5000));  // the head at Init: HistoryDone never seen
}

class ProductionJournalTest : public svctest::TempDirTest {};

TEST_F(ProductionJournalTest, EveryInitIsAFullScanAndNoProgramRuns) {
  // A planted "ps" first in the search path must never run.
  Write("ps", "#!/bin/sh\ntouch " + P("ran") + "\n");
  std::filesystem::permissions(P("ps"), std::filesystem::perms::owner_all);
  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (dir_ + ":" + saved).c_str(), 1);
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto h = std::make_shared<changelist::MacChangeListHandler>(log, std::vector<std::string>{});
  types::Fset f;
  f.SourcePath = dir_;
  auto v = h->Init(f, kit::Bytes(State(kUUID, 5)), false);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(std::filesystem::exists(P("ran")));
  auto layer = journal::GetLayer();
  auto dev = layer->DeviceOfPath("/");
  ASSERT_TRUE(dev.ok());
  const std::string uuid = layer->VolumeUUID(*dev);
  if (!uuid.empty()) {
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(v.error().Text(), "FSEvents daemon is not running");
    EXPECT_TRUE(log->Contains("FSEvents daemon is not running, falling back to full scan"));
    EXPECT_EQ(h->GetPostWalkJournalState()->str(), State(uuid, 0));
  } else {
    EXPECT_EQ(v.error().Text(), "Failed to get device UUID");  // "/" on a device no mount entry names
  }
  EXPECT_TRUE(h->GetPreWalkJournalState()->empty());
  EXPECT_EQ(journal::UUIDFromDevice(0x0801).size(), 36u);
  EXPECT_FALSE(layer->CreateStream({}).ok());
  // An iterator asked to replay anyway: creation is refused, and dropping it
  // leaves no registration and no thread behind.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t before = threads();
  uintptr_t reg = 0;
  {
    changelist::MacChangeListIterator it(h, false);
    reg = it.registration();
    EXPECT_FALSE(fseventlib::ChannelRegistryObj().Lookup(reg).IsNil());
    auto b = *it.NextBatch();
    ASSERT_EQ(b.Items.size(), 1u);
    EXPECT_EQ(b.Items[0].RelPath, ".");
  }
  EXPECT_TRUE(fseventlib::ChannelRegistryObj().Lookup(reg).IsNil());
  EXPECT_EQ(threads(), before);
  EXPECT_TRUE(log->Contains("FSEvents=Failed to setup FSEvents stream: error=failed to create FSEvents stream"));
}

}  // namespace
