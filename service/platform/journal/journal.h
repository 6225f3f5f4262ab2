// The volume event journal as the change list uses it: device and volume
// identity, the journal head, whether the journal service runs, and replay
// streams. This platform has no journal that can replay history: the
// production layer reports the service not running and refuses streams, so
// every backup set is walked in full. Tests install a scripted layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"

namespace journal {

// One delivery: count events with their paths, flags and ids.
using Callback = std::function<void(uintptr_t info, const std::vector<std::string>& paths,
                                    const std::vector<uint32_t>& flags, const std::vector<uint64_t>& ids)>;

struct StreamParams {
  uintptr_t info = 0;                // the registration number handed back to the callback
  std::vector<std::string> paths;    // watched paths
  uint64_t sinceID = 0;
  double latency = 1.0;              // seconds
  uint32_t flags = 16;               // per-file events
  std::string queueLabel;
  Callback callback;
};

// A replay stream; delivers on a thread of its own from Start until Stop:
// first the history above the since-id, then an event flagged HistoryDone
// (0x10), then live events. Release joins that thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // False when the journal refuses to start; nothing is delivered then.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual void Invalidate() = 0;
  virtual void Release() = 0;
};

class Layer {
 public:
  virtual ~Layer() = default;
  // st_dev of lstat (links not followed).
  virtual kit::Result<uint64_t> DeviceOfPath(const std::string& path) = 0;
  // Empty for a device no mounted volume uses.
  virtual std::string VolumeUUID(uint64_t dev) = 0;
  virtual uint64_t CurrentEventID() = 0;
  virtual bool ServiceRunning() = 0;
  virtual kit::Result<std::unique_ptr<Stream>> CreateStream(StreamParams p) = 0;
};

// This platform's layer.
std::shared_ptr<Layer> NewProductionLayer();

// The process-wide layer (production unless a test installed another);
// SetLayer gives the previous one.
std::shared_ptr<Layer> GetLayer();
std::shared_ptr<Layer> SetLayer(std::shared_ptr<Layer> l);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" from a device number.
std::string UUIDFromDevice(uint64_t dev);

}  // namespace journal
