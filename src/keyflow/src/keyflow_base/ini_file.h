// Loading INI files the key flow reads (keyflow.ini, keyboard files).
#pragma once

#include <SimpleIni.h>

#include <string>

namespace vexa::keyflow {

// CSimpleIniA::LoadFile for regular files only (after following links): SimpleIni sizes
// its buffer from the file's end position, which a folder or a device does not have.
// SI_FILE for anything else.
SI_Error LoadIniFile(CSimpleIniA& ini, const std::string& path);

// The user's keyflow.ini keeps every text as it was set. Its reader drops one pair of
// enclosing double quotes; its writer quotes a text with a leading or trailing blank
// (SimpleIni's quoting) and one that is itself enclosed in double quotes (here).
// REQUIRES: `ini` uses quotes (SetQuotes(true)).
void QuoteEnclosedValues(CSimpleIniA& ini);

}  // namespace vexa::keyflow
