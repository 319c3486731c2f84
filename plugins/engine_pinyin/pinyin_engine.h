// The pinyin engine: 26-key pinyin ("kb_zh_cn_pc_pinyin_26key") and 9-key
// pinyin ("kb_zh_cn_touch_pinyin_9key"), language "zh_cn".
//
// The typed input is kept whole. Choosing a candidate that spells only the
// first tokens moves the chosen text into the composition and leaves the
// rest to type on; once nothing is left the chosen text is the commit.
// Backspace takes back a picked 9-key syllable, else the last typed
// character, else the last choice. In 9-key mode the pinyin candidates are
// the spellings of the first open token; choosing one fixes that syllable.
//
// Thread safety: none; the in-process engine client serialises calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "dictionary.h"
#include "segmenter.h"
#include "vexa/engine/iengine.h"

namespace vexa::pinyin {

class PinyinEngine : public is::engine::IEngine {
 public:
  static constexpr size_t kPageSize = 9;
  static constexpr size_t kMaxInput = 64;  // typed characters beyond this are dropped

  explicit PinyinEngine(std::shared_ptr<const Dictionary> dictionary);

  int acquire_result(is::engine::tagResult& result) override;
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override;
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override;
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                       std::vector<int>& out) override;
  int push_voice_data(const unsigned char* data, int size, bool last) override;
  int select_candidate(is::engine::t_candidate_type::e_type type, int index) override;
  int page_up() override;
  int page_down() override;
  int set_values(const std::map<std::string, std::string>& kvs) override;
  int set_mode(std::string mode, std::string language) override;
  int clear() override;
  int destroy() override;

 private:
  struct PinyinChoice {
    SyllableId syllable;
    size_t length;  // digits it spells
  };
  using Pick = Segmenter::Pick;  // 9-key pick: syllable, end offset
  // A piece of the composition: typed characters and the syllable they read as
  // (-1: shown as typed).
  struct Shown {
    size_t begin, end;
    int syllable;
  };
  // One chosen candidate, for backspace.
  struct Choice {
    size_t consumed_before;
    size_t chosen_size_before;
    std::vector<Pick> picks_taken;  // the 9-key picks the choice used up
  };

  bool keypad() const;
  bool accept(int c);
  void backspace();
  void refresh();
  void reset_input();
  int choose(const Candidate& candidate);
  int choose_pinyin(size_t index);
  size_t open_start() const;
  void show(const Lattice& lattice);
  std::vector<bool> aligned_ends(const Lattice& lattice) const;
  void list_pinyin();
  int likeliest(const SyllableSet& allowed) const;
  std::string composition() const;

  std::shared_ptr<const Dictionary> dictionary_;
  Segmenter segmenter_;
  Decoder decoder_;
  std::string mode_ = "invalid";
  std::string language_ = "invalid";
  std::string input_;
  size_t consumed_ = 0;  // input_[0, consumed_) is chosen already
  std::string chosen_;   // the text chosen so far
  std::vector<Choice> choices_;
  std::vector<Pick> fixed_;  // 9-key picks in input order
  std::vector<Shown> shown_;
  std::vector<Candidate> candidates_;
  std::vector<PinyinChoice> pinyin_;
  size_t page_ = 0;
  std::string commit_;
};

}  // namespace vexa::pinyin
