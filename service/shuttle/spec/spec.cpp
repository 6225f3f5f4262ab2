#include "spec/spec.h"

namespace spec {

bool IsBackupWorkload(WorkloadType w) {
  switch (w) {
    case WorkloadFileServer: case WorkloadNAS: case WorkloadOraclePBS: case WorkloadEndPoint:
    case WorkloadAzureSQL: case WorkloadAzureBlob: case WorkloadAWSS3: case WorkloadSPO: case WorkloadOD:
    case WorkloadAzureFiles: case WorkloadActiveDirectory: case WorkloadPowerBI: case WorkloadAWSEFS:
    case WorkloadPowerApps: case WorkloadSharedDrive: case WorkloadFSxWFS: case WorkloadM365Agents:
    case WorkloadPowerAutomate:
      return true;
    default:
      return false;
  }
}

const std::map<uint8_t, std::string> LumarcSyncMethodMap = {
    {1, "Folder"}, {2, "FileBlob"}, {3, "File64K"}, {4, "File256K"},
    {5, "File512K"}, {6, "File1M"}, {7, "File4M"}, {8, "File8M"}};

const std::map<std::string, uint8_t, std::less<>> VZSyncMethodMap = {
    {"Folder", 1}, {"FileBlob", 2}, {"File64K", 3}, {"File256K", 4},
    {"File512K", 5}, {"File1M", 6}, {"File4M", 7}, {"File8M", 8}};

const std::map<std::string, uint32_t, std::less<>> VZSyncMethodSizeMap = {
    {"File64K", 65536},     {"File256K", 262144},   {"File512K", 524288},
    {"File1M", 1048576},    {"File4M", 4194304},    {"File8M", 8388608}};

std::string LumarcSyncMethodName(uint8_t method) {
  auto it = LumarcSyncMethodMap.find(method);
  return it == LumarcSyncMethodMap.end() ? std::string() : it->second;
}

uint8_t VZSyncMethod(std::string_view name) {
  auto it = VZSyncMethodMap.find(name);
  return it == VZSyncMethodMap.end() ? 0 : it->second;
}

uint32_t VZSyncMethodSize(std::string_view name) {
  auto it = VZSyncMethodSizeMap.find(name);
  return it == VZSyncMethodSizeMap.end() ? 0 : it->second;
}

}  // namespace spec
