/*
 * Converts panel operations and their answers to token strings and back. The table kShapes drives
 * both directions: an operation is written as its slot followed by the arguments its shape lists,
 * and the reading functions walk the same shape through a Reader. Answers name no slots, so
 * encode_answers and decode_answers need the slots in request order. A decoder that fails leaves
 * its output list empty, and an engine-stat key that is itself a batch is refused both when
 * writing and when reading.
 */
#include "batch_codec.h"

#include <cstdint>
#include <limits>

#include "vexa/utility/strings.h"

namespace vexa::panel::batch {
namespace {

// Changing a row changes the text format and the indexing of texts and numbers in batch.cc.
// encode_answers looks at the first letter of outputs only: an 's' stands for a single text, an
// 'i' for all four numbers.
constexpr tagShape kShapes[] = {
    {kShow, "s", "", false},
    {kHide, "s", "", false},
    {kPage, "ss", "", false},
    {kMove, "sii", "", false},
    {kSkin, "s", "", false},
    {kMode, "ss", "", false},
    {kResize, "sii", "", false},
    {kHighlightCustomKey, "ssb", "", false},
    {kCheckWindowVirtual, "", "", true},
    {kCheckWindowShown, "s", "", true},
    {kAcquireEngineStat, "s", "s", true},
    {kRewriteEngineStat, "ssb", "", false},
    {kAcquireWindowPage, "s", "s", true},
    {kAcquireWindowRect, "s", "iiii", true},
    {kAcquireWorkarea, "", "iiii", true},
    {kKeyDown, "i", "", false},
    {kKeyUp, "i", "", false},
    {kTouchDown, "sii", "", false},
    {kTouchUp, "sii", "", false},
    {kTouchMove, "sii", "", false},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void put_number(std::string& out, int value) {
  out += 'i';
  out += std::to_string(value);
  out += ';';
}

// The length counts bytes, not characters, and lets the text hold ';' or ':' without escaping:
// "a;b" becomes "s3:a;b".
void put_text(std::string& out, std::string_view text) {
  out += 's';
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Reads the tokens of a batch or answer text. Every read is bounded by the
// input; a failed read leaves the reader unusable (callers give up).
class Reader {
 public:
  // Keeps a view, so the input must outlive the reader. pos_ never passes in_.size(), which substr
  // and the subtraction in text() rely on.
  explicit Reader(std::string_view in) : in_(in) {}

  bool literal(std::string_view text) {
    if (in_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }

  // "i" ["-"] digits ";", canonical (no leading zero, no "-0"), within int32.
  bool number(int& out) {
    if (!literal("i")) return false;
    const bool negative = literal("-");
    int64_t value = 0;
    size_t digits = 0;
    // Ten digits are enough for any int32 and cannot overflow int64_t; an eleventh is left unread
    // and fails the ";" test.
    if (!unsigned_digits(10, value, digits)) return false;
    if (negative && value == 0) return false;
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return false;
    }
    if (!literal(";")) return false;
    out = static_cast<int>(value);
    return true;
  }

  // "s" length ":" bytes, the bytes clean UTF-8.
  bool text(std::string& out) {
    if (!literal("s")) return false;
    int64_t length = 0;
    size_t digits = 0;
    if (!unsigned_digits(kMaxLengthDigits, length, digits) || !literal(":")) return false;
    // Compared with what is left, so that a length of 500 with 20 bytes remaining fails instead of
    // being cut short by substr.
    if (static_cast<uint64_t>(length) > in_.size() - pos_) return false;
    const std::string_view bytes = in_.substr(pos_, static_cast<size_t>(length));
    if (!is_clean_text(bytes)) return false;
    out.assign(bytes);
    pos_ += bytes.size();
    return true;
  }

  bool done() const { return pos_ == in_.size(); }

 private:
  // Adds to value, which must start at 0, and stops after limit digits without failing. "0"
  // passes; "07" or no digit at all does not.
  bool unsigned_digits(size_t limit, int64_t& value, size_t& digits) {
    const size_t start = pos_;
    while (pos_ < in_.size() && is_digit(in_[pos_]) && pos_ - start < limit) {
      value = value * 10 + (in_[pos_] - '0');
      ++pos_;
    }
    digits = pos_ - start;
    return digits > 0 && !(digits > 1 && in_[start] == '0');
  }

  std::string_view in_;
  size_t pos_ = 0;
};

bool is_stat_slot(int slot) { return slot == kAcquireEngineStat || slot == kRewriteEngineStat; }

// Reads the slot first, then what its shape asks for: "i13;s3:abci10;i-5;" is slot 13 with shape
// "sii", so texts becomes {"abc"} and numbers {10, -5}.
bool read_operation(Reader& reader, eKind kind, tagOperation& operation) {
  if (!reader.number(operation.slot)) return false;
  const tagShape* shape = find_shape(operation.slot);
  if (shape == nullptr || (kind == eKind::rewrite && shape->answers)) return false;
  for (const char* type = shape->arguments; *type != '\0'; ++type) {
    if (*type == 's') {
      if (!reader.text(operation.texts.emplace_back())) return false;
      continue;
    }
    int value = 0;
    if (!reader.number(value) || (*type == 'b' && value != 0 && value != 1)) return false;
    operation.numbers.push_back(value);
  }
  // front() exists here, as both engine-stat shapes start with 's'.
  return !(is_stat_slot(operation.slot) && is_batch_key(operation.texts.front()));
}

bool read_answer(Reader& reader, const tagShape& shape, tagAnswer& answer) {
  if (!reader.number(answer.result)) return false;
  int* number = answer.numbers;
  for (const char* type = shape.outputs; *type != '\0'; ++type) {
    if (*type == 's' ? !reader.text(answer.text) : !reader.number(*number++)) return false;
  }
  return true;
}

}  // namespace

const tagShape* find_shape(int slot) {
  for (const tagShape& shape : kShapes) {
    if (shape.slot == slot) return &shape;
  }
  return nullptr;
}

// Looks at the prefix only: "__batch__x" counts as a batch key and then fails in decode_request,
// rather than passing as an ordinary key.
bool is_batch_key(std::string_view key) { return key.substr(0, kPrefix.size()) == kPrefix; }

bool is_clean_text(std::string_view text) { return vexa::helper::is_valid_utf8(text, false); }

bool encode_operation(const tagOperation& operation, std::string& body) {
  const tagShape* shape = find_shape(operation.slot);
  if (shape == nullptr) return false;
  // Built apart and appended last, which keeps body unchanged on every failure.
  std::string out;
  put_number(out, operation.slot);
  size_t text_index = 0;
  size_t number_index = 0;
  for (const char* type = shape->arguments; *type != '\0'; ++type) {
    if (*type == 's') {
      if (text_index >= operation.texts.size()) return false;
      const std::string& text = operation.texts[text_index++];
      if (!is_clean_text(text)) return false;
      put_text(out, text);
      continue;
    }
    if (number_index >= operation.numbers.size()) return false;
    const int value = operation.numbers[number_index++];
    if (*type == 'b' && value != 0 && value != 1) return false;
    put_number(out, value);
  }
  if (text_index != operation.texts.size() || number_index != operation.numbers.size()) {
    return false;
  }
  if (is_stat_slot(operation.slot) && is_batch_key(operation.texts.front())) return false;
  body += out;
  return true;
}

// count is written as given and must equal the number of operations in body, or decode_request
// fails. One show of "abc" in an acquire batch gives "__batch__1.ai1;i7;s3:abc".
std::string encode_request(eKind kind, unsigned int count, std::string_view body) {
  std::string out(kRequestHeader);
  out += static_cast<char>(kind);
  put_number(out, static_cast<int>(count));
  out += body;
  return out;
}

int decode_request(std::string_view key, eKind kind, std::vector<tagOperation>& operations) {
  operations.clear();
  if (key.size() > kMaxBytes) return -1;
  Reader reader(key);
  int count = 0;
  const char tag = static_cast<char>(kind);
  if (!reader.literal(kRequestHeader) || !reader.literal(std::string_view(&tag, 1))) return -1;
  if (!reader.number(count) || count < 0 || static_cast<unsigned int>(count) > kMaxOperations) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (!read_operation(reader, kind, operations.emplace_back())) {
      operations.clear();
      return -1;
    }
  }
  if (!reader.done()) {
    operations.clear();
    return -1;
  }
  return 0;
}

bool encode_answers(const std::vector<int>& slots, std::vector<tagAnswer> answers,
                    std::string& out) {
  if (slots.size() != answers.size()) return false;
  std::string text(kAnswerHeader);
  put_number(text, static_cast<int>(slots.size()));
  for (size_t i = 0; i < slots.size(); ++i) {
    const tagShape* shape = find_shape(slots[i]);
    if (shape == nullptr) return false;
    tagAnswer& answer = answers[i];
    const bool has_text = shape->outputs[0] == 's';
    // One unsuitable text spoils its own answer only; the rest of the batch still goes out.
    if (has_text && !is_clean_text(answer.text)) {
      answer.text.clear();
      answer.result = -1;
    }
    put_number(text, answer.result);
    if (has_text) put_text(text, answer.text);
    if (shape->outputs[0] == 'i') {
      // Sends all four even when the result is negative, because the reader expects the full
      // shape: result 0 with 10, 20, 300, 200 gives "i0;i10;i20;i300;i200;".
      for (int number : answer.numbers) put_number(text, number);
    }
    if (text.size() > kMaxBytes) return false;
  }
  out = std::move(text);
  return true;
}

int decode_answers(std::string_view text, const std::vector<int>& slots,
                   std::vector<tagAnswer>& answers) {
  answers.clear();
  if (text.size() > kMaxBytes) return -1;
  Reader reader(text);
  int count = 0;
  if (!reader.literal(kAnswerHeader) || !reader.number(count) ||
      static_cast<size_t>(count) != slots.size()) {
    return -1;
  }
  for (int slot : slots) {
    const tagShape* shape = find_shape(slot);
    if (shape == nullptr || !read_answer(reader, *shape, answers.emplace_back())) {
      answers.clear();
      return -1;
    }
  }
  if (!reader.done()) {
    answers.clear();
    return -1;
  }
  return 0;
}

}  // namespace vexa::panel::batch
