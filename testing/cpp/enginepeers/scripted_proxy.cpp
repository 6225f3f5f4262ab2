#include "scripted_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace testpeer {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ScriptedProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<Script> scripts;
  mutable std::mutex mu;
  std::vector<std::string> received;
  std::vector<std::string> failures;
  std::vector<bool> ended;  // the script finished (the client went, or it closed)
  std::thread thread;

  void record(size_t conn, std::string_view bytes) {
    std::lock_guard lk(mu);
    received[conn].append(bytes);
  }
  void fail(std::string f) {
    std::lock_guard lk(mu);
    failures.push_back(std::move(f));
  }

  asio::awaitable<void> run_script(tcp::socket s, size_t conn, Script script) {
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    std::string pending;  // read past a delimiter, for the next step
    for (size_t i = 0; i < script.size(); ++i) {
      const Step& st = script[i];
      const std::string where = "conn " + std::to_string(conn) + " step " + std::to_string(i) + ": ";
      switch (st.kind) {
        case Step::Kind::Expect: {
          std::string got = pending.substr(0, std::min(pending.size(), st.bytes.size()));
          pending.erase(0, got.size());
          if (got.size() < st.bytes.size()) {
            std::string more(st.bytes.size() - got.size(), '\0');
            const size_t n = co_await asio::async_read(s, asio::buffer(more), tok);
            more.resize(n);
            record(conn, more);
            got += more;
          }
          if (got != st.bytes) {
            fail(where + "expected " + st.bytes + " got " + got);
            co_return;
          }
          break;
        }
        case Step::Kind::ExpectUntil: {
          asio::dynamic_string_buffer buf(pending);
          const size_t before = pending.size();
          const size_t n = co_await asio::async_read_until(s, buf, st.bytes, tok);
          record(conn, std::string_view(pending).substr(before));
          if (ec) {
            fail(where + "connection ended before " + st.bytes);
            co_return;
          }
          pending.erase(0, n);
          break;
        }
        case Step::Kind::Reply:
          co_await asio::async_write(s, asio::buffer(st.bytes), tok);
          if (ec) co_return;
          break;
        case Step::Kind::Stall:
          for (;;) {
            char b[512];
            const size_t n = co_await s.async_read_some(asio::buffer(b), tok);
            if (ec) co_return;
            record(conn, std::string_view(b, n));
          }
        case Step::Kind::Close:
          s.close(ec);
          co_return;
        case Step::Kind::Echo:
          if (!pending.empty()) {
            co_await asio::async_write(s, asio::buffer(pending), tok);
            pending.clear();
          }
          for (;;) {
            char b[4096];
            const size_t n = co_await s.async_read_some(asio::buffer(b), tok);
            if (ec) co_return;
            record(conn, std::string_view(b, n));
            co_await asio::async_write(s, asio::buffer(b, n), tok);
            if (ec) co_return;
          }
      }
    }
    // Script done: hold the connection until the client goes.
    for (;;) {
      char b[512];
      const size_t n = co_await s.async_read_some(asio::buffer(b), tok);
      if (ec) co_return;
      record(conn, std::string_view(b, n));
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      size_t conn;
      {
        std::lock_guard lk(mu);
        conn = received.size();
        received.emplace_back();
        ended.push_back(false);
      }
      Script script = scripts.empty() ? Script{} : scripts[std::min(conn, scripts.size() - 1)];
      asio::co_spawn(io, run_script(std::move(s), conn, std::move(script)), [this, conn](std::exception_ptr) {
        std::lock_guard lk(mu);
        ended[conn] = true;
      });
    }
  }
};

ScriptedProxy::ScriptedProxy(std::vector<Script> scripts) : impl_(std::make_unique<Impl>()) {
  impl_->scripts = std::move(scripts);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedProxy::~ScriptedProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ScriptedProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t ScriptedProxy::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received.size();
}

std::string ScriptedProxy::received(size_t i) const {
  std::lock_guard lk(impl_->mu);
  return i < impl_->received.size() ? impl_->received[i] : std::string();
}

bool ScriptedProxy::ended(size_t i) const {
  std::lock_guard lk(impl_->mu);
  return i < impl_->ended.size() && impl_->ended[i];
}

std::vector<std::string> ScriptedProxy::failures() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failures;
}

std::string hex_bytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace testpeer
