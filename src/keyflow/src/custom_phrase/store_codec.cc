// How a custom phrase lies in the lexicon store: code as key, position as the
// numeric extra, flag byte + phrase as the value.
#include <algorithm>
#include <string>
#include <vector>

#include "store_internal.h"
#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/utility/switches.h"

namespace vexa::keyflow {
namespace {
// Translates between a CustomEntry and its stored form, for the live store and snapshot files
// alike, and holds small helpers for order, paths and logs. The flag bits are part of the stored
// data, so changing their values would misread existing entries.
constexpr unsigned char kFlagEnabled = 0x01;
constexpr unsigned char kFlagSystem = 0x02;
}  // namespace

vexa::fldb::ExtraView CustomPhraseStore::MakeExtra(uint16_t position) {
  return vexa::fldb::ExtraView::Number(position);
}

bool CustomPhraseStore::DecodeExtra(const vexa::fldb::ExtraView& extra, uint16_t* position) {
  // The range check keeps the cast below from wrapping 65536 to position 0.
  if (extra.is_string || extra.num > 65535) return false;
  if (position) *position = static_cast<uint16_t>(extra.num);
  return true;
}

std::string CustomPhraseStore::EncodeValue(const CustomEntry& entry) {
  unsigned char flags = entry.enabled ? kFlagEnabled : 0;
  // Only level 1 is recorded; any other level reads back as 0.
  if (entry.level == 1) flags |= kFlagSystem;
  // The flag byte comes first even when no bit is set: an enabled level 1 entry "ab" takes three
  // bytes, 0x03, 'a', 'b'.
  std::string value(1, static_cast<char>(flags));
  value += entry.phrase;
  return value;
}

void CustomPhraseStore::DecodeEntry(vexa::fldb::StringView value, CustomEntry* entry) {
  // Without a flag byte there is nothing to read at data[0], so the entry counts as disabled. Code
  // and position are left to the caller.
  if (value.size == 0) {
    entry->enabled = false;
    entry->level = 0;
    entry->phrase.clear();
    return;
  }
  const unsigned char flags = static_cast<unsigned char>(value.data[0]);
  entry->enabled = (flags & kFlagEnabled) != 0;
  entry->level = (flags & kFlagSystem) ? 1 : 0;
  entry->phrase.assign(value.data + 1, value.size - 1);
}

namespace custom_phrase {

void SortByCodeAndPosition(std::vector<CustomEntry>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const CustomEntry& a, const CustomEntry& b) {
                     const int c = a.code.compare(b.code);
                     return c != 0 ? c < 0 : a.position < b.position;
                   });
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

const char* LoggedText(const std::string& text) {
  // The pointer may point into text, so it must not outlive that string.
  return _debugging_enabled() ? text.c_str() : "(hidden)";
}

}  // namespace custom_phrase
}  // namespace vexa::keyflow
