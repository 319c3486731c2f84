/*
 * Answers are worked out on demand from the script fields and a little state: the composition, the
 * pending commit and the page number. Candidates() rebuilds the list at each use, so a push or a
 * selection changes what is offered simply by changing the composition. Paging moves only the page
 * number, and acquire_result cuts the matching slice. Logged calls are recorded before scripted
 * failures are answered, so tests can count refused attempts too.
 */
#include "fake_engine.h"

#include <algorithm>

namespace vexa::keyflow::testing {

std::vector<std::string> FakeEngine::Candidates() const {
  if (composition.empty()) return idle_candidates;
  auto it = lexicon.find(composition);
  if (it != lexicon.end()) return it->second;
  std::vector<std::string> list;
  // With composition "ni" and a count of 30 this gives "ni1" to "ni30"; a count of 0 gives an
  // empty list.
  for (int k = 1; k <= candidate_count; ++k) list.push_back(composition + std::to_string(k));
  return list;
}

int FakeEngine::CountCalls(const std::string& prefix) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    // compare clamps to the length of the logged text, so an entry shorter than the prefix does
    // not match. The prefix "push_chars" also counts "push_chars failed".
    return c.compare(0, prefix.size(), prefix) == 0;
  }));
}

int FakeEngine::LastPage() const {
  const int n = static_cast<int>(Candidates().size());
  // Zero-based: 30 candidates at 5 a page give (30 - 1) / 5 = 5, and 31 give 6. An empty list
  // still has page 0. page_size must not be 0.
  return n == 0 ? 0 : (n - 1) / page_size;
}

int FakeEngine::acquire_result(is::engine::tagResult& result) {
  calls.push_back("acquire_result");
  if (unreachable != 0) return unreachable;
  if (result_failure != 0) return result_failure;
  const std::vector<std::string> all = Candidates();
  std::vector<std::string> shown;
  // The end mark is good for one answer only. It is consumed after the failure checks, so a failed
  // call leaves it pending for the next one.
  const bool nothing_more = exhausted;
  exhausted = false;
  for (int k = page * page_size; k < (page + 1) * page_size && k < static_cast<int>(all.size());
       ++k)
    if (!nothing_more) shown.push_back(all[k]);
  result.candidates[is::engine::t_candidate_type::result] = shown;
  result.candidates[is::engine::t_candidate_type::pinyin] =
      composition.empty() ? std::vector<std::string>() : pinyins;
  result.composition = composition;
  // Reading does not consume the commit; it is reported again until a pushed character or clear()
  // empties it, or a selection replaces it.
  result.commit = commit;
  result.hint = composition.empty() ? "" : hint;
  return 0;
}

int FakeEngine::acquire_information(const std::vector<std::string>& keys,
                                    std::map<std::string, std::string>& values) {
  for (const std::string& key : keys) {
    calls.push_back("acquire_information " + key);
    // Every requested key is still logged on failure, but values stays untouched.
    if (information_failure != 0) continue;
    auto it = information.find(key);
    if (it != information.end()) values[key] = it->second;
  }
  return information_failure;
}

int FakeEngine::push_chars(const std::vector<int>& chars, std::vector<int>& out) {
  out.clear();
  if (unreachable != 0) {
    calls.push_back("push_chars failed");
    return unreachable;
  }
  for (int ch : chars) {
    calls.push_back("push_chars " + std::to_string(ch));
    ++pushes;
    // Text committed by an earlier selection ends with the next character, even a backspace.
    commit.clear();
    // 8 is the backspace character; on an empty composition it changes nothing there but still
    // counts as a push.
    if (ch == 8) {
      if (!composition.empty()) composition.pop_back();
    } else {
      composition.push_back(static_cast<char>(ch));
    }
  }
  // The old page number belonged to the previous candidate list.
  page = 0;
  return 0;
}

int FakeEngine::push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                                 std::vector<int>&) {
  for (const auto& [x, y] : coordinates)
    calls.push_back("push_coordinates " + std::to_string(x) + "," + std::to_string(y));
  return 0;
}

int FakeEngine::push_voice_data(const unsigned char*, int, bool) { return 0; }

int FakeEngine::select_candidate(is::engine::t_candidate_type::e_type type, int index) {
  calls.push_back("select_candidate " + std::to_string(type) + " " + std::to_string(index));
  if (select_failure != 0) return select_failure;
  if (type == is::engine::t_candidate_type::pinyin) {
    // Pinyin entries are not paged, so the index counts from the start of the whole list.
    if (index < 0 || index >= static_cast<int>(pinyins.size())) return -1;
    const std::string& chosen = pinyins[index];
    if (chosen[0] == '=') {
      commit = chosen.substr(1);
      composition.clear();
    } else {
      composition = chosen;
    }
    page = 0;
    return 0;
  }
  const std::vector<std::string> all = Candidates();
  // On page 2 with 5 a page, index 3 means entry 13. Only the end of the whole list bounds it, so
  // an index of page_size or more reaches into later pages.
  const int absolute = page * page_size + index;
  if (index < 0 || absolute >= static_cast<int>(all.size())) return -1;
  page = 0;
  // A partial choice replaces the composition and leaves commit as it was; a full choice below
  // does the opposite and ends the composition.
  if (auto left = partial.find(all[absolute]); left != partial.end()) {
    composition = left->second;
    return 0;
  }
  commit = all[absolute];
  composition.clear();
  return 0;
}

int FakeEngine::page_up() {
  // After an exhausted page_down the caller is beyond the end, so going up is legitimate even when
  // the list has a single page. Only a page_up from page 0 without that mark gets the distinct log
  // text.
  calls.push_back(page == 0 && !exhausted ? "page_up past the first page" : "page_up");
  exhausted = false;
  page = std::max(0, page - 1);
  return 0;
}

int FakeEngine::page_down() {
  calls.push_back("page_down");
  if (page >= LastPage()) {
    exhausted = empty_after_last;
    return 0;
  }
  ++page;
  return 0;
}

int FakeEngine::set_values(const std::map<std::string, std::string>&) { return 0; }

int FakeEngine::set_mode(std::string mode, std::string language) {
  calls.push_back("set_mode " + mode + " " + language);
  // "invalid" must be given for both arguments or for neither. A mixed pair is refused before the
  // current_mode answer changes.
  if ((mode == "invalid") != (language == "invalid")) return -1;
  auto it = modals.find(mode + "@" + language);
  // Without a modal entry, "kb_a" and "zh" are answered as "current=kb_a@zh" under the section
  // header.
  information["current_mode"] =
      "[current_mode]\ncurrent=" + (it != modals.end() ? it->second : mode + "@" + language) + "\n";
  return 0;
}

int FakeEngine::clear() {
  calls.push_back("clear");
  composition.clear();
  commit.clear();
  page = 0;
  return 0;
}

int FakeEngine::destroy() { return 0; }

}  // namespace vexa::keyflow::testing
