// Server bytes into an HTTP/2 client session: never a crash, memory bounded, and every
// failure one of the client's error kinds. The input follows an empty SETTINGS frame so
// that the request's stream is open and the bytes can reach it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "qnconnector/client/h2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qnconnector::client;
  static const auto req = *RequestBuilder("GET", "https://fuzz.test/").build();
  static const std::string kSettings("\0\0\0\4\0\0\0\0\0", 9);
  boost::asio::io_context io;
  std::string bytes = kSettings + std::string(reinterpret_cast<const char*>(data), size);
  boost::asio::co_spawn(io, detail::h2_replay(std::move(bytes), req), boost::asio::detached);
  io.run();
  return 0;
}
