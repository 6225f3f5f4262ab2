#pragma once
// Exports run engine code that may throw; nothing may cross the C boundary,
// so an escaping exception ends the process through the panic hook.

#include <exception>

#define VELMAR_EXPORT_TRY try {
#define VELMAR_EXPORT_CATCH \
  }                         \
  catch (...) {             \
    std::terminate();       \
  }
