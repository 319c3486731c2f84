// The INI object the loaders and the in-process engine client read and write:
// SimpleIni with case-blind section and key names, UTF-8 storage, the last
// value of a repeated key, no multi-line values.
#pragma once

#include <SimpleIni.h>

#include <cstdio>
#include <memory>

namespace vexa::loader {

using LoaderIni = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

inline std::unique_ptr<LoaderIni> make_loader_ini() {
  return std::make_unique<LoaderIni>(/*a_bIsUtf8=*/true, /*a_bMultiKey=*/false,
                                     /*a_bMultiLine=*/false);
}

// Loads `path` into `ini`. Returns SimpleIni's result; a file that cannot be
// opened gives -3 (SI_FILE).
inline int load_ini_file(LoaderIni& ini, const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) return SI_FILE;
  return ini.LoadFile(file.get());
}

}  // namespace vexa::loader
