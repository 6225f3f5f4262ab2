// The engine client's value types that the shared data-mover types carry.
#pragma once

#include <cstdint>
#include <string>

namespace lumarc {

enum class ResyncMode : int8_t { ResyncModeOff = 0, ResyncModeFull = 1, ResyncModePart = 2 };

enum class ResyncStage : int8_t { MapResyncStage = 0, FullscanStage = 1, DoneStage = 2, EmptyStage = 3 };

// Checksum algorithm of a snapshot.
enum class HashAlgo : int8_t { SHA1 = 0, SHA256 = 1 };

// "SHA-1", "SHA-256", or "Unknown HashAlgo (n)".
std::string String(HashAlgo a);

}  // namespace lumarc
