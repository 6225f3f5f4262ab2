#pragma once
// Small helpers of the backup side.

#include <string>
#include <string_view>

namespace syncer::bkp::lib {

// "." and the extension of the path's last '/'-separated name (the text after its last
// dot); "." alone when that text is not valid UTF-8; empty when the name has none (a
// name whose only dot is its first character has none).
std::string get_file_extension(std::string_view path);

}  // namespace syncer::bkp::lib
