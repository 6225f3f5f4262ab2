#include "syncer/bkp/batch/bag.h"

#include <algorithm>
#include <string_view>

#include "infra/logger.h"
#include "infra/mem.h"
#include "qnspec/msgpack.h"

namespace syncer::bkp::batch::bag {

namespace {

constexpr const char* kTarget = "syncer::bkp::batch::bag";
using error::Error;

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    // A leading separator is a root component of its own.
    if (i == 0 && j == 0) out.emplace_back("/");
    else if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

}  // namespace

bool path_less(const std::string& a, const std::string& b) {
  auto ca = components(a), cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
                                      [](std::string_view x, std::string_view y) {
                                        return std::lexicographical_compare(
                                            x.begin(), x.end(), y.begin(), y.end(),
                                            [](char l, char r) { return uint8_t(l) < uint8_t(r); });
                                      });
}

infra::Expected<uint64_t, Error> Bag::get_bag_offset(const std::string& handle_id) const {
  auto it = handle_id_map.find(handle_id);
  if (it != handle_id_map.end()) return it->second;
  const std::string msg = "Given handle_id doesn't exist in handle_id_map.";
  VLOG_ERROR(kTarget).field("op", "get_bag_offset").field("handle_id", handle_id).field("msg", msg);
  return infra::unexpected(Error::unknown(msg));
}

infra::Expected<infra::Unit, Error> BagBuilder::add_entry(std::string path, uint64_t offset, std::string handle_id,
                                                          std::vector<uint8_t> compressed) {
  if (bytes_.contains(handle_id)) return infra::unexpected(Error::unknown("Given handle_id already exists in bag_map."));
  bytes_.emplace(handle_id, std::move(compressed));
  entries_.push_back(Entry{std::move(path), std::move(handle_id), offset});
  return infra::Unit{};
}

infra::Expected<Bag, Error> BagBuilder::build() && {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) {
    if (path_less(x.path, y.path)) return true;
    if (path_less(y.path, x.path)) return false;
    return x.offset < y.offset;
  });
  uint64_t payload = 0;
  for (const auto& e : entries_) payload += get_handle_csize(e.handle_id);
  if (payload >= payload_limit_) {
    // Offsets and sizes are 32-bit on the wire; a wrapped header would point a restore
    // at the wrong bytes.
    return infra::unexpected(Error::new_(error::ErrorKind(error::ErrorKind::Tag::UnexpectedInput,
                                                          "bag payload of " + std::to_string(payload) +
                                                              " bytes does not fit 32-bit offsets")));
  }
  qnspec::MpWriter w(false);
  w.array_header(static_cast<uint32_t>(entries_.size()));
  uint64_t pos = 0;
  for (const auto& e : entries_) {
    const uint64_t csize = get_handle_csize(e.handle_id);
    w.array_header(3);
    w.str(e.handle_id);
    w.uint(pos);
    w.uint(csize);
    pos += csize;
  }
  if (w.failed()) return infra::unexpected(Error::unknown("Failed to marshall bag header."));
  const std::string& header = w.bytes();
  Bag bag;
  const uint64_t total = 9 + header.size() + payload;
  infra::mem::heap_serves_up_to(total);
  bag.bytes.reserve(total);
  bag.bytes.push_back(2);
  const uint64_t h = header.size();
  for (int i = 7; i >= 0; --i) bag.bytes.push_back(static_cast<uint8_t>(h >> (8 * i)));
  bag.bytes.insert(bag.bytes.end(), header.begin(), header.end());
  for (const auto& e : entries_) {
    auto node = bytes_.extract(e.handle_id);
    bag.handle_id_map.emplace(e.handle_id, bag.bytes.size());
    bag.bytes.insert(bag.bytes.end(), node.mapped().begin(), node.mapped().end());
  }
  return bag;
}

}  // namespace syncer::bkp::batch::bag
