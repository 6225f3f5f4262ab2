#pragma once
// The integer properties of one hash cache (layout version and generation) in prop.db.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hc/sqlitehc/sql.h"

namespace hc::sqlitehc::properties {

class PropDB {
 public:
  static Result<std::unique_ptr<PropDB>> open(const std::string& path, bool create);
  Status set_int_value(const std::string& key, uint64_t value);
  Result<std::optional<uint64_t>> int_value(const std::string& key);
  Result<uint64_t> generation();
  Result<bool> upgrade_required();

 private:
  explicit PropDB(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace hc::sqlitehc::properties
