#pragma once
// A scripted proxy on 127.0.0.1 (port 0) for exact protocol tests. Each accepted
// connection runs one script: expect exact bytes, read up to a delimiter, reply,
// stall until the client goes, close, or echo (the tunnel reaching an in-process
// echo target). It counts connections and records every byte each one received.
// It never connects anywhere: the targets named in requests are only text to it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testpeer {

struct Step {
  enum class Kind { Expect, ExpectUntil, Reply, Stall, Close, Echo };
  Kind kind;
  std::string bytes;

  static Step expect(std::string b) { return {Kind::Expect, std::move(b)}; }
  // Reads until (and including) the delimiter, whatever comes before it.
  static Step expect_until(std::string delim) { return {Kind::ExpectUntil, std::move(delim)}; }
  static Step reply(std::string b) { return {Kind::Reply, std::move(b)}; }
  static Step stall() { return {Kind::Stall, {}}; }
  static Step close() { return {Kind::Close, {}}; }
  static Step echo() { return {Kind::Echo, {}}; }
};
using Script = std::vector<Step>;

class ScriptedProxy {
 public:
  // Connection i runs scripts[i], or the last script once they run out.
  explicit ScriptedProxy(std::vector<Script> scripts);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  uint16_t port() const;
  size_t connections() const;
  // Every byte connection i received so far.
  std::string received(size_t i) const;
  // Whether connection i's script has ended (a stall ends when the client closes).
  bool ended(size_t i) const;
  // Expectations that did not hold ("conn 0 step 1: expected .. got ..").
  std::vector<std::string> failures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes from hex text ("05 01 00").
std::string hex_bytes(std::string_view hex);

}  // namespace testpeer
