// Loading INI files the key flow reads (keyflow.ini, keyboard files).
#pragma once

#include <SimpleIni.h>

#include <string>

namespace vexa::keyflow {

// CSimpleIniA::LoadFile for regular files only (after following links): SimpleIni sizes
// its buffer from the file's end position, which a folder or a device does not have.
// SI_FILE for anything else.
SI_Error LoadIniFile(CSimpleIniA& ini, const std::string& path);

}  // namespace vexa::keyflow
