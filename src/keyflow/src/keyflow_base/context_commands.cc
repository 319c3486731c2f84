// Context values by name, as text, and the named commands on the input features.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyflow_base/keyflow_p.h"
#include "vexa/keyflow/stdex.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using Id = t_context_id::e_type;

// A text without line feed is one line, the empty text one empty line, and a final
// line feed adds no line.
std::vector<std::string> SplitLines(const std::string& text) {
  // For example "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept.
  std::vector<std::string> lines;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      // The test for an empty list lets the empty text through as one line; after "a\n" the list
      // already holds "a" and begin equals the size, so nothing is added.
      if (begin < text.size() || lines.empty()) lines.push_back(text.substr(begin));
      return lines;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Decides on the first character, or two for "on": "1", "True" and "ON" are true, while "off", "0"
// and anything else are false.
bool BooleanFromText(const std::string& line) {
  if (line.empty()) return false;
  const char c = line[0];
  if (c == '1' || c == 'T' || c == 't') return true;
  return (c == 'o' || c == 'O') && line.size() > 1 && (line[1] == 'n' || line[1] == 'N');
}

// The separator depends on what out already holds, so text the caller left there is kept and the
// new item starts on its own line.
void AppendItem(std::string& out, const std::string& item) {
  if (!out.empty()) out.push_back('\n');
  out += item;
}

// A name whose id falls outside this range is treated as a command instead of a value.
bool IsTableId(Id id) { return id >= kContextFirstId && id <= kContextLastId; }

}  // namespace

int CBaseKeyFlow::SetContextValueByContextIDString(const char* name, const std::string& value,
                                                   bool notify) {
  // The text ends at its first NUL: five bytes "ab\0cd" are reported as an error, and the call
  // goes on with "ab".
  const size_t length = std::strlen(value.c_str());
  if (length != value.size())
    VEXA_ERROR("FATAL ERROR, value size: [%zu] is not equals content length: [%zu]!!! ",
               value.size(), length);
  const std::string text = value.substr(0, length);
  const Id id = Name2ContextID(name);
  if (!IsTableId(id)) {
    // The outcome of a command is not passed back; the caller gets 0 either way.
    if (name != nullptr) d_->RunWriteCommand(name, text);
    return 0;
  }
  const int type = GetContextIDType(id);
  // Cleared before the writes so that the test at the end speaks of this call and not of an
  // earlier one.
  d_->write_back_failed_ = false;
  try {
    // Each line is a write of its own, with its own notification. For "1\n2" a single int32 ends
    // up as 2, while a list has 1 and then 2 pushed onto it.
    for (const std::string& line : SplitLines(text)) {
      switch (type) {
        case kContextInt32:
          SetContextInt32Value(id, stdex::stoi(line), notify);
          break;
        case kContextInt32s:
          PushBackContextInt32sValue(id, stdex::stoi(line), notify);
          break;
        case kContextInt64:
          SetContextInt64Value(id, static_cast<long>(stdex::stoll(line)), notify);
          break;
        case kContextString:
          SetContextStringValue(id, line.c_str(), notify);
          break;
        case kContextStrings:
          PushBackContextStringsValue(id, line.c_str(), notify);
          break;
        case kContextBoolean:
          SetContextBooleanValue(id, BooleanFromText(line), notify);
          break;
        case kContextId: {
          // The text holds the number of an id, not its name. The range is checked before it is
          // stored, and a number outside the table is skipped without failing the call.
          const int target = stdex::stoi(line);
          if (IsTableId(static_cast<Id>(target)))
            SetContextIDValue(id, static_cast<Id>(target), notify);
          break;
        }
        default:
          break;
      }
    }
  } catch (const std::logic_error& e) {
    // A remote or configured text must never take the process down.
    VEXA_ERROR("convert context value error, name: [%s], error: [%s] ", name, e.what());
    // Lines written before the one that failed to convert keep their effect; nothing is rolled
    // back.
    return -99;
  }
  // A setting that is not stored would be lost at the next start: not done.
  return d_->write_back_failed_ ? -99 : 0;
}

// Appends to out and never clears it. Lists come out one item per line, the form the setter above
// splits again.
void CBaseKeyFlow::GetContextValueStringByContextIDString(const char* name, std::string& out) {
  const Id id = Name2ContextID(name);
  if (!IsTableId(id)) {
    if (name != nullptr) d_->RunReadCommand(name, out);
    return;
  }
  switch (GetContextIDType(id)) {
    case kContextInt32:
      AppendItem(out, std::to_string(GetContextInt32Value(id)));
      break;
    case kContextInt32s:
    case kContextStrings:
      for (const std::string& item : d_->ListItems(id)) AppendItem(out, item);
      break;
    case kContextInt64:
      AppendItem(out, std::to_string(GetContextInt64Value(id)));
      break;
    case kContextString:
      AppendItem(out, GetContextStringValue(id));
      break;
    case kContextBoolean:
      AppendItem(out, GetContextBooleanValue(id) ? "true" : "false");
      break;
    case kContextId: {
      const Id held = GetContextIDValue(id);
      // The name is looked up only for an id inside the table; otherwise out is left as it was.
      const char* held_name = IsTableId(held) ? ContextID2Name(held) : nullptr;
      if (held_name != nullptr) AppendItem(out, held_name);
      break;
    }
    default:
      break;
  }
}

}  // namespace vexa::keyflow
