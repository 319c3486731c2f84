// Read-only table of rare characters by pinyin code, the data behind U mode's
// rare-character candidates.
//
// File format (UTF-8 text, built at build time from Unihan's kMandarin
// readings by data/umode/gen_rare_chars.py): one entry per line,
// "<code>\t<phrase>\n", code = the reading in lower-case ASCII letters (ü
// written v, tone marks dropped), phrase = one character. Lines beginning
// with "#" are comments. Entries are sorted by code (bytewise), entries of one
// code in code-point order. Any other line makes the file unreadable.
//
// Thread safety: immutable after Open; lookups may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::keyflow {

class RareCharStore {
 public:
  // Null when the file cannot be read or is not a rare-character table.
  static std::unique_ptr<RareCharStore> Open(const std::string& path);

  // Phrases whose code begins with `prefix`, in table order, at most `limit`.
  std::vector<std::string> LookupPrefix(std::string_view prefix, size_t limit) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string code;
    std::string phrase;
  };
  std::vector<Entry> entries_;  // sorted by code, stable
};

}  // namespace vexa::keyflow
