// Request parts of the listing calls that the C interface builds.
#pragma once

#include "qnspec/restore_spec.h"
