#include "keyflow_base/ini_file.h"

#include <sys/stat.h>

namespace vexa::keyflow {

SI_Error LoadIniFile(CSimpleIniA& ini, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SI_FILE;
  return ini.LoadFile(path.c_str());
}

}  // namespace vexa::keyflow
