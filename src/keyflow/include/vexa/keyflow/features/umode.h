// UMode: the text typed after "u" and its candidates: English words that
// begin with it (a built-in weighted list) and rare Chinese characters whose
// pinyin begins with the text after the "u", from a read-only lexicon
// snapshot (codes = pinyin, phrases = characters).
//
// Thread safety: none needed; one object per key flow, used on its thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexa/fldb/lexicon_store.h"
#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

class VEXA_KEYFLOW_EXPORT UMode {
 public:
  struct WordNode {
    std::map<unsigned char, std::unique_ptr<WordNode>> children;
    uint32_t weight = 0;  // 0: no word ends here
  };
  struct WordEntry {
    const char* word;
    uint32_t weight;
  };
  static const WordEntry uwords[];
  static const size_t uwords_count;

  UMode() = default;

  // Inserts the built-in words; repeating it changes nothing.
  void Init();
  static void insert_word(WordNode& node, const char* word, unsigned weight);
  // Adds "word [weight]" lines of a text file; 0, or -1 when it cannot be opened.
  int LoadDict(const std::string& path);
  // Opens the rare-character snapshot at `path` read-only; false (and none)
  // on failure. Nothing is ever written next to the snapshot.
  bool LoadRareCharSnapshot(const std::string& path);
  void ClearRareCharSnapshot();
  const std::string& rare_snapshot_path() const { return rare_path_; }

  // Appends `chars` (0x08 removes the last byte) and recomputes the
  // candidates. The reference stays valid until the next call.
  const std::vector<std::string>& Decode(const std::string& chars);
  int Select(int index, std::string& out);
  void Clear();

  const std::string& text() const { return text_; }
  const std::vector<std::string>& candidates() const { return candidates_; }

  void search(const WordNode& root, const char* text);
  void search(const WordNode& node, std::string& prefix);
  void insert_cand(const std::string& word, unsigned weight);
  std::vector<std::string> search_rare_char_candidates(const std::string& text) const;

  static constexpr uint32_t kCandidateLimit = 1024;
  static constexpr uint32_t kLeastWeight = 50;

 private:
  std::vector<std::string> RankedWords() const;

  WordNode root_;
  std::string text_;
  std::vector<std::string> candidates_;
  std::map<uint32_t, std::vector<std::string>> ranked_;  // weight -> words, ascending
  int32_t ranked_count_ = 0;
  std::unique_ptr<fldb::LexiconStore> rare_;
  std::string rare_path_;
};

}  // namespace vexa::keyflow
