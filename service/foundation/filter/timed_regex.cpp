#include "timed_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>

#include "kit/clock.h"

namespace halvo {
namespace {

// First match budget: far above what an ordinary name or path needs, small enough
// (about a millisecond) that a runaway match reaches its first deadline check soon.
constexpr std::uint32_t kFirstMatchLimit = 1u << 20;
constexpr std::uint32_t kMaxMatchLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// Each thread keeps its own match data and JIT stack: compiled code is shared,
// these are not.
struct Scratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  Scratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (context != nullptr) {
      // The interpreter (used when JIT is missing or its stack runs out) keeps its
      // backtracking frames on the heap; bound them well below the library default.
      pcre2_set_heap_limit(context, kHeapLimitKiB);
      if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool Ok() const { return data != nullptr && context != nullptr; }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regex engine error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string TimeoutText(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms % 1000 == 0) return "match timeout after " + std::to_string(ms / 1000) + "s";
  return "match timeout after " + std::to_string(ms) + "ms";
}

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return IsCont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
    unsigned char c1 = at(1);
    return (c1 >= lo && c1 <= hi && IsCont(at(2))) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    unsigned char c1 = at(1);
    return (c1 >= lo && c1 <= hi && IsCont(at(2)) && IsCont(at(3))) ? 4 : 0;
  }
  return 0;
}

}  // namespace

MatchSubject::MatchSubject(std::string_view text) : text_(text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = ValidSequence(text, i);
    if (n == 0) {
      repaired_ = ReplaceInvalidUtf8(text);
      text_ = repaired_;
      return;
    }
    i += n;
  }
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct TimedRegex::Code {
  pcre2_code* code = nullptr;
  std::uint32_t own_match_limit = 0;  // set by (*LIMIT_MATCH=n) in the pattern, else 0

  ~Code() { pcre2_code_free(code); }
};

TimedRegex::TimedRegex(std::string pattern, std::chrono::nanoseconds timeout,
                       std::unique_ptr<Code> code)
    : pattern_(std::move(pattern)), timeout_(timeout), code_(std::move(code)) {}

TimedRegex::TimedRegex(TimedRegex&&) noexcept = default;
TimedRegex& TimedRegex::operator=(TimedRegex&&) noexcept = default;
TimedRegex::~TimedRegex() = default;

std::unique_ptr<TimedRegex> TimedRegex::Compile(std::string_view pattern,
                                                std::chrono::nanoseconds timeout,
                                                std::string* error) {
  // UTF-8 so that (?i) folds every letter; $ only at the very end and no \C, as in
  // the RE2 syntax the rules are written for.
  const std::uint32_t options = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &err, &offset, nullptr);
  if (raw == nullptr) {
    if (error != nullptr) {
      *error = "error parsing regexp: " + ErrorText(err) + " at offset " +
               std::to_string(offset) + " in `" + std::string(pattern) + "`";
    }
    return nullptr;
  }
  auto code = std::make_unique<Code>();
  code->code = raw;
  // Without JIT support (or on failure) the interpreter runs the same code.
  (void)pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
  std::uint32_t own = 0;
  if (pcre2_pattern_info(raw, PCRE2_INFO_MATCHLIMIT, &own) == 0) code->own_match_limit = own;
  return std::unique_ptr<TimedRegex>(
      new TimedRegex(std::string(pattern), timeout, std::move(code)));
}

MatchResult TimedRegex::Match(const MatchSubject& subject) const {
  using Seconds = std::chrono::duration<double>;
  Scratch& scratch = ThreadScratch();
  if (!scratch.Ok()) return {MatchStatus::kError, "regex engine: out of memory"};

  // The clock is read only once the first budget is spent: ordinary matches end
  // well inside it, and it is small (about a millisecond) against any time-out.
  kit::Time deadline{};
  bool timing = false;
  kit::Time started{};
  const std::string_view text = subject.Text();
  std::uint32_t match_options = PCRE2_NO_UTF_CHECK;  // MatchSubject did the check
  std::uint32_t limit = kFirstMatchLimit;

  // PCRE2 cannot pause a match, so the deadline is checked between runs with a
  // growing match budget. Each run starts over, but the budget at least doubles,
  // so the repeated work stays below the final run's own; the next budget is also
  // capped by what the measured speed can finish before the deadline.
  for (;;) {
    pcre2_set_match_limit(scratch.context, limit);
    if (timing) started = kit::Now();
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         match_options, scratch.data, scratch.context);
    if (rc >= 0) return {MatchStatus::kMatch, {}};  // 0: matched, offsets did not fit
    if (rc == PCRE2_ERROR_NOMATCH) return {MatchStatus::kNoMatch, {}};
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && (match_options & PCRE2_NO_JIT) == 0) {
      match_options |= PCRE2_NO_JIT;  // the interpreter keeps its backtrack data on the heap
      continue;
    }
    if (rc != PCRE2_ERROR_MATCHLIMIT) return {MatchStatus::kError, ErrorText(rc)};
    if (code_->own_match_limit != 0 && limit >= code_->own_match_limit) {
      return {MatchStatus::kError, ErrorText(rc)};  // the pattern's own limit, not ours
    }

    const auto now = kit::Now();
    if (!timing) {
      timing = true;
      deadline = now + timeout_;
      limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * limit, kMaxMatchLimit));
      continue;
    }
    if (now >= deadline) {
      return {MatchStatus::kTimeout, TimeoutText(timeout_)};
    }
    double next = static_cast<double>(limit) * 2;
    const double spent = Seconds(now - started).count();
    if (spent > 0) {
      const double affordable = static_cast<double>(limit) / spent * Seconds(deadline - now).count();
      if (affordable <= static_cast<double>(limit)) {
        // At the measured speed a longer run cannot end before the deadline.
        return {MatchStatus::kTimeout, TimeoutText(timeout_)};
      }
      next = std::min(next, affordable);
    }
    limit = static_cast<std::uint32_t>(std::min(next, static_cast<double>(kMaxMatchLimit)));
  }
}

}  // namespace halvo
