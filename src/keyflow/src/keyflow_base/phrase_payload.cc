// Reading the custom-phrase payload of the phrase commands.
#include "phrase_payload.h"

#include <SimpleIni.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <list>

namespace vexa::keyflow {
namespace {

// Null means the key is absent and gives 1, but text without a leading number gives 0, since
// strtoll reads no digits: "abc" is 0 and "12x" is 12. A number too large for long long saturates
// and still ends at 65535. errno is put back because strtoll may set ERANGE.
uint16_t PositionFromText(const char* text) {
  if (text == nullptr) return 1;
  const int saved = errno;
  const long long value = std::strtoll(text, nullptr, 10);
  errno = saved;
  if (value < 0) return 0;
  if (value > 65535) return 65535;
  return static_cast<uint16_t>(value);
}

// The second character is read only after an 'o', so "" and "o" stay within their terminator.
// "off" is false, while "on", "" and "1" are true.
bool EnabledFromText(const char* text) {
  if (text == nullptr) return true;
  const char c = text[0];
  if (c == '0' || c == 'F' || c == 'f' || c == 'N' || c == 'n') return false;
  return !((c == 'o' || c == 'O') && (text[1] == 'f' || text[1] == 'F'));
}

}  // namespace

bool ParseCustomPhrasePayload(const std::string& payload, bool require_phrase,
                              const PhraseDecoder& decode, std::vector<CustomEntry>& entries) {
  CSimpleIniA ini(true, false, false);
  if (ini.LoadData(payload.data(), payload.size()) < 0) return false;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  // GetAllSections does not promise file order, so the load-order sort is what makes entries
  // follow the text.
  sections.sort(CSimpleIniA::Entry::LoadOrder());
  for (const auto& section : sections) {
    const char* code = ini.GetValue(section.pItem, "name", nullptr);
    if (code == nullptr || code[0] == '\0') continue;
    const char* phrase = ini.GetValue(section.pItem, "phrase", nullptr);
    if (require_phrase && (phrase == nullptr || phrase[0] == '\0')) continue;
    CustomEntry entry;
    entry.code = code;
    entry.position = PositionFromText(ini.GetValue(section.pItem, "position", nullptr));
    // An empty decoder is legal and is tested before the call. When decoding fails, the raw value
    // replaces anything the decoder may have written.
    if (phrase != nullptr && !(decode && decode(phrase, &entry.phrase))) entry.phrase = phrase;
    entry.enabled = EnabledFromText(ini.GetValue(section.pItem, "enable", nullptr));
    entry.level = 0;
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace vexa::keyflow
