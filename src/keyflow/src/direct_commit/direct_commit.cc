// The text a key commits on a direct-commit keyboard.
#include <sys/time.h>

#include <set>
#include <string>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

// Works out what a virtual key commits from direct_commit_table_, which is keyed by language and
// then by key and holds a list of modifier masks with their definitions. ConvertVK2DirectCommit
// checks mode and language, takes the first definition whose mask is down and passes it to
// direct_value_condition_handler. That one weighs the definition's conditions against the previous
// key, its commit and its time, all read from the context, and falls back to the plain value. The
// context is only read here, so it must still describe the previous key when the conversion runs.
int64_t WallClockMs() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Empty items are kept: "a||b" gives "a", "" and "b", and an empty list gives one empty item.
std::vector<std::string> SplitBar(const std::string& list) {
  std::vector<std::string> items;
  size_t begin = 0;
  for (;;) {
    const size_t end = list.find('|', begin);
    items.push_back(list.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) return items;
    begin = end + 1;
  }
}

std::string ReplaceMarkers(std::string text) {
  static const char* const kMarkers[][2] = {
      {"[SPACE]", " "},   {"[BACKSPACE]", "\b"}, {"[RETURN]", "\n"},
      {"[LEFT]", "\x19"}, {"[ESCAPE]", "\x1b"},  {"[DELETE]", "\x7f"},
  };
  for (const auto& m : kMarkers) text = vexa::helper::replace(text, m[0], m[1]);
  return text;
}

// Counts the bytes that are not UTF-8 continuation bytes (0x80 to 0xBF): "é" is C3 A9 and counts
// once.
size_t Utf8Characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if (c < 0x80 || c > 0xBF) ++n;
  return n;
}

char Printable(int vkey) { return vkey >= 32 && vkey < 127 ? static_cast<char>(vkey) : '?'; }

}  // namespace

int CBaseKeyFlow::ConvertVK2DirectCommit(int vkey, std::string& commit) {
  commit.clear();
  const std::string mode = GetContextStringValue(t_context_id::current_mode);
  if (mode != "kb_direct") {
    VEXA_ERROR("current mode is not kb_direct, is: [%s] ", mode.c_str());
    return -1;
  }
  const std::string language = GetContextStringValue(t_context_id::current_language);
  auto keyboard = d_->direct_commit_table_.find(language);
  if (keyboard == d_->direct_commit_table_.end()) {
    VEXA_ERROR("language is not exist, language: [%s] ", language.c_str());
    return -2;
  }
  auto key = keyboard->second.find(vkey);
  if (key == keyboard->second.end()) {
    VEXA_TRACE("vk: [%c:%d] is not defined, will return empty commit ", Printable(vkey), vkey);
    return 0;
  }
  // List order decides when several masks would pass, since the first match returns.
  for (const auto& [mask, definition] : key->second) {
    if (!CheckKeyDown(mask)) continue;
    direct_value_condition_handler(definition, vkey, commit);
    return 0;
  }
  VEXA_TRACE("modifier is not matched, vkey: [%c:%d], will return empty commit ", Printable(vkey),
             vkey);
  return 0;
}

void CBaseKeyFlow::direct_value_condition_handler(const tagDirectCommitValue& definition, int vkey,
                                                  std::string& commit) {
  // last_timestamp counts from time_base_ms: with a base of 1000, a clock of 6200 and a last
  // timestamp of 5000, elapsed is 200 ms.
  int64_t elapsed = WallClockMs() - d_->time_base_ms;
  if (HasContextValue(t_context_id::last_timestamp))
    elapsed -= GetContextInt64Value(t_context_id::last_timestamp);
  const bool double_press = elapsed < vexa::helper::interval_double_click_msec() &&
                            vkey == GetContextInt32Value(t_context_id::last_key) &&
                            !GetContextBooleanValue(t_context_id::last_type_down);
  const std::string last_commit = GetContextStringValue(t_context_id::last_commit);
  const int last_key = GetContextInt32Value(t_context_id::last_key);
  for (const tagConditionValue& c : definition.conditions) {
    if (c.condition == "double_click" && double_press) {
      // One backspace per character of what the first press committed.
      commit.assign(Utf8Characters(definition.value), '\b');
      // With the value "e" and the double-click value "é" the commit is one backspace and then
      // "é".
      commit += c.value;
      return;
    }
    if (c.condition == "last_commit") {
      const std::vector<std::string> items = SplitBar(c.meta);
      // Items match as a whole: "a|b" holds after "a" but not after "ab".
      if (std::set<std::string>(items.begin(), items.end()).count(last_commit) != 0) {
        commit = ReplaceMarkers(c.value);
        return;
      }
    }
    if (c.condition == "last_key") {
      for (const std::string& item : SplitBar(c.meta)) {
        if (vexa::helper::string2vk(item) == last_key) {
          commit = ReplaceMarkers(c.value);
          return;
        }
      }
    }
  }
  // Markers are not replaced here or in the double-click value; both are committed as written.
  commit = definition.value;
}

}  // namespace vexa::keyflow
