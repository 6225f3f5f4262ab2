// Stored and live metadata detectors: any bytes give NoChange or
// StatModified, never a crash. The first byte splits the rest in two.
#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/scanmetaio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  scanmetaio::screenerMetaIOHandler h(nullptr, nullptr, nullptr);
  const auto t = h.CompareMetaCD("f", kit::Bytes(rest.substr(0, cut)), kit::Bytes(rest.substr(cut)));
  if (t != types::ChType::NoChange && t != types::ChType::StatModified) __builtin_trap();
  return 0;
}
