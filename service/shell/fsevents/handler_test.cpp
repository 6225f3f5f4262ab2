#include "fsevents/handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "journal/journal.h"
#include "svctest/capturing_logger.h"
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
  } cases[] = {
      {"device", [](auto& j) { j.devErr = kit::New("lstat failed"); }, State(kUUID, 5), false,
       "Failed to get device ID: lstat failed", "", State("", 0)},
      {"uuid", [](auto& j) { j.uuid = ""; }, State(kUUID, 5), false, "Failed to get device UUID", "", State("", 0)},
      {"full scan asked", [](auto&) {}, State(kUUID, 5), true, "Full scan requested", "", State(kUUID, 1000)},
      {"daemon", [](auto& j) { j.running = false; }, State(kUUID, 5), false, "FSEvents daemon is not running", "",
       State(kUUID, 1000)},
      {"no state", [](auto&) {}, "", false, "No previous journal state", "", State(kUUID, 1000)},
      {"bad state", [](auto&) {}, "{\"uuid\":", false, "Failed to parse old journal state: failed to unmarshal journal state",
       "", State(kUUID, 1000)},
      {"uuid changed", [](auto&) {}, State("OTHER", 5), false, "Device UUID has changed", "", State(kUUID, 1000)},
      {"success", [](auto&) {}, State(kUUID, 5), false, "", State(kUUID, 5), State(kUUID, 1000)},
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
  }
}

TEST(ChangeListHandlerTest, FullScanIteratorHandsOutTheRootOnce) {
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
}

}  // namespace
