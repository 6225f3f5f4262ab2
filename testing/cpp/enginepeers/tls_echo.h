#pragma once
// An in-process TLS server on 127.0.0.1 or ::1 (port 0) for connection tests. It presents
// the given chain and key, answers ALPN with a fixed choice ("" = none) and records what
// the last client sent: SNI, offered protocols, its address. Modes: echo every byte; sink
// (read and count, never answer); hold (read until the client's close_notify, note it,
// never answer it).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testpeer {

class TlsEcho {
 public:
  enum class Mode { Echo, Sink, Hold };
  TlsEcho(const std::string& chain_pem, const std::string& key_pem, std::string alpn, std::string ip = "127.0.0.1",
          Mode mode = Mode::Echo);
  ~TlsEcho();
  TlsEcho(const TlsEcho&) = delete;
  TlsEcho& operator=(const TlsEcho&) = delete;

  uint16_t port() const;
  size_t handshakes() const;        // completed handshakes
  size_t open_sessions() const;     // accepted connections whose socket is still open
  std::string sni() const;          // of the last client hello; "" when none
  std::vector<std::string> offered() const;  // ALPN protocols of the last client hello
  std::string peer() const;         // "ip:port" of the last accepted connection
  uint64_t bytes_received() const;  // application bytes, all connections
  bool got_close_notify() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testpeer
