// The custom-phrase commands over a store type: each operation is used when the store
// offers it (checked at compile time), so the commands build against any store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "phrase_payload.h"
#include "trace.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {

// What a store needs for the phrase commands. A store without these operations
// answers every phrase command as not initialised.
template <typename Store>
concept PhraseWritable = requires(Store& s, const std::vector<CustomEntry>& v, const std::string& c,
                                  uint16_t p) {
  s.Upsert(v);
  s.Delete(c, p);
  s.SetEnabled(c, p, true);
};
template <typename Store>
concept PhraseExportable = requires(const Store& s, std::vector<CustomEntry>* out) {
  s.ExportAll(out, CustomPhraseLevelFilter{});
};
template <typename Store>
concept PhraseDecodable = requires(const std::string& v, std::string* out) {
  Store::DecodeCustomPhraseIniValue(v, out);
};

template <typename Store>
PhraseDecoder DecoderOf() {
  if constexpr (PhraseDecodable<Store>) {
    return [](const std::string& value, std::string* phrase) {
      return Store::DecodeCustomPhraseIniValue(value, phrase);
    };
  } else {
    return PhraseDecoder();
  }
}

template <typename Store>
void ApplyPhraseCommand(Store& store, const std::string& command,
                        const std::vector<CustomEntry>& entries) {
  if constexpr (PhraseWritable<Store>) {
    if (command == "phrases.user.import") {
      const int status = static_cast<int>(store.Upsert(entries));
      if (status != 0) VEXA_ERROR("custom phrase: import failed status=%d ", status);
      return;
    }
    for (const CustomEntry& e : entries) {
      if (command == "phrases.user.remove") {
        const int status = static_cast<int>(store.Delete(e.code, e.position));
        if (status != 0)
          VEXA_ERROR("custom phrase: delete failed status=%d code=[%s] pos=%u ", status,
                     e.code.c_str(), static_cast<unsigned>(e.position));
      } else {
        const bool on = command == "phrases.user.enable";
        const int status = static_cast<int>(store.SetEnabled(e.code, e.position, on));
        if (status != 0)
          VEXA_ERROR("custom phrase: set enabled failed status=%d code=[%s] pos=%u ", status,
                     e.code.c_str(), static_cast<unsigned>(e.position));
      }
    }
  }
}

// Exports one level; false (error line written) when the store cannot.
template <typename Store>
bool ExportPhrases(const Store& store, const std::string& command, int level,
                   std::vector<CustomEntry>& entries) {
  if constexpr (PhraseExportable<Store>) {
    const int status = static_cast<int>(store.ExportAll(&entries, level));
    if (status == 0) return true;
    VEXA_ERROR("custom phrase: export failed status=%d for [%s] ", status, command.c_str());
  }
  return false;
}

}  // namespace vexa::keyflow
