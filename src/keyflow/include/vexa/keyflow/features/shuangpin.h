// CShuangPin: incremental double-pinyin decoder.
//
// Each Decode call turns keys into an edit stream for the engine's pinyin
// input: characters to append, "'" between syllables and the backspace
// character 8, which removes the character before it. Applying every stream in
// turn to the previous full_pinyin always yields the current full_pinyin, and
// `keys` is the concatenation of every Decode input since Clear.
//
// Thread safety: one decoder belongs to one key flow and is used on that key
// flow's thread. The syllable inventory and trie it reads are process-wide and
// immutable, so decoders of different key flows never race.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vexa/keyflow/export.h"
#include "vexa/keyflow/features/shuangpin_map.h"

namespace vexa::keyflow {

class VEXA_KEYFLOW_EXPORT CShuangPin {
 public:
  CShuangPin();
  virtual ~CShuangPin();
  CShuangPin(const CShuangPin&) = delete;
  CShuangPin& operator=(const CShuangPin&) = delete;

  // Builds the key tables from `scheme`; never fails (returns 0). A
  // composition in progress is kept. When full pinyin is switched off in the
  // middle of a full-pinyin run, the run ends there: its keys stay as typed
  // and the next key starts a new syllable.
  virtual int Init(const ShuangPinMap& scheme, bool allow_full_pinyin);
  // The returned stream stays valid until the next Decode or destruction.
  virtual const std::string& Decode(const std::string& keys);
  virtual void Clear();

  // Number of inventory syllables the last Init gave a key pair.
  int matched_count() const { return matched_count_; }

  // Keys that belong to the scheme, indexed by 7-bit character code.
  std::array<bool, 128> scheme_keys{};
  std::string full_pinyin;
  std::string output;
  std::string keys;
  int state = 0;  // 0 boundary, 1 after syllable, 2 full-pinyin run, 3 pending key

 private:
  void DecodeSP(std::string& t);
  void DecodeMix(std::string& t);
  int SearchPinYin(std::string_view text);
  void ResetRun();
  void Emit(std::string_view text);
  void EmitBackspaces(int count);
  void Pending(char key);
  bool Resolve(std::string& t);
  std::string_view Cell(char first, char second) const;
  void SetCell(char first, char second, int16_t syllable);
  void FlagKey(char key);
  bool Match(int16_t syllable);
  void BuildPairs();
  void BuildZeroInitials();
  // Steps of the two decoding procedures; each returns when t is consumed.
  void SPSeparator(std::string& t);
  void SPPair(std::string& t);
  void MixSeparator(std::string& t);
  void MixStart(std::string& t);
  void MixRun(std::string& t);
  bool ResolveUsesAll(std::string& t);
  // Shared steps; each returns false once t is consumed or parked.
  bool SkipSeparators(std::string& t);
  bool NextSyllable(std::string& t);
  bool TakePair(std::string& t);

  std::array<std::array<int16_t, 128>, 128> pair_table_;
  std::array<bool, 407> matched_{};
  int matched_count_ = 0;
  bool allow_full_pinyin_ = false;
  int walk_length_ = 0;
  int walk_syllable_ = 0;
  int32_t cursor_ = -1;
  ShuangPinMap scheme_;
  std::map<char, std::string> initials_;
  char pending_key_ = 0;
  std::string pending_text_;
};

}  // namespace vexa::keyflow
