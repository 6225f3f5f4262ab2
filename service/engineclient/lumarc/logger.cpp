#include "lumarc/logger.h"

namespace lumarc::logger {

std::vector<Value> withModule(std::span<const Value> pairs) {
  std::vector<Value> items;
  items.reserve(pairs.size() + 2);
  items.emplace_back("module");
  items.emplace_back(kModuleTag);
  items.insert(items.end(), pairs.begin(), pairs.end());
  return items;
}

void Debug(Logger* log, std::initializer_list<Value> pairs, Site site) {
  if (log) log->DebugAt(site, withModule({pairs.begin(), pairs.size()}));
}

void Info(Logger* log, std::initializer_list<Value> pairs, Site site) {
  if (log) log->InfoAt(site, withModule({pairs.begin(), pairs.size()}));
}

void Warn(Logger* log, std::initializer_list<Value> pairs, Site site) {
  if (log) log->WarnAt(site, withModule({pairs.begin(), pairs.size()}));
}

void Error(Logger* log, std::initializer_list<Value> pairs, Site site) {
  if (log) log->ErrorAt(site, withModule({pairs.begin(), pairs.size()}));
}

void Crash(Logger* log, std::exception_ptr crash, int exitStatus) {
  const Value lead[] = {"module", kModuleTag};
  ::logger::detail::Crash(log, lead, "error", "Crash", std::move(crash), exitStatus);
}

}  // namespace lumarc::logger
