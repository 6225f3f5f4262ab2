#include "panichandler.h"

#include <cstdlib>
#include <string>

namespace logger::detail {

void Crash(Logger* log, const char* text, std::exception_ptr crash) {
  std::string what = "unknown crash";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (log) log->Error({"Error", text, "Panic", what});
  // Other tasks may still be running: leave without running destructors.
  std::_Exit(1);
}

}  // namespace logger::detail
