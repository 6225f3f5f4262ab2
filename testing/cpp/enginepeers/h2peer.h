// Starts the scripted HTTPS peer of testing/h2peer (Node.js) for a C++ test, reads its
// ports from the first output line, reads its counters over the plain control port,
// and ends it by process id.
//
//   testpeer::H2Peer peer(source_dir, chain_pem, key_pem, "h1");
//   ... requests to https://127.0.0.1:<peer.port()>/size/10 ...
//   EXPECT_EQ(peer.stats()["connections"], 1);
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testpeer {

class H2Peer {
 public:
  // `extra`: further peer options, e.g. {"--max_streams", "10"}.
  H2Peer(const std::string& source_dir, const std::string& chain, const std::string& key, const std::string& mode,
         const std::string& host = "127.0.0.1", const std::vector<std::string>& extra = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"node",  source_dir + "/testing/h2peer/peer.js", "--cert", chain, "--key", key,
                                     "--mode", mode, "--host", host};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start node");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("h2peer did not start");
    const auto j = nlohmann::json::parse(line);
    port_ = j["port"].get<uint16_t>();
    control_ = j["control"].get<uint16_t>();
  }
  ~H2Peer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  nlohmann::json stats() const { return nlohmann::json::parse(control("/stats")); }
  void reset() const { control("/reset"); }
  // h2: GOAWAY on the n-th request from now (see peer.js).
  void goaway_after(int n) const { control("/goaway_after?n=" + std::to_string(n)); }

 private:
  std::string control(const std::string& path) const {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), control_});
    const std::string req = "GET " + path + " HTTP/1.1\r\nhost: peer\r\nconnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string resp;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(resp), ec);
    const auto at = resp.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : resp.substr(at + 4);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t control_ = 0;
};

}  // namespace testpeer
