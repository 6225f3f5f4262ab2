// A temporary folder per test for the file-system tests.
#pragma once

#include "svctest/temp_dir.h"

namespace fs::testing {

using TempDirTest = svctest::TempDirTest;

}  // namespace fs::testing
