// A double-pinyin scheme in memory and its two INI layouts ("default" and
// "sogou"). The file format is described in docs/formats/shuangpin-scheme.md.
//
// Readers never fail: input they cannot load yields a default-constructed map,
// whose empty `type` tells the caller that the load failed.
//
// Thread safety: plain value type and reentrant functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "SimpleIni.h"

namespace vexa::keyflow {

using ShuangPinIni = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char> >;

struct ShuangPinMap {
  std::map<char, std::string> ShengMu;               // key -> initial
  std::map<char, std::vector<std::string> > YunMu;   // key -> finals, in key-name order
  std::map<std::string, std::string> OShengMuYunMu;  // two keys -> zero-initial syllable
  std::string title;
  std::string type;  // "default" or "sogou"; empty when loading failed
  bool removable = false;

  // The scheme as INI text in the layout its `type` names: the "sogou" layout
  // for type "sogou", the default layout for every other type. Writing a
  // scheme in its own layout lets a scheme loaded as text be saved and read
  // back under the same type without losing its maps.
  std::string String() const;

  bool operator==(const ShuangPinMap&) const = default;
};

// The scheme the key flow falls back to when none is configured (type "default").
extern const char* const kBuiltinShuangPinScheme;

ShuangPinMap LoadShuangPinMapByFilePath(const char* type, const char* path);
ShuangPinMap LoadShuangPinMapByString(const char* type, const char* text);
ShuangPinMap LoadDefaultShuangPinMapByFilePath(const char* path);
ShuangPinMap LoadSogouShuangPinMapByFilePath(const char* path);
ShuangPinMap LoadDefaultShuangPinMapByString(const char* text);
ShuangPinMap LoadSogouShuangPinMapByString(const char* text);
// Fill `map` from a loaded INI object and return a copy of it.
ShuangPinMap LoadDefaultIniBySimpleIni(ShuangPinIni& ini, ShuangPinMap& map);
ShuangPinMap LoadSogouIniBySimpleIni(ShuangPinIni& ini, ShuangPinMap& map);

}  // namespace vexa::keyflow
