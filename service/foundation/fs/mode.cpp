#include <sys/stat.h>

#include "fs/fs.h"

namespace fs {

uint32_t ModeWordFromSys(uint32_t sys) {
  uint32_t m = sys & types::ModePerm;
  switch (sys & S_IFMT) {
    case S_IFBLK: m |= types::ModeDevice; break;
    case S_IFCHR: m |= types::ModeDevice | types::ModeCharDevice; break;
    case S_IFDIR: m |= types::ModeDir; break;
    case S_IFIFO: m |= types::ModeNamedPipe; break;
    case S_IFLNK: m |= types::ModeSymlink; break;
    case S_IFSOCK: m |= types::ModeSocket; break;
    default: break;
  }
  if (sys & S_ISGID) m |= types::ModeSetgid;
  if (sys & S_ISUID) m |= types::ModeSetuid;
  if (sys & S_ISVTX) m |= types::ModeSticky;
  return m;
}

uint32_t SysPermFromModeWord(uint32_t m) {
  uint32_t sys = m & types::ModePerm;
  if (m & types::ModeSetuid) sys |= S_ISUID;
  if (m & types::ModeSetgid) sys |= S_ISGID;
  if (m & types::ModeSticky) sys |= S_ISVTX;
  return sys;
}

}  // namespace fs
