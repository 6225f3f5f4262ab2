// The path conflict checker of one engine backup session: operations on one
// path, or on a folder and what lies inside it, are cleared in the order they
// were registered, and an operation whose premise failed earlier is refused.
//
//   auto cc = lumarc::conflictchecker::New(524288, log);
//   auto [id, err] = cc->Open("/a/b", ConflictCheckOperation::FileChange);
//   err = cc->GetClearance(id);      // waits for conflicting earlier operations
//   ... act on the path ...
//   cc->Close(id, failed ? NewErrOpFailed(code) : kit::Error());
//   cc->Shutdown();
//
// All state belongs to one owner thread; callers talk to it through a
// bounded command queue, so every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "conflictchecker/errors.h"
#include "conflictchecker/operation.h"
#include "kit/error.h"
#include "kit/fields.h"
#include "logger/logger.h"

namespace lumarc::conflictchecker {

inline constexpr size_t defaultCmdChanSize = 10;

struct Stats {
  uint64_t Open = 0;
  uint64_t GetClearanceIn = 0;
  uint64_t GetClearanceOut = 0;
  uint64_t GetClearanceElapsedMS = 0;
  uint64_t Close = 0;
  uint64_t ChanLen = 0;  // commands waiting in the command queue
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Stats, Open), KIT_FIELD(Stats, GetClearanceIn), KIT_FIELD(Stats, GetClearanceOut),
                       KIT_FIELD(Stats, GetClearanceElapsedMS), KIT_FIELD(Stats, Close), KIT_FIELD(Stats, ChanLen));
  }
};

class ConflictChecker {
 public:
  virtual ~ConflictChecker() = default;
  // Ends a registration with the operation's result: none, or NewErrOpFailed.
  virtual kit::Error Close(uint64_t seqID, kit::Error err) = 0;
  // Waits until every conflicting earlier registration has closed, then
  // checks the failure history.
  virtual kit::Error GetClearance(uint64_t seqID) = 0;
  virtual Stats GetStats() = 0;
  // Registers an operation; the id is 0 with an error.
  virtual std::pair<uint64_t, kit::Error> Open(const std::string& path, ConflictCheckOperation changeType) = 0;
  // Releases every waiting caller with code 1 and stops the owner thread.
  // May be repeated, from any thread.
  virtual void Shutdown() = 0;
};

// Starts a checker whose clearances are refused once `maxFailedHistory`
// failures were recorded. A null logger logs nothing. Destroying the checker
// shuts it down.
std::shared_ptr<ConflictChecker> New(uint64_t maxFailedHistory, std::shared_ptr<logger::Logger> log);

}  // namespace lumarc::conflictchecker
