// A record with one field of every kind, for the reader fuzz targets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/apierror.h"
#include "qnspec/path_handling.h"
#include "qnspec/record_codec.h"
#include "qnspec/s3.h"
#include "qnspec/session.h"

namespace qnspec::fuzzing {

struct Leaf {
  std::uint32_t n = 0;
  std::optional<std::string> s;
  static constexpr auto wire() {
    using namespace wire;
    return record("Leaf", required<&Leaf::n>("n", "n"), optional<&Leaf::s>("s", "s"));
  }
};

struct Everything {
  std::string text;
  SecretString secret;
  bool flag = false;
  std::int8_t tiny = 0;
  std::int64_t wide = 0;
  float ratio = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<Leaf> leaves;
  std::map<std::string, std::vector<std::uint64_t>> table;
  std::optional<Leaf> leaf;
  std::string path;
  std::uint32_t limit = 0;
  static constexpr auto wire() {
    using namespace wire;
    return record("Everything", required<&Everything::text>("text", "text"),
                  defaulted<&Everything::secret>("secret", "secret"), defaulted<&Everything::flag>("flag", "flag"),
                  defaulted<&Everything::tiny>("tiny", "tiny"), defaulted<&Everything::wide>("wide", "wide"),
                  defaulted<&Everything::ratio>("ratio", "ratio"), defaulted<&Everything::bytes>("bytes", "bytes"),
                  defaulted<&Everything::leaves>("leaves", "leaves"), defaulted<&Everything::table>("table", "table"),
                  optional<&Everything::leaf>("leaf", "leaf"),
                  defaulted<&Everything::path, path_handling::Kind>("path", "path"),
                  defaulted<&Everything::limit>("limit", "limit", +[](std::uint32_t& v) { v = 200; }));
  }
};

}  // namespace qnspec::fuzzing
