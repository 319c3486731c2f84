// After a choice: checks that what was committed is what was chosen. Only writes log
// lines, except when the engine committed the previous commit again together with the
// choice; then the commit is fixed to the choice alone.
#include <set>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// A new character starts at every byte that is not a continuation byte; an empty text
// gives one empty character.
std::vector<std::string> SplitUtf8(const std::string& text) {
  std::vector<std::string> chars;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80 || chars.empty()) chars.emplace_back();
    chars.back().push_back(static_cast<char>(c));
  }
  if (chars.empty()) chars.emplace_back();
  return chars;
}

}  // namespace

// These lines carry typed text, so they are written only while debugging is on.
#define VEXA_CHECK_LINE(...)                           \
  do {                                                 \
    if (_debugging_enabled()) VEXA_ERROR(__VA_ARGS__); \
  } while (0)

void KeyFlowPrivate::CheckSelectResult(const is::engine::tagResult& before,
                                       const std::string& selected, is::engine::tagResult& result) {
  is::engine::tagResult after;
  q_->AcquireResult(after);
  const std::string prev = q_->GetContextStringValue(t_context_id::last_commit);
  std::string fixed;
  if (!before.commit.empty()) {
    VEXA_CHECK_LINE("[KEYFLOW Check Select Result ERROR] commit before select is not empty: [%s] ",
                    before.commit.c_str());
  } else if (!before.composition.empty()) {
    const std::vector<std::string> first = SplitUtf8(before.composition);
    const std::set<std::string> known(first.begin(), first.end());
    std::string real;
    for (const std::string& c :
         SplitUtf8(after.composition.empty() ? after.commit : after.composition))
      if (known.count(c) == 0) real += c;
    if (selected == real) {
      VEXA_TRACE(
          "[KEYFLOW Check Select Result INFO] selected candidate: [%s] is equals to real "
          "selected: [%s] ",
          selected.c_str(), real.c_str());
    } else {
      VEXA_CHECK_LINE(
          "[KEYFLOW Check Select Result ERROR] selected candidate: [%s] is not equals to "
          "real selected: [%s] ",
          selected.c_str(), real.c_str());
      if (prev + selected == real) {
        fixed = selected;
        VEXA_CHECK_LINE(
            "[KEYFLOW Check Select Result INFO] new selected candidate: [%s] is not equals "
            "to real selected: [%s], so fixed commit: [%s] ",
            (prev + selected).c_str(), real.c_str(), fixed.c_str());
      }
    }
  } else if (after.commit != selected) {
    VEXA_CHECK_LINE(
        "[KEYFLOW Check Select Result ERROR] commit after select: [%s] is not equals to "
        "selected candidate: [%s] ",
        after.commit.c_str(), selected.c_str());
  } else {
    VEXA_CHECK_LINE(
        "[KEYFLOW Check Select Result INFO] commit after select: [%s] is equals to "
        "selected candidate: [%s] ",
        after.commit.c_str(), selected.c_str());
  }
  if (!fixed.empty()) {
    result.commit = fixed;
    q_->SetContextStringValue(t_context_id::result_commit, fixed.c_str(), true);
  }
}

#undef VEXA_CHECK_LINE

}  // namespace vexa::keyflow
