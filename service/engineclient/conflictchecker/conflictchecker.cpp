#include "conflictchecker/conflictchecker.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "conflictchecker/paths.h"
#include "conflictchecker/trie.h"
#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/sync.h"
#include "kit/thread.h"
#include "lumarc/logger.h"

namespace lumarc::conflictchecker {
namespace {

using Op = ConflictCheckOperation;
using ::logger::Value;

// conflicts[active][incoming]: must an incoming operation on the same path
// wait for the active one.
constexpr bool kConflicts[5][5] = {
    {false, false, false, false, false},
    /* FileChange   */ {false, true, true, false, false},
    /* FileDelete   */ {false, true, true, true, true},
    /* FolderChange */ {false, false, false, true, true},
    /* FolderDelete */ {false, true, true, true, true},
};

bool isSamePathConflict(Op incoming, Op active) {
  if (!isValid(active) || !isValid(incoming)) return false;
  return kConflicts[static_cast<int>(active)][static_cast<int>(incoming)];
}

bool isParentChildConflict(Op incoming, Op active) {
  return incoming == Op::FolderDelete && (active == Op::FolderDelete || active == Op::FileDelete);
}

bool isChildParentConflict(Op incoming, Op active) {
  return active == Op::FolderChange && (incoming == Op::FolderChange || incoming == Op::FileChange);
}

// On cleaned paths.
bool isConflict(const std::string& inPath, Op inKind, const std::string& activePath, Op activeKind) {
  if (inPath == activePath) return isSamePathConflict(inKind, activeKind);
  if (isParent(inPath, activePath)) return isParentChildConflict(inKind, activeKind);
  if (isParent(activePath, inPath)) return isChildParentConflict(inKind, activeKind);
  return false;
}

// A link from an active operation to one later operation that waits for it;
// it carries exactly one value, the active operation's result.
using LinkChan = kit::Chan<kit::Error>;

struct conflictSender {
  uint64_t seqID = 0;  // the waiting operation
  LinkChan tx;
};

struct conflictReceiver {
  uint64_t seqID = 0;  // the waiting operation, i.e. its own id
  LinkChan rx;
};

struct opInfo {
  std::string path;  // cleaned
  Op changeType{};
  std::vector<conflictSender> conflictSenders;
  std::vector<conflictReceiver> conflictReceivers;
};

struct openCmdRsp {
  uint64_t seqID = 0;
  kit::Error err;
};

struct getReceiverCmdRsp {
  kit::Error err;
  std::vector<conflictReceiver> receivers;
};

struct openCmd {
  std::string path;
  Op changeType{};
  kit::Chan<openCmdRsp> reply;
  void sendError(kit::Error e) const { reply.TrySend({0, std::move(e)}); }
};

struct getReceiverCmd {
  uint64_t seqID = 0;
  kit::Chan<getReceiverCmdRsp> reply;
  void sendError(kit::Error e) const { reply.TrySend({std::move(e), {}}); }
};

struct checkHistoryCmd {
  uint64_t seqID = 0;
  kit::Chan<kit::Error> reply;
  void sendError(kit::Error e) const { reply.TrySend(std::move(e)); }
};

struct closeCmd {
  uint64_t seqID = 0;
  kit::Error err;  // the operation's result
  kit::Chan<kit::Error> reply;
  void sendError(kit::Error e) const { reply.TrySend(std::move(e)); }
};

using Cmd = std::variant<openCmd, getReceiverCmd, checkHistoryCmd, closeCmd>;

struct ccStats {
  std::atomic<uint64_t> open{0}, getClearanceIn{0}, getClearanceOut{0}, getClearanceElapsedMS{0}, close{0},
      chanLen{0};
  void incrementOpenStat() { open.fetch_add(1, std::memory_order_relaxed); }
  void incrementGetClearanceInStat() { getClearanceIn.fetch_add(1, std::memory_order_relaxed); }
  void incrementGetClearanceOutStat() { getClearanceOut.fetch_add(1, std::memory_order_relaxed); }
  void addGetClearanceElapsedMSStat(uint64_t ms) { getClearanceElapsedMS.fetch_add(ms, std::memory_order_relaxed); }
  void incrementCloseStat() { close.fetch_add(1, std::memory_order_relaxed); }
  void setChanLenStat(uint64_t n) { chanLen.store(n, std::memory_order_relaxed); }
  Stats snapshot() const {
    return Stats{open.load(), getClearanceIn.load(), getClearanceOut.load(), getClearanceElapsedMS.load(),
                 close.load(), chanLen.load()};
  }
};

enum class Level { kDebug, kInfo, kError };

// Everything the owner thread and the callers share. The owner thread keeps
// it alive until it has ended.
struct State {
  State(uint64_t limit, std::shared_ptr<::logger::Logger> l) : maxFailedHistory(limit), log(std::move(l)) {}

  kit::Chan<Cmd> cmdChan{defaultCmdChanSize};
  kit::Chan<kit::Unit> shutdownChan{0};  // never written, closed once
  kit::WaitGroup wg;
  const uint64_t maxFailedHistory;
  // Owner thread only:
  uint64_t seqCounter = 0;
  std::unordered_map<uint64_t, opInfo> conflictDict;
  std::unordered_map<std::string, std::unordered_set<uint64_t>> pathIndex;
  Trie failedChangeOps;
  Trie failedDeleteOps;
  uint64_t failedOpCounter = 0;

  kit::Once once;
  const std::shared_ptr<::logger::Logger> log;
  ccStats stats;

  // "op" (when given), "message", then the further pairs.
  void logLine(Level level, const char* op, const char* message, std::initializer_list<Value> more = {},
               ::logger::Site site = ::logger::Site::current()) {
    if (!log) return;
    std::vector<Value> items;
    items.reserve(4 + more.size());
    if (op) {
      items.emplace_back("op");
      items.emplace_back(op);
    }
    items.emplace_back("message");
    items.emplace_back(message);
    items.insert(items.end(), more.begin(), more.end());
    auto line = lumarc::logger::withModule(items);
    switch (level) {
      case Level::kDebug: log->DebugAt(site, line); break;
      case Level::kInfo: log->InfoAt(site, line); break;
      case Level::kError: log->ErrorAt(site, line); break;
    }
  }

  // --- owner thread ---

  void run() {
    logLine(Level::kInfo, "start", "conflict checker worker started");
    for (;;) {
      kit::RecvCase<Cmd> cmd(cmdChan);
      kit::RecvCase<kit::Unit> stop(shutdownChan);
      if (kit::Select(cmd, stop) == 1 || !cmd.ok) break;
      std::visit([this](auto& c) { handle(c); }, cmd.value);
    }
    closeAllPending();
  }

  void handle(openCmd& c) { c.reply.TrySend(handleOpen(c.path, c.changeType)); }

  openCmdRsp handleOpen(const std::string& rawPath, Op kind) {
    if (!isValid(kind)) return {0, newErrOperationUnsupported()};
    uint64_t id = ++seqCounter;
    logLine(Level::kDebug, "open", "conflict checker received open operation",
            {"seqID", id, "path", rawPath, "changeType", String(kind)});
    opInfo info{cleanPath(rawPath), kind, {}, {}};

    auto consider = [&](uint64_t activeID) {
      auto it = conflictDict.find(activeID);
      if (it == conflictDict.end()) {
        logLine(Level::kError, "open", "pathIndex entry references seqID missing from conflictDict",
                {"incomingSeqID", id, "activeSeqID", activeID, "changeType", String(kind), "path", rawPath});
        return;
      }
      opInfo& active = it->second;
      if (!isConflict(info.path, kind, active.path, active.changeType)) return;
      logLine(Level::kDebug, "open", "conflict found, linking conflicting operations",
              {"incomingSeqID", id, "incomingPath", info.path, "incomingChangeType", String(kind), "activePath",
               active.path, "activeChangeType", String(active.changeType)});
      LinkChan link(1);
      active.conflictSenders.push_back({id, link});
      info.conflictReceivers.push_back({id, link});
    };

    if (kind == Op::FolderDelete) {
      std::vector<uint64_t> ids;
      ids.reserve(conflictDict.size());
      for (const auto& [activeID, _] : conflictDict) ids.push_back(activeID);
      for (uint64_t a : ids) consider(a);
    } else {
      for (const auto& p : getAncestors(info.path)) {
        auto it = pathIndex.find(p);
        if (it == pathIndex.end()) continue;
        for (uint64_t a : it->second) consider(a);
      }
    }
    pathIndex[info.path].insert(id);
    conflictDict.emplace(id, std::move(info));
    return {id, kit::Error()};
  }

  void handle(getReceiverCmd& c) {
    auto it = conflictDict.find(c.seqID);
    if (it == conflictDict.end()) {
      kit::Error err = newErrInvalidSeqID(c.seqID);
      logLine(Level::kError, "getReceiver", "receiver does not exist", {"error", err});
      c.sendError(err);
      return;
    }
    getReceiverCmdRsp rsp;
    rsp.receivers = std::move(it->second.conflictReceivers);
    it->second.conflictReceivers.clear();
    c.reply.TrySend(std::move(rsp));
  }

  void handle(checkHistoryCmd& c) {
    auto it = conflictDict.find(c.seqID);
    if (it == conflictDict.end()) {
      kit::Error err = newErrInvalidSeqID(c.seqID);
      logLine(Level::kError, "checkHistory", "failed to check history", {"error", err});
      c.sendError(err);
      return;
    }
    if (failedOpCounter >= maxFailedHistory) {
      kit::Error err = newErrMaxConflictHistoryExceeded();
      logLine(Level::kError, "checkHistory", "failed to check history",
              {"seqID", c.seqID, "failedOpLimit", maxFailedHistory, "error", err});
      c.sendError(err);
      return;
    }
    const opInfo& info = it->second;
    logLine(Level::kDebug, "checkHistory", "conflict checker checking history for operation",
            {"seqID", c.seqID, "path", info.path, "changeType", String(info.changeType)});
    c.reply.TrySend(checkHistoryInner(info.path, info.changeType));
  }

  static kit::Error getHistoryError(const std::map<Op, uint64_t>& record) {
    if (record.empty()) return newErrDescendentHistoryConflict();
    return newErrHistoryConflict(record.begin()->second);
  }

  kit::Error checkHistoryInner(const std::string& path, Op kind) {
    if (isChangeOp(kind)) {
      for (const auto& a : getAncestors(path)) {
        auto rec = failedChangeOps.Search(a);
        if (rec && (a != path || rec->contains(kind))) {
          logLine(Level::kDebug, "checkHistory", "parent creation has failed for path", {"path", a});
          return getHistoryError(*rec);
        }
      }
      if (auto rec = failedDeleteOps.Search(path)) {
        logLine(Level::kDebug, "checkHistory", "same path deletion has failed", {"path", path});
        return getHistoryError(*rec);
      }
      return kit::Error();
    }
    if (isDeleteOp(kind)) {
      if (failedDeleteOps.StartsWith(path) && !failedDeleteOps.Search(path)) {
        logLine(Level::kDebug, "checkHistory", "children deletion has failed", {"path", path});
        return newErrDescendentHistoryConflict();
      }
      if (auto rec = failedChangeOps.Search(path)) {
        Op creation = kind == Op::FileDelete ? Op::FileChange : Op::FolderChange;
        if (rec->contains(creation)) {
          logLine(Level::kDebug, "checkHistory", "same path creation has failed", {"path", path});
          return getHistoryError(*rec);
        }
      }
    }
    return kit::Error();
  }

  void handle(closeCmd& c) {
    logLine(Level::kDebug, "close", "conflict checker received close operation", {"seqID", c.seqID});
    auto it = conflictDict.find(c.seqID);
    if (it == conflictDict.end()) {
      kit::Error err = newErrInvalidSeqID(c.seqID);
      logLine(Level::kError, nullptr, "failed to close operation", {"seqID", c.seqID, "error", err});
      c.sendError(err);
      return;
    }
    opInfo& info = it->second;
    if (c.err) {
      logLine(Level::kDebug, "close", "conflict checker received close with an error",
              {"seqID", c.seqID, "path", info.path, "changeType", String(info.changeType), "error", c.err});
      if (addFailedOpToHistory(info.path, info.changeType, c.err)) ++failedOpCounter;
    }
    for (auto& s : info.conflictSenders) {
      s.tx.TrySend(c.err);
      s.tx.Close();
      logLine(Level::kDebug, "close", "unblocked waiting operation", {"closeSeqID", c.seqID, "waitingSeqID", s.seqID});
    }
    auto pit = pathIndex.find(info.path);
    if (pit == pathIndex.end()) {
      logLine(Level::kError, "close", "pathIndex missing entry for closed operation",
              {"seqID", c.seqID, "path", info.path, "changeType", String(info.changeType)});
    } else {
      pit->second.erase(c.seqID);
      if (pit->second.empty()) pathIndex.erase(pit);
    }
    conflictDict.erase(it);
    c.reply.TrySend(kit::Error());
  }

  // True when the failure was recorded.
  bool addFailedOpToHistory(const std::string& path, Op kind, const kit::Error& result) {
    if (!isOpFailed(result)) return false;
    uint64_t code = kit::As<ccError>(result)->Code();
    std::string p = cleanPath(path);
    switch (kind) {
      case Op::FileDelete:
      case Op::FolderDelete: failedDeleteOps.Insert(p, code, kind); return true;
      case Op::FolderChange: failedChangeOps.Insert(p, code, kind); return true;
      default: return false;
    }
  }

  void closeAllPending() {
    logLine(Level::kDebug, "shutdown", "closing all pending operations");
    for (auto& [id, info] : conflictDict) {
      for (auto& s : info.conflictSenders) {
        s.tx.TrySend(newErrAlreadyShutdown());
        s.tx.Close();
      }
    }
    conflictDict.clear();
    pathIndex.clear();
    // Closed first, so nothing can join the queue after it was emptied.
    cmdChan.Close();
    Cmd cmd;
    bool ok = false;
    while (cmdChan.TryRecv(cmd, ok) && ok) {
      std::visit(
          [](auto& c) {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, closeCmd>) {
              c.reply.TrySend(kit::Error());
            } else {
              c.sendError(newErrAlreadyShutdown());
            }
          },
          cmd);
    }
    logLine(Level::kDebug, "shutdown", "closed all pending operations");
  }

  // --- callers ---

  // Queues a command and waits for its answer; nothing once the checker is
  // shut down. Callers do not watch the shutdown signal themselves: after
  // the signal the owner closes the command queue (which releases every
  // blocked sender) and answers every command that got in, so each wait
  // ends. This keeps the one shared signal out of the hot path.
  template <class R>
  std::optional<R> roundTrip(Cmd cmd, const kit::Chan<R>& reply) {
    if (!cmdChan.Send(std::move(cmd))) return std::nullopt;
    return reply.Recv();
  }
};

class conflictChecker final : public ConflictChecker {
 public:
  explicit conflictChecker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~conflictChecker() override { Shutdown(); }

  std::pair<uint64_t, kit::Error> Open(const std::string& path, ConflictCheckOperation changeType) override {
    s_->stats.incrementOpenStat();
    kit::Chan<openCmdRsp> reply(1);
    auto rsp = s_->roundTrip(openCmd{path, changeType, reply}, reply);
    if (!rsp) return {0, newErrAlreadyShutdown()};
    return {rsp->seqID, rsp->err};
  }

  kit::Error GetClearance(uint64_t seqID) override {
    s_->logLine(Level::kDebug, "getClearance", "conflict checker received get clearance operation",
                {"seqID", seqID});
    const kit::Time start = kit::Now();
    s_->stats.incrementGetClearanceInStat();
    struct Done {
      State& s;
      kit::Time start;
      ~Done() {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kit::Now() - start).count();
        s.stats.addGetClearanceElapsedMSStat(ms > 0 ? static_cast<uint64_t>(ms) : 0);
        s.stats.incrementGetClearanceOutStat();
      }
    } done{*s_, start};

    kit::Chan<getReceiverCmdRsp> recvReply(1);
    auto rsp = s_->roundTrip(getReceiverCmd{seqID, recvReply}, recvReply);
    if (!rsp) return newErrAlreadyShutdown();
    if (rsp->err) return rsp->err;
    // Outside the owner thread: a waiting operation holds up nobody else.
    kit::Error conflictErr;
    for (const auto& r : rsp->receivers) {
      if (auto v = r.rx.Recv(); v && *v) conflictErr = *v;
    }
    kit::Chan<kit::Error> histReply(1);
    auto hist = s_->roundTrip(checkHistoryCmd{seqID, histReply}, histReply);
    if (!hist) return newErrAlreadyShutdown();
    if (*hist) return *hist;
    return conflictErr;
  }

  kit::Error Close(uint64_t seqID, kit::Error err) override {
    s_->stats.incrementCloseStat();
    kit::Chan<kit::Error> reply(1);
    auto rsp = s_->roundTrip(closeCmd{seqID, std::move(err), reply}, reply);
    if (!rsp) return kit::Error();
    return *rsp;
  }

  Stats GetStats() override {
    s_->stats.setChanLenStat(s_->cmdChan.Len());
    return s_->stats.snapshot();
  }

  void Shutdown() override {
    s_->logLine(Level::kInfo, "shutdown", "conflict checker shutting down");
    s_->once.Do([this] { s_->shutdownChan.Close(); });
    s_->wg.Wait();
    s_->logLine(Level::kInfo, "shutdown", "conflict checker shutdown complete");
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

std::shared_ptr<ConflictChecker> New(uint64_t maxFailedHistory, std::shared_ptr<::logger::Logger> log) {
  auto s = std::make_shared<State>(maxFailedHistory, std::move(log));
  s->wg.Add(1);
  kit::Error err = kit::Go(
      [s] {
        lumarc::logger::PanicHandler(s->log.get(), [&s] {
          try {
            s->run();
          } catch (...) {
            s->wg.Done();
            throw;
          }
          s->wg.Done();
        });
      },
      kit::ThreadOptions::Named("conflict-check"));
  if (err) {
    // Without its owner the checker answers as one already shut down, so no
    // caller waits for ever.
    s->logLine(Level::kError, "start", "failed to start conflict checker worker", {"error", err});
    s->once.Do([&s] { s->shutdownChan.Close(); });
    s->cmdChan.Close();
    s->wg.Done();
  }
  return std::make_shared<conflictChecker>(std::move(s));
}

}  // namespace lumarc::conflictchecker
