#pragma once
// A container (an object made of named components) being backed up, as the C
// interface reaches it, and the description the service commits it with.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/mem.h"
#include "syncer/bkp/file_args.h"
#include "syncer/bkp/params.h"
#include "syncer/error.h"

namespace syncer::bkp::container {

struct ContainerComponent {
  std::string component_id;
  std::string sync_method;
  FileStat stat;
};
// What a container commit sends per component.
using ComponentCommitItem = ContainerComponent;

// Built on the caller's side: the container's own stat and its components in the
// order added.
struct ContainerStat {
  FileStat stat;
  std::vector<ContainerComponent> components;
};

class BackupContainer {
 public:
  virtual ~BackupContainer() = default;

  virtual std::string path() const = 0;  // raw bytes
  // The buffer is the container's whatever the result.
  virtual infra::Expected<infra::Unit, error::Error> write_component_blob(
      std::string component_id, FileStat stat, std::map<std::string, AttrValue> attrs, infra::mem::Buffer buf,
      std::map<std::string, std::vector<uint8_t>> cksum_map, std::string sync_method) = 0;
  virtual infra::Expected<infra::Unit, error::Error> write_attributes(std::map<std::string, AttrValue> attrs) = 0;
  // Records a failed command's error with the container; returns what the caller gets.
  virtual error::Error report_error(error::Error e) = 0;
};

}  // namespace syncer::bkp::container
