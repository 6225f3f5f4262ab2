// Job-layer helpers: the snapshot's checksum name, the metadata folder and
// the cloud-copy settings read from the environment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloudcopy.h"
#include "kit/error.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "types/lumarc_values.h"

namespace utils {

// "SHA-1" or "SHA-256"; anything else fails with "invalid checksum algo: %s"
// (an abortable job error).
kit::Result<lumarc::HashAlgo> ValidateAndParseChecksumAlgo(const std::string& name);

// Creates "metadata" inside configDir (mode 0755); an existing one is fine.
kit::Error CreateMetadataDir(const std::string& configDir);

// The local hash-cache folder of cloud mode is emptied as root at each job
// start and end: only an absolute folder below "/" qualifies.
kit::Error CheckHCacheDir(const std::string& dir);
// Removes the folder with everything in it, never following a link (a link
// inside goes, its target stays). Refuses what CheckHCacheDir refuses; a
// missing folder is fine.
kit::Error RemoveHCacheDir(const std::string& dir);

// The cloud copy's settings from the VZ_* variables, read at each call.
// S3: bucket VZ_BUCKET_NAME, prefix "<storage>/<cset>/hc" or ".../rstckpt".
// Azure: container "<VZ_CONTAINER_NAME_PREFIX>-vz-<storage>" in account
// VZ_ACCOUNT_NAME, prefix "<cset>/hc" or "<cset>/rstckpt".
kit::Result<cloudstorage::AWSConfig> GetAWSConfigForHC(std::shared_ptr<logger::Logger> log, uint32_t storageID,
                                                        uint32_t csetID);
kit::Result<cloudstorage::AWSConfig> GetAWSConfigForCheckpoint(std::shared_ptr<logger::Logger> log,
                                                                uint32_t storageID, uint32_t csetID);
kit::Result<cloudstorage::AzureConfig> GetAzureConfigForHC(std::shared_ptr<logger::Logger> log, uint32_t storageID,
                                                            uint32_t csetID);
kit::Result<cloudstorage::AzureConfig> GetAzureConfigForCheckpoint(std::shared_ptr<logger::Logger> log,
                                                                    uint32_t storageID, uint32_t csetID);

// Tests point the Azure settings at a loopback emulator: a non-empty value
// replaces the account's public service address. Production never sets it.
// (The managed-identity token endpoint has its own override in the cloud
// copy, VZ_AZURE_IDENTITY_ENDPOINT.) Returns the previous value.
std::string SetAzureServiceURLForTest(std::string url);

}  // namespace utils
