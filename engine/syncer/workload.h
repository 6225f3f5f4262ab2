#pragma once
// The kind of data source an operation works on, given by the service as a short
// lower-case name. Unknown names read as Invalid; the parameter constructors refuse it.

#include <cstdint>
#include <string>
#include <string_view>

namespace syncer {

// X(Name, text), in position order.
// clang-format off
#define SYNCER_WORKLOAD_TYPES(X) \
  X(FS, "fs") X(NAS, "nas") X(VMWare, "vmware") X(SQL, "sql") X(Oracle, "oracle") \
  X(OracleSBT, "oraclesbt") X(HyperV, "hyperv") X(AHV, "ahv") X(EC2, "ec2") X(SAPHana, "saphana") \
  X(AzureVM, "azurevm") X(EndPoint, "endpoint") X(AzureSQL, "azuresql") X(AzureBlob, "azureblob") \
  X(AWSS3, "awss3") X(SharePoint, "sharepoint") X(OneDrive, "onedrive") X(AzureFiles, "azurefiles") \
  X(Proxmox, "proxmox") X(ActiveDirectory, "activedirectory") X(PowerBI, "powerbi") X(AWSEFS, "awsefs") \
  X(PowerApps, "powerapps") X(AWSEBS, "awsebs") X(Exchange, "exchange") X(SharedDrive, "shareddrive") \
  X(OpenStack, "openstack") X(FSxWFS, "fsxwfs") X(M365Agents, "m365agents") \
  X(PowerAutomate, "powerautomate") X(Invalid, "invalid")
// clang-format on

enum class WorkloadType : uint8_t {
#define SYNCER_WORKLOAD_ENUM(name, text) name,
  SYNCER_WORKLOAD_TYPES(SYNCER_WORKLOAD_ENUM)
#undef SYNCER_WORKLOAD_ENUM
};
inline constexpr size_t kWorkloadTypes = static_cast<size_t>(WorkloadType::Invalid) + 1;

// Exact, case-sensitive match with the text of a valid kind; anything else is Invalid.
WorkloadType workload_from_str(std::string_view text);
// The display form: "vmware".
std::string_view to_string(WorkloadType w);
// The debug form: "VMWare".
std::string_view debug_name(WorkloadType w);

}  // namespace syncer
