// Listing and lookup answers of the data service as the C interface reads them.
// The records themselves live with their codecs; this header gathers them.
#pragma once

#include "qnspec/obj.h"
#include "qnspec/qn_object.h"
#include "qnspec/restore_spec.h"
