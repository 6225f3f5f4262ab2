// Extended attributes of one object as the attribute blob: version byte 1 and
// a MessagePack array of {"a": name, "b": value} maps sorted by name; no
// attributes give zero bytes. Nothing here follows a final symbolic link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "kit/error.h"
#include "kit/result.h"
#include "kit/slice.h"

namespace xattrlib {

inline constexpr uint8_t kBlobVersion = 1;
inline constexpr size_t kFirstValueBuffer = 1024;
inline constexpr size_t kValueBufferLimit = 64u << 20;  // never reached: 32 MiB is the largest read

// The object the calls go to. Sizes come back as counts or -errno; names are
// the system's names.
class Target {
 public:
  virtual ~Target() = default;
  virtual ssize_t List(char* buf, size_t size) = 0;
  virtual ssize_t Get(const std::string& sysName, char* buf, size_t size) = 0;
  virtual int Set(const std::string& sysName, std::string_view value) = 0;
};

// By path, without following a final link.
std::unique_ptr<Target> PathTarget(std::string path);
// Through an open descriptor (not owned).
std::unique_ptr<Target> FdTarget(int fd);

// The attribute names in stored form, ascending by bytes.
kit::Result<std::vector<std::string>> ListNames(Target& t);
// One value by stored name; EOVERFLOW when it does not fit 32 MiB.
kit::Result<std::string> ReadValue(Target& t, const std::string& name);

// The blob of every attribute that could be read; the error names those that
// could not (the blob is still valid then).
fs::Ret<kit::Bytes> Get(Target& t);
// Sets every attribute of the blob, going on past failures; the error is that
// of the last attribute that failed.
kit::Error Set(Target& t, const kit::Bytes& blob);

fs::Ret<kit::Bytes> GetXattrs(const std::string& path);
fs::Ret<kit::Bytes> GetFileXattrs(int fd);
kit::Error SetXattrs(const kit::Bytes& blob, const std::string& path);
kit::Error SetFileXattrs(const kit::Bytes& blob, int fd);

// The blob of pairs already sorted by name (zero bytes for none).
kit::Result<kit::Bytes> EncodeBlob(const std::vector<fs::Xattr>& attrs);
// REQUIRES: blob is not empty.
kit::Result<std::vector<fs::Xattr>> DecodeBlob(const kit::Bytes& blob);

}  // namespace xattrlib
