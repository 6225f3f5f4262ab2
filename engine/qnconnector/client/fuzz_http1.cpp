// Server bytes into the HTTP/1.1 response path: never a crash, memory bounded, and
// every failure one of the client's error kinds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "qnconnector/client/pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qnconnector::client;
  static const auto pool = std::make_shared<detail::Pool>(*qnconnector::connector::Builder().build(),
                                                          uint64_t{90000}, size_t{SIZE_MAX});
  static const auto req = *RequestBuilder("GET", "https://fuzz.test/").build();
  boost::asio::io_context io;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  boost::asio::co_spawn(io, detail::http1_replay(pool, std::move(bytes), req), boost::asio::detached);
  io.run();
  return 0;
}
