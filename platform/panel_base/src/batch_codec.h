// Text form of a panel batch and of its answers. The format is described in
// docs/formats/panel-batch.md; the constants below are frozen by it.
//
// Every text this codec produces is valid UTF-8 without a zero byte, so that
// a batch crosses D-Bus, Thrift and WebSocket as an ordinary string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa::panel::batch {

inline constexpr std::string_view kPrefix = "__batch__";
inline constexpr std::string_view kRequestHeader = "__batch__1.";
inline constexpr std::string_view kAnswerHeader = "__batch__1.r";
inline constexpr unsigned int kMaxOperations = 256;
inline constexpr size_t kMaxBytes = size_t{1} << 20;  // whole request or answer
inline constexpr size_t kMaxLengthDigits = 7;         // enough for kMaxBytes

enum class eKind : char { acquire = 'a', rewrite = 'w' };

// Operation codes are the slots of the *_batch operations in the panel table.
enum eSlot : int {
  kShow = 7,
  kHide = 9,
  kPage = 11,
  kMove = 13,
  kSkin = 15,
  kMode = 17,
  kResize = 19,
  kHighlightCustomKey = 21,
  kCheckWindowVirtual = 23,
  kCheckWindowShown = 25,
  kAcquireEngineStat = 28,
  kRewriteEngineStat = 33,
  kAcquireWindowPage = 37,
  kAcquireWindowRect = 39,
  kAcquireWorkarea = 42,
  kKeyDown = 44,
  kKeyUp = 46,
  kTouchDown = 48,
  kTouchUp = 50,
  kTouchMove = 52,
};

// Argument and output shapes: 's' text, 'i' int32, 'b' boolean (0 or 1).
struct tagShape {
  int slot;
  const char* arguments;
  const char* outputs;  // after the result; "" when the operation answers only its result
  bool answers;         // has an int& result (allowed in acquire batches only)
};

// Null for a slot that no batch operation has.
const tagShape* find_shape(int slot);

struct tagOperation {
  int slot = 0;
  std::vector<std::string> texts;  // text arguments in order
  std::vector<int> numbers;        // int and boolean arguments in order
};

struct tagAnswer {
  int result = -1;
  std::string text;
  int numbers[4] = {0, 0, 0, 0};
};

bool is_batch_key(std::string_view key);
// UTF-8 without overlong forms, surrogates or a zero byte.
bool is_clean_text(std::string_view text);

// Appends one operation to `body`. False, with `body` unchanged, when the slot
// is unknown, an argument does not fit its shape or a text is not clean.
bool encode_operation(const tagOperation& operation, std::string& body);
std::string encode_request(eKind kind, unsigned int count, std::string_view body);
// 0 and the operations, or -1 for anything malformed, oversized, of the other
// kind, nested (an engine-stat key that is itself a batch) or, in a rewrite
// batch, an operation that answers.
int decode_request(std::string_view key, eKind kind, std::vector<tagOperation>& operations);

// False when the answer would be oversized. A text output that is not clean
// is sent empty with the result -1.
bool encode_answers(const std::vector<int>& slots, std::vector<tagAnswer> answers,
                    std::string& out);
// 0 and one answer per slot, or -1 when the text does not match the slots.
int decode_answers(std::string_view text, const std::vector<int>& slots,
                   std::vector<tagAnswer>& answers);

}  // namespace vexa::panel::batch
