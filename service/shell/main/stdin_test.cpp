#include "main/stdin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <thread>

namespace mainopts {
namespace {

// Feeds `input` through a pipe, as the desktop client does.
kit::Result<StdinItems> ReadFrom(const std::string& input) {
  // The reader may stop early; the writer then sees EPIPE, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  auto r = readStdinData(fds[0]);
  ::close(fds[0]);
  writer.join();
  return r;
}

TEST(Stdin, ThreeLines) {
  struct Case {
    std::string input;
    StdinItems want;
  } cases[] = {
      {"a\nb\nc\n", {"a", "b", "c"}},
      {"a\r\nb\r\nc", {"a", "b", "c"}},
      {"\n\n\n", {"", "", ""}},
      {"a\nb\nc\nd\ne\n", {"a", "b", "c"}},
      {"x\ry\nb\nc\r\r\n", {"x\ry", "b", "c\r"}},
  };
  for (const auto& c : cases) {
    auto r = ReadFrom(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.input;
  }
}

TEST(Stdin, MissingLines) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "no item 1 received from stdin"},
      {"a\n", "no item 2 received from stdin"},
      {"a\nb\n", "no item 3 received from stdin"},
  };
  for (const auto& c : cases) {
    auto r = ReadFrom(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Stdin, LineLengthLimit) {
  const std::string longest(kMaxLineBytes - 1, 'x');
  auto ok = ReadFrom("a\n" + longest + "\r\nc\n");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)[1], longest);

  for (const std::string& input : {"a\n" + std::string(kMaxLineBytes, 'x') + "\nc\n",
                                   "a\nb\n" + std::string(kMaxLineBytes, 'x'),
                                   "a\n" + std::string(3 * kMaxLineBytes, 'x')}) {
    auto r = ReadFrom(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("error reading item ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace mainopts
