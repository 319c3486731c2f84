// Loading the direct-commit keyboard files: one INI file per language in the folder
// that keyflow.ini [KEYBOARD_MAPPINGS] "path" names. The first file of a language wins.
#include <SimpleIni.h>
#include <dirent.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keyflow_base/ini_file.h"
#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

// Turns INI files into the tables that ConvertVK2DirectCommit reads. load_modules_by_dir hands the
// regular files and links of a folder to build_keyboard_mapping, which takes the language from
// [information] and makes one definition of each other section, filed under its key code with its
// modifier mask. A file that cannot be loaded or names no usable language is logged and adds
// nothing. readdir promises no order, so file names do not settle which of two files for one
// language is met first.
constexpr size_t kPathLimit = 16383;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

unsigned ModifierBits(int code) { return vk::ModifierMask(code); }

// The suffix of a "condition_<suffix>" key, or empty when the key is not one.
std::string ConditionSuffix(const char* key) {
  // split takes a mutable char*, so it works on a copy and not on the key text that SimpleIni
  // owns.
  std::string buffer(key);
  char* first = nullptr;
  char* second = nullptr;
  vexa::helper::split(buffer.data(), first, second, '_');
  if (std::strcmp(first, "condition") != 0) return "";
  return second;
}

// Names in SimpleIni's order: sections and keys sorted without regard to case, the
// values of a repeated key in file order.
std::vector<const char*> Names(const CSimpleIniA::TNamesDepend& names) {
  std::vector<const char*> out;
  // The pointers refer to text owned by the CSimpleIniA object and must not outlive it.
  for (const auto& n : names) out.push_back(n.pItem);
  return out;
}

// Joins two entries by their suffix: condition_1 = "last_commit=a|b" with value_1 = "c" gives key
// "1", condition "last_commit", meta "a|b" and value "c". Without a value_1 the value is empty.
tagConditionValue MakeCondition(CSimpleIniA& ini, const char* section, const char* key,
                                const std::string& suffix) {
  std::string condition_text = ini.GetValue(section, key, "");
  char* kind = nullptr;
  char* list = nullptr;
  vexa::helper::split(condition_text.data(), kind, list, '=');
  tagConditionValue c;
  c.key = suffix;
  c.value = ini.GetValue(section, ("value_" + suffix).c_str(), "");
  c.condition = kind;
  c.meta = list;
  return c;
}

}  // namespace

void CBaseKeyFlow::load_modules_by_dir(const char* dir) {
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir));
  if (!handle) {
    VEXA_ERROR("opendir error, dir: [%s] ", dir);
    return;
  }
  while (const struct dirent* entry = ::readdir(handle.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK) continue;
    std::string path = std::string(dir) + "/" + entry->d_name;
    if (path.size() > kPathLimit) path.resize(kPathLimit);
    build_keyboard_mapping(path);
  }
}

void CBaseKeyFlow::build_keyboard_mapping(std::string path) {
  // UTF-8 and repeated keys are on, multi-line values off. Without repeated keys only one
  // "modifier" line of a section would survive for GetAllValues below.
  CSimpleIniA ini(true, true, false);
  const SI_Error rc = LoadIniFile(ini, path);
  // Only negative codes are failures; SimpleIni also has positive success codes.
  if (rc < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", static_cast<int>(rc),
               path.c_str());
    return;
  }
  const char* language = ini.GetValue("information", "language", nullptr);
  if (language == nullptr) {
    VEXA_ERROR("read language from kbd mapping information error, is nullptr ");
    return;
  }
  if (std::strcmp(language, "invalid") == 0) {
    VEXA_ERROR("read language from kbd mapping information error, is invalid, cstr: [%s] ",
               language);
    return;
  }
  const std::string comment = ini.GetValue("information", "comment", "");
  // Language "fr" with the comment "French" gives "kb_direct:多语言键盘@fr:French#multilanguage".
  d_->language_modal_map_.emplace(
      language, "kb_direct:多语言键盘@" + std::string(language) + ":" + comment + "#multilanguage");
  std::map<int, std::vector<std::pair<unsigned, tagDirectCommitValue>>> keys;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const char* section : Names(sections)) {
    if (std::strcmp(section, "information") == 0) continue;
    const int code = vexa::helper::string2vk(ini.GetValue(section, "vkey", ""));
    tagDirectCommitValue definition;
    definition.section = section;
    definition.value = ini.GetValue(section, "value", "");
    CSimpleIniA::TNamesDepend section_keys;
    ini.GetAllKeys(section, section_keys);
    // The order matters, as the first condition that holds wins when the key is pressed. Keys sort
    // as text, so condition_10 is tried before condition_2.
    for (const char* key : Names(section_keys)) {
      const std::string suffix = ConditionSuffix(key);
      if (!suffix.empty())
        definition.conditions.push_back(MakeCondition(ini, section, key, suffix));
    }
    // Several modifier lines add up to one mask that carries the bits of them all; a section
    // without one keeps 0.
    unsigned mask = 0;
    CSimpleIniA::TNamesDepend modifiers;
    ini.GetAllValues(section, "modifier", modifiers);
    for (const char* modifier : Names(modifiers))
      mask |= ModifierBits(vexa::helper::string2vk(modifier));
    // Sections with the same vkey share one list, in section order, which is the order
    // ConvertVK2DirectCommit tries them in.
    keys[code].emplace_back(mask, std::move(definition));
  }
  d_->direct_commit_table_.emplace(language, std::move(keys));
}

}  // namespace vexa::keyflow
