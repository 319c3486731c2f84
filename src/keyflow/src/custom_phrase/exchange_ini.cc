// The custom-phrase INI: one section per phrase with the keys name, position,
// phrase and enable. Files and command payloads read it with different rules
// (docs/formats/custom-phrase-exchange.md).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

// Converts between custom-phrase INI text and CustomEntry records. ReadIniFile and
// ReadCustomPhraseIniPayload load text through LoadIni and walk its sections, but the first skips
// a section with a missing key or refused position, while the second fills in defaults and also
// filters the text before loading and the entries afterwards. Both collect the section names in
// step with the accepted entries, which lets SectionLines give the line of each one.
// FillCustomPhraseIni does the reverse, and WriteCustomPhraseIni saves its result as text.
std::string TrimLower(const char* value) {
  std::string s(value ? value : "");
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// SetUnicode must come before LoadData, because the library picks its text conversion while
// loading. Its error codes are negative, hence the test for zero or more.
bool LoadIni(std::string_view data, CSimpleIniA* ini) {
  ini->SetUnicode(true);
  return ini->LoadData(data.data(), data.size()) >= 0;
}

// The file rule: all of name, position and phrase; a refused position skips.
bool ReadFileSection(const CSimpleIniA& ini, const char* section, CustomEntry* entry) {
  const char* name = ini.GetValue(section, "name");
  const char* position = ini.GetValue(section, "position");
  const char* phrase = ini.GetValue(section, "phrase");
  if (!name || !position || !phrase) return false;
  if (!custom_phrase::ReadPositionText(position, &entry->position)) return false;
  entry->code = name;
  CustomPhraseStore::DecodeCustomPhraseIniValue(phrase, &entry->phrase);
  const char* enable = ini.GetValue(section, "enable");
  // Only "0" and "false" switch an entry off, in either case and with blanks around them: " False
  // " becomes "false" and disables. A missing key or a word such as "no" leaves it enabled,
  // whereas GetBoolValue in the payload rule takes "no" as false.
  const std::string flag = TrimLower(enable);
  entry->enabled = !(enable && (flag == "0" || flag == "false"));
  return true;
}

// The payload rule: a non-empty name; the library's number and boolean forms.
bool ReadPayloadSection(const CSimpleIniA& ini, const char* section, bool phrase_required,
                        CustomEntry* entry) {
  const char* name = ini.GetValue(section, "name");
  if (!name || !*name) return false;
  const char* phrase = ini.GetValue(section, "phrase");
  const bool has_phrase = phrase && *phrase;
  if (phrase_required && !has_phrase) return false;
  entry->code = name;
  // A missing or non-numeric position becomes 1. The clamp must precede the cast, which would
  // otherwise wrap: 70000 is stored as 65535 rather than 4464, and -3 as 0.
  const long position = ini.GetLongValue(section, "position", 1);
  entry->position = static_cast<uint16_t>(std::clamp<long>(position, 0, 65535));
  if (has_phrase) CustomPhraseStore::DecodeCustomPhraseIniValue(phrase, &entry->phrase);
  entry->enabled = ini.GetBoolValue(section, "enable", true);
  return true;
}

}  // namespace

namespace custom_phrase {

// Appends to `out` without clearing it, and the result only tells whether `out` holds anything, so
// callers pass it in empty.
bool ReadIniFile(std::string_view data, std::vector<CustomEntry>* out, bool* loaded,
                 std::vector<size_t>* lines) {
  CSimpleIniA ini;
  *loaded = LoadIni(data, &ini);
  if (!*loaded) return false;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  std::vector<std::string> names;
  for (const auto& section : sections) {
    CustomEntry entry;
    if (!ReadFileSection(ini, section.pItem, &entry)) continue;
    out->push_back(std::move(entry));
    // Names are kept only for accepted sections: if section A is skipped and B is read, out[0] and
    // names[0] both belong to B.
    names.emplace_back(section.pItem);
  }
  if (lines) *lines = SectionLines(data, names);
  return !out->empty();
}

}  // namespace custom_phrase

CustomPhrasePayload ReadCustomPhraseIniPayload(const std::string& text, bool phrase_required,
                                               std::vector<CustomEntry>* out,
                                               std::vector<CustomPhraseSkippedLine>* skipped) {
  out->clear();
  if (skipped) skipped->clear();
  if (text.empty()) return CustomPhrasePayload::empty;
  if (!vexa::helper::is_valid_utf8(text, true)) return CustomPhrasePayload::not_utf8;
  // Blanked lines keep their line breaks, so line numbers found in `clean` also hold for `text`.
  const std::string clean = custom_phrase::BlankNulLines(text, skipped);
  CSimpleIniA ini;
  if (!LoadIni(clean, &ini)) return CustomPhrasePayload::unloadable;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  std::vector<std::string> names;
  for (const auto& section : sections) {
    CustomEntry entry;
    if (ReadPayloadSection(ini, section.pItem, phrase_required, &entry)) {
      out->push_back(std::move(entry));
      names.emplace_back(section.pItem);
    }
  }
  custom_phrase::DropFaultyEntries(out, custom_phrase::SectionLines(clean, names), skipped);
  // ok can come with a non-empty `skipped`; no_entries also covers a payload whose entries were
  // all dropped as faulty.
  return out->empty() ? CustomPhrasePayload::no_entries : CustomPhrasePayload::ok;
}

void FillCustomPhraseIni(const std::vector<CustomEntry>& entries, CSimpleIniA& ini) {
  // Reset comes first because the library ignores SetUnicode while an object still holds loaded
  // data.
  ini.Reset();
  ini.SetUnicode(true);
  for (size_t i = 0; i < entries.size(); ++i) {
    const CustomEntry& e = entries[i];
    const std::string section = "CustomPhrase" + std::to_string(i);
    char position[16];
    std::snprintf(position, sizeof position, "%u", static_cast<unsigned>(e.position));
    ini.SetValue(section.c_str(), "name", e.code.c_str());
    ini.SetValue(section.c_str(), "position", position);
    // The encoded form keeps line breaks and outer blanks of a phrase intact in the INI; "a" is
    // written as the marker followed by "YQ==".
    ini.SetValue(section.c_str(), "phrase",
                 CustomPhraseStore::EncodeCustomPhraseIniValue(e.phrase).c_str());
    ini.SetValue(section.c_str(), "enable", e.enabled ? "true" : "false");
  }
}

std::string WriteCustomPhraseIni(const std::vector<CustomEntry>& entries) {
  CSimpleIniA ini;
  FillCustomPhraseIni(entries, ini);
  std::string text;
  ini.Save(text, false);
  return text;
}

}  // namespace vexa::keyflow
