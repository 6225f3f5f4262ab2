// The stored stat attribute and attribute map of every object: the byte
// forms written with each object and read back by the state-map rebuild and
// by restore.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"
#include "spec/spec.h"
#include "types/types.h"

namespace utils {

// Version byte, then the MessagePack map {"a": uint8 0xcc, "b": bin 8 or nil,
// "c": bin 8 or nil} in this order. Detectors longer than 64 bytes are the
// caller's to refuse; here they are refused too, so no other form is written.
kit::Result<std::string> MarshalStatAttr(const spec::StatAttr& a, uint8_t version);

// The reverse; keys in any order, unknown keys skipped.
kit::Result<spec::StatAttr> UnmarshalStatAttr(std::string_view data);

// The captured attributes an attribute map holds. An empty map gives an
// empty record; on an error the record read so far comes with it.
std::pair<types::ActiveAttr, kit::Error> GetActiveAttrFromAttrMap(const std::map<std::string, std::string>& attrs);

// Big-endian fixed-width integers as the attribute map stores them.
std::string PutUint64(uint64_t v);
std::string PutUint32(uint32_t v);

}  // namespace utils
