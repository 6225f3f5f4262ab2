// What a server may send back, fed through the HTTP/1.1 response path without a socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <vector>

#include "qnconnector/client/pool.h"

namespace qnconnector::client::detail {
namespace {

namespace asio = boost::asio;

using Replay = infra::Expected<std::pair<uint16_t, Body>, Error>;

Replay replay(const std::string& bytes, const std::string& method = "GET") {
  static const auto pool =
      std::make_shared<Pool>(*connector::Builder().build(), uint64_t{90000}, size_t{SIZE_MAX});
  auto req = RequestBuilder(method, "https://replay.test/p").build();
  asio::io_context io;
  std::optional<Replay> out;
  asio::co_spawn(io, http1_replay(pool, bytes, *req), [&](std::exception_ptr e, Replay r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.run();
  return std::move(*out);
}

TEST(Http1Replay, ServerBytesTable) {
  using K = Error::Kind;
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<K> error;  // none: 200 with `body`
    std::string body;
  } cases[] = {
      {"fixed", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", {}, "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", {}, "hello"},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", {}, "ok"},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\nto the end", {}, "to the end"},
      {"no bytes", "", K::IncompleteMessage, ""},
      {"head cut", "HTTP/1.1 200 OK\r\ncontent-le", K::IncompleteMessage, ""},
      {"body short", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", K::IncompleteMessage, ""},
      {"body long", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nabc", K::IncompleteMessage, ""},
      {"declared huge", "HTTP/1.1 200 OK\r\ncontent-length: 1152921504606846976\r\n\r\n0123456789",
       K::IncompleteMessage, ""},
      {"chunk cut", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhe", K::IncompleteMessage, ""},
      {"chunk size", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", K::ResponseParse, ""},
      {"not http", "hello there\r\n\r\n", K::ResponseParse, ""},
      {"status", "HTTP/1.1 2x0 OK\r\n\r\n", K::ResponseParse, ""},
      {"two lengths", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", K::ResponseParse, ""},
      {"switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", K::ResponseParse, ""},
      {"huge head", "HTTP/1.1 200 OK\r\nx: " + std::string(70000, 'a') + "\r\n\r\n", K::ResponseParse, ""},
  };
  // Bodies larger than one read and than the room first made for them, growing past the
  // size from which rooms are mapped: every byte read back as sent, none left over from the
  // body's room.
  const std::string big = [] {
    std::string b(3000000, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return b;
  }();
  std::string chunks;
  for (size_t at = 0; at < big.size(); at += 70000) {
    const size_t n = std::min<size_t>(70000, big.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunks += size + big.substr(at, n) + "\r\n";
  }
  const std::vector<Case> large = {
      {"fixed, large", "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big, {}, big},
      {"chunked, large", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", {}, big},
      {"close-delimited, large", "HTTP/1.1 200 OK\r\n\r\n" + big, {}, big},
      {"fixed, large, cut", "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size() + 1) + "\r\n\r\n" + big,
       K::IncompleteMessage, ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), large.begin(), large.end());
  for (const auto& k : all) {
    auto r = replay(k.bytes);
    if (!k.error) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().debug();
      EXPECT_EQ(r->first, 200) << k.name;
      EXPECT_EQ(r->second.text(), k.body) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().kind(), *k.error) << k.name << ": " << r.error().debug();
    }
  }
}

TEST(Http1Replay, HeadAndNoContentHaveNoBody) {
  auto head = replay("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n", "HEAD");
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_TRUE(head->second.empty());
  auto none = replay("HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 204);
}

}  // namespace
}  // namespace qnconnector::client::detail
