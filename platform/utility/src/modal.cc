/*
 * Converts between a TagInputModal record and its one-line form,
 * mode:comment@language:comment#key=value|key=value. Reading cuts a shrinking string_view from
 * left to right and applies the attribute items one at a time. Writing builds the same shape and
 * leaves out attributes that are empty or zero, and the "#" too when none remain.
 */
#include "vexa/utility/modal.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace vexa::helper {

namespace {

// Cuts `text` at the first `separator`: the part before is returned, `text`
// keeps the part after (empty when there is no separator).
std::string_view CutAt(std::string_view& text, char separator) {
  const size_t at = text.find(separator);
  // Without a separator `at` is npos, and substr then returns the whole text.
  const std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return head;
}

// The whole text must be a decimal number within int32_t: "12" gives 12, while "", "12x" and
// "3000000000" give 0. The copy supplies the terminating NUL that strtol needs.
int32_t ParsePriority(std::string_view text) {
  const std::string digits(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || errno == ERANGE ||
      value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(value);
}

std::vector<std::string> ParseList(std::string_view text) {
  // "submodes=" is a list of one empty key; no list is written as no pair.
  std::vector<std::string> items;
  for (;;) {
    // Empty items are kept: "a,,b" gives "a", "" and "b".
    const size_t comma = text.find(',');
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Attribute keys that hold one text field.
struct TextField {
  // Pairs a key with a pointer to the member it fills. A new text key needs an entry in the table
  // below and an Add() call in modal2string.
  std::string_view key;
  std::string TagInputModal::*member;
};
constexpr TextField kTextFields[] = {
    {"page", &TagInputModal::page},          {"icon", &TagInputModal::icon},
    {"main", &TagInputModal::main_language}, {"sub", &TagInputModal::sub_language},
    {"type", &TagInputModal::mode_type},     {"category", &TagInputModal::category},
};

// An item without "=" is taken as the page. When a key occurs twice, the later value replaces the
// earlier one.
void ApplyItem(std::string_view item, TagInputModal& record) {
  if (item.empty()) return;
  const size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    record.page = std::string(item);
    return;
  }
  const std::string_view key = item.substr(0, eq);
  const std::string_view value = item.substr(eq + 1);
  if (key == "priority") {
    record.priority = ParsePriority(value);
  } else if (key == "submodes") {
    record.submode_keys = ParseList(value);
  } else {
    for (const TextField& field : kTextFields) {
      if (key == field.key) record.*field.member = value;
    }
  }
  // Unknown keys are ignored, so newer writers stay readable.
}

// Collects the attribute items of a modal string.
class Attributes {
 public:
  void Add(const char* key, const std::string& value) {
    if (value.empty()) return;
    // The "|" goes before each item but the first, so the text neither starts nor ends with one.
    text_ += text_.empty() ? "" : "|";
    text_ += key;
    text_ += '=';
    text_ += value;
  }
  void AddList(const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    text_ += text_.empty() ? "" : "|";
    text_ += key;
    text_ += '=';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += items[i];
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

// The record is reset first, so nothing of its old content survives a failure. For
// "py:Pinyin@zh:Chinese#page=1|priority=5" the mode is "py", its comment "Pinyin", the language
// "zh", its comment "Chinese", and the items set page "1" and priority 5. Without an "@" just the
// mode and its comment are filled, and the result is -1.
int string2modal(const char* text, TagInputModal& record) {
  record = TagInputModal();
  if (text == nullptr) return -1;
  std::string_view rest(text);
  const bool has_at = rest.find('@') != std::string_view::npos;
  std::string_view head = has_at ? CutAt(rest, '@') : CutAt(rest, '#');
  record.mode = CutAt(head, ':');
  record.mode_comment = head;
  if (!has_at) return -1;
  std::string_view language = CutAt(rest, '#');
  record.language = CutAt(language, ':');
  record.language_comment = language;
  while (!rest.empty()) ApplyItem(CutAt(rest, '|'), record);
  return 0;
}

std::string modal2string(const TagInputModal& record) {
  Attributes attributes;
  attributes.Add("page", record.page);
  attributes.Add("icon", record.icon);
  attributes.Add("main", record.main_language);
  attributes.Add("sub", record.sub_language);
  attributes.Add("type", record.mode_type);
  if (record.priority != 0) attributes.Add("priority", std::to_string(record.priority));
  attributes.Add("category", record.category);
  attributes.AddList("submodes", record.submode_keys);
  std::string text = record.mode + ":" + record.mode_comment + "@" + record.language + ":" +
                     record.language_comment;
  if (!attributes.text().empty()) text += "#" + attributes.text();
  return text;
}

}  // namespace vexa::helper
