#pragma once
// A bag: several compressed units of one upload id stored as one object behind a
// header that says where each lies.
//
//   byte 0        2 (format)
//   bytes 1..8    H, the header's length, big-endian
//   bytes 9..8+H  MessagePack array of [handle id, offset, csize], offsets counted from 9+H
//   9+H..         the units' bytes back to back, in header order
//
// Units are ordered by their file's path (component-wise) and offset, so a restore reads
// a file's units front to back.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "syncer/error.h"

namespace syncer::bkp::batch::bag {

// Bytes 9.. stop being addressable by 32-bit offsets here.
inline constexpr uint64_t kMaxPayload = uint64_t{1} << 32;

struct Bag {
  std::vector<uint8_t> bytes;
  std::map<std::string, uint64_t> handle_id_map;  // absolute position of each unit

  // 100001 for a handle the bag does not hold.
  infra::Expected<uint64_t, error::Error> get_bag_offset(const std::string& handle_id) const;
};

class BagBuilder {
 public:
  struct Entry {
    std::string path;
    std::string handle_id;
    uint64_t offset = 0;  // in the file; 0 for a component
  };

  // 100001 when the handle is already present; the builder is then unchanged.
  infra::Expected<infra::Unit, error::Error> add_entry(std::string path, uint64_t offset, std::string handle_id,
                                                       std::vector<uint8_t> compressed);
  bool contains(const std::string& handle_id) const { return bytes_.contains(handle_id); }
  // REQUIRES: the handle is present.
  uint64_t get_handle_csize(const std::string& handle_id) const { return bytes_.at(handle_id).size(); }
  // 100035 when the payload would not fit 32-bit offsets; 100001 when the header cannot be
  // written. One allocation of the final size.
  infra::Expected<Bag, error::Error> build() &&;

  // Test seam: the payload size at which build refuses (kMaxPayload).
  void set_payload_limit_for_test(uint64_t n) { payload_limit_ = n; }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, std::vector<uint8_t>> bytes_;
  uint64_t payload_limit_ = kMaxPayload;
};

// Path order of the bag: component by component, each as bytes; empty components and "."
// do not count, so "a/b" < "a.b".
bool path_less(const std::string& a, const std::string& b);

}  // namespace syncer::bkp::batch::bag
