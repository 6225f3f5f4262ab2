#include "panichandler.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace logger::detail {

void Crash(Logger* log, std::span<const Value> lead, const char* key, const char* text,
           std::exception_ptr crash, int exitStatus) {
  std::string what = "unknown crash";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (log) {
    std::vector<Value> items(lead.begin(), lead.end());
    items.insert(items.end(), {Value(key), Value(text), Value("Panic"), Value(what)});
    log->ErrorAt(Site::current(), items);
  }
  // Other tasks may still be running: leave without running destructors.
  std::_Exit(exitStatus);
}

void Crash(Logger* log, const char* text, std::exception_ptr crash, int exitStatus) {
  Crash(log, {}, "Error", text, std::move(crash), exitStatus);
}

}  // namespace logger::detail
