// A compiled backtracking regular expression whose matches give up at a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvo {

// Result of one match question.
enum class MatchStatus : std::uint8_t {
  kNoMatch,
  kMatch,
  kTimeout,  // the deadline passed before the engine could decide
  kError,    // the engine refused the match (a limit written into the pattern, memory)
};

struct MatchResult {
  MatchStatus status = MatchStatus::kNoMatch;
  std::string error;  // why, for kTimeout and kError

  // Only a real match counts; a time-out or an engine failure is "no match".
  bool Matched() const { return status == MatchStatus::kMatch; }
};

// A text to match, checked for UTF-8 once however many expressions read it.
// Every byte that is not part of a valid sequence reads as U+FFFD.
// The viewed text must outlive this object.
class MatchSubject {
 public:
  explicit MatchSubject(std::string_view text);
  MatchSubject(const MatchSubject&) = delete;
  MatchSubject& operator=(const MatchSubject&) = delete;

  std::string_view Text() const { return text_; }  // valid UTF-8

 private:
  std::string repaired_;   // holds the text when the original was not valid UTF-8
  std::string_view text_;  // the original or repaired_
};

// PCRE2 (8-bit, UTF-8, JIT when the platform has it) behind a deadline.
// Thread-safe: one compiled expression is matched by many threads at once.
class TimedRegex {
 public:
  TimedRegex(const TimedRegex&) = delete;
  TimedRegex& operator=(const TimedRegex&) = delete;
  TimedRegex(TimedRegex&&) noexcept;
  TimedRegex& operator=(TimedRegex&&) noexcept;
  ~TimedRegex();

  // Compiles pattern once. On failure returns nullptr and sets *error to a readable text.
  // Deadlines are measured on the service clock (kit::Now).
  static std::unique_ptr<TimedRegex> Compile(std::string_view pattern,
                                             std::chrono::nanoseconds timeout,
                                             std::string* error);

  // Unanchored search of subject, like a "match string" question. Never fails:
  // invalid UTF-8 in subject is read with U+FFFD in place of each bad byte.
  MatchResult Match(const MatchSubject& subject) const;
  MatchResult Match(std::string_view subject) const { return Match(MatchSubject(subject)); }

  const std::string& Pattern() const { return pattern_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  struct Code;
  TimedRegex(std::string pattern, std::chrono::nanoseconds timeout, std::unique_ptr<Code> code);

  std::string pattern_;                // source text, as given
  std::chrono::nanoseconds timeout_;   // per Match call
  std::unique_ptr<Code> code_;         // compiled (and JIT-compiled) pattern
};

// Returns s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace halvo
