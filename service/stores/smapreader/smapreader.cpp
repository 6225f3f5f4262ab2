#include "smapreader/smapreader.h"

#include <sys/stat.h>

#include <cerrno>

#include "dbconnpool/store_util.h"
#include "smapreader/dl/readdl.h"

namespace smapreader {

spec::Error NewFsetSmapReader(const spec::FsetSmapParams& params,
                              std::shared_ptr<spec::FsetSmapReader>* out) {
  std::string file;
  if (spec::Error e = dbconnpool::StoreFilePath(params.ConfigDirPath, params.FsetName + "-smap.db", &file)) {
    return e;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    return storekit::New("smap doesn't exist for fset: " + params.FsetName);
  }
  // Other look-up failures fall through: opening reports them.
  return readdl::NewReadDL(params.Logger, file, 2, params.ConnectionTimeout, params.CacheSize, out);
}

}  // namespace smapreader
