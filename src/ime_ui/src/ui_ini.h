// SimpleIni as the window set reads its INI files: section and key names
// compared without case.
#pragma once

#include <SimpleIni.h>

#include <cstdio>
#include <memory>

namespace vexa::ime_ui {

using UiIni = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

// SimpleIni's answer; a file that cannot be opened gives SI_FILE.
inline int LoadUiIni(UiIni& ini, const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) return SI_FILE;
  return ini.LoadFile(file.get());
}

}  // namespace vexa::ime_ui
