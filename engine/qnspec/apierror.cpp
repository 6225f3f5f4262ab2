#include "qnspec/apierror.h"

#include "qnspec/record_codec.h"

namespace qnspec::apierror {

QNSPEC_DEFINE_READERS(APIError)

std::string APIError::debug() const { return wire::debug_string(*this); }

}  // namespace qnspec::apierror
