// The backup-set list (local file or storage-resident) and its per-set
// entries.
#pragma once

#include <memory>
#include <string>

#include "fsetlist/spec.h"

namespace fsetlist {

using spec::Error;

// Change state of an entry (the entry's own values).
enum class FsetState : uint8_t { Added = 1, Modified = 2, NoChange = 3, Deleted = 4 };

// "fsetlist.db" in configDir, over nconn connections (4 when below 2). A
// file that proves corrupt is removed and created anew; the next Reconcile
// rebuilds it from storage.
Error New(storekit::LoggerPtr logger, storekit::ProgressLogPtr progress, const std::string& configDir,
          uint32_t nconn, std::shared_ptr<spec::FsetList>* out);

// The list kept in change-set attribute "x"; loaded from storage here.
Error NewCloudFsetList(storekit::LoggerPtr logger, storekit::ProgressLogPtr progress,
                       std::shared_ptr<lumarc::BackupOp> lu, std::shared_ptr<spec::FsetList>* out);

Error NewFsetEntry(std::shared_ptr<types::Fset> fset, FsetState state, std::shared_ptr<lumarc::BackupOp> lu,
                   std::shared_ptr<spec::FsetList> list, bool sourcePathChanged,
                   std::shared_ptr<types::FsetEntry>* out);

// Whether a policy set's content rule differs from the stored one in a way
// that needs a full walk.
bool isFsetModified(const types::Fset& policy, const types::Fset& stored);

// Decodes a stored content rule (limit 1 GiB).
Error decodeContentRule(std::string_view data, spec::ContentRule* out);
// Decodes the value of change-set attribute "x"; refuses a version other
// than 1.
Error decodeFsetListAttr(std::string_view data, spec::FsetListAttr* out);

}  // namespace fsetlist
