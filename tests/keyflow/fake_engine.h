// A scriptable engine for key-flow tests. It composes what is pushed, offers generated
// candidates in pages of its own size, and logs every call.
//
// Candidates for a composition c are c + "1" ... c + N (N = candidate_count), or the
// list in `lexicon` when one is given for c; `idle_candidates` when nothing is composed. Pinyin
// candidates come from `pinyins`. page_down never leaves the last page; there the next
// acquire_result shows the last page again or, with empty_after_last, one empty list.
// select_candidate counts from the first entry of the current page; a chosen candidate
// listed in `partial` spells only the beginning and leaves its composition to type on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vexa/engine/iengine.h"

namespace vexa::keyflow::testing {

class FakeEngine : public is::engine::IEngine {
 public:
  // --- script ---
  int page_size = 5;
  int candidate_count = 30;
  bool empty_after_last = false;
  std::map<std::string, std::vector<std::string>> lexicon;
  std::vector<std::string> pinyins;            // choosing "=text" commits text, else narrows to it
  std::vector<std::string> idle_candidates;    // offered while nothing is composed
  std::map<std::string, std::string> partial;  // candidate -> composition it leaves
  std::string hint;
  // Answers of acquire_information by key (INI text); a missing key gets no answer.
  std::map<std::string, std::string> information;
  // Modal string per "mode@language"; set_mode puts it into the "current_mode" answer.
  std::map<std::string, std::string> modals;
  // Not 0: an engine that cannot be reached; push_chars and acquire_result
  // answer this and change nothing.
  int unreachable = 0;
  // Non-zero: acquire_result answers it (a push before it got through).
  int result_failure = 0;
  // Non-zero: acquire_information answers it and gives nothing (a call late
  // past its bound).
  int information_failure = 0;
  // Non-zero: select_candidate answers it and changes nothing.
  int select_failure = 0;

  // --- state ---
  std::string composition;
  std::string commit;
  int page = 0;
  bool exhausted = false;  // page_down met the end (empty_after_last only)
  std::vector<std::string> calls;
  int pushes = 0;

  std::vector<std::string> Candidates() const;
  // Calls whose text starts with `prefix`.
  int CountCalls(const std::string& prefix) const;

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
  int LastPage() const;
};

}  // namespace vexa::keyflow::testing
