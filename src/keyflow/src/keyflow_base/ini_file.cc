/*
 * Loads INI files from disk and rewrites quoted values so that their own quotes outlast a save and
 * reload. LoadIniFile turns away paths that cannot be read as a regular file, while
 * QuoteEnclosedValues works only on data already in memory.
 */
#include "keyflow_base/ini_file.h"

#include <sys/stat.h>

#include <vector>

namespace vexa::keyflow {
namespace {

bool Enclosed(const std::string& text) {
  // The size test keeps a lone quote, which is both front and back, from counting as a pair.
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

// The values of one key in file order; true when one of them needs its own quotes.
bool ValuesOf(CSimpleIniA& ini, const char* section, const char* key,
              std::vector<std::string>& out) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues(section, key, values);
  values.sort(CSimpleIniA::Entry::LoadOrder());
  bool enclosed = false;
  for (const auto& v : values) {
    out.emplace_back(v.pItem);
    enclosed = enclosed || Enclosed(out.back());
  }
  return enclosed;
}

}  // namespace

SI_Error LoadIniFile(CSimpleIniA& ini, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return SI_FILE;
  return ini.LoadFile(path.c_str());
}

void QuoteEnclosedValues(CSimpleIniA& ini) {
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section_entry : sections) {
    const std::string section = section_entry.pItem;
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section.c_str(), keys);
    // Names are copied because the listed entries point into storage that Delete below may free.
    std::vector<std::string> names;
    for (const auto& k : keys) names.emplace_back(k.pItem);
    for (const std::string& key : names) {
      std::vector<std::string> values;
      if (!ValuesOf(ini, section.c_str(), key.c_str(), values)) continue;
      ini.Delete(section.c_str(), key.c_str());
      for (const std::string& value : values) {
        // A stored "a" becomes ""a"", and a reader that drops one pair gives back "a". A second
        // run would add another pair.
        const std::string stored = Enclosed(value) ? '"' + value + '"' : value;
        ini.SetValue(section.c_str(), key.c_str(), stored.c_str());
      }
    }
  }
}

}  // namespace vexa::keyflow
