// Where the S3 emulator of the CTest fixture `s3emu` listens: its state file
// (S3EMU_STATE) names the plain instance's endpoint and keys, or why there is
// none, so a test can skip with the reason.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kit/json.h"

namespace svctest {

struct S3Emu {
  std::string endpoint, key, secret, why;
};

inline S3Emu ReadS3Emu() {
  S3Emu m;
  const char* st = std::getenv("S3EMU_STATE");
  std::ifstream in(st ? st : "");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kit::json::Value v;
  if (text.empty() || kit::json::Unmarshal(text, v)) {
    m.why = "no emulator state (run through ctest)";
    return m;
  }
  if (!v["skip"].AsString().empty()) {
    m.why = v["skip"].AsString();
    return m;
  }
  const auto& p = v["servers"]["plain"];
  m.endpoint = p["endpoint"].AsString();
  m.key = p["key"].AsString();
  m.secret = p["secret"].AsString();
  return m;
}

}  // namespace svctest
