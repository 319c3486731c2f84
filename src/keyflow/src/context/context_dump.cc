// The diagnostic dump of one context id. Dump lines carry no prefix.
#include <string>

#include "vexa/keyflow/context.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// {1, 2, 3} becomes "1, 2, 3" and an empty list an empty string. Elements are not escaped, so a
// comma inside a string looks like a separator.
template <typename T, typename F>
std::string Join(const std::vector<T>& items, F to_text) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_text(items[i]);
  }
  return out;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void CKeyFlowContext::debug_by_context_id(t_context_id::e_type id) {
  if (!_debugging_enabled()) return;
  // Bounded by the slot count, not the table range, because slots_ is read directly here, without
  // Check and its type report.
  if (id < 0 || id >= kContextSlotCount) return;  // no slot to show
  const t_context_entry& e = slots_[id];
  // For a slot outside the table range this call logs an error of its own before returning null.
  const char* raw_name = ContextID2Name(id);
  const char* name = raw_name != nullptr ? raw_name : "(none)";
  const int n = static_cast<int>(id);
  if (!e.has_value) {
    if (_logging_enabled()) _trace("keyflow context id: [%03d], name: [%s] has no value ", n, name);
    return;
  }
// word and fmt must be string literals, as they are pasted into one format string; the arguments
// after fmt have to match its conversions.
#define VEXA_DUMP(word, fmt, ...)                                          \
  if (_logging_enabled())                                                  \
  _trace("keyflow context id: [%03d], name: [%s] has value, type is " word \
         ", is not: [%s], value is: [" fmt "] ",                           \
         n, name, Bool(e.is_not), __VA_ARGS__)
  // The stored type picks the field to print, so the dump shows the field that matches the slot.
  switch (e.type) {
    case kContextInt32:
      VEXA_DUMP("integer32", "%d", e.int32_value);
      break;
    case kContextInt32s: {
      // Kept in a local so that the pointer from c_str lives through the trace call.
      const std::string joined = Join(e.int32s_value, [](int v) { return std::to_string(v); });
      VEXA_DUMP("integer32s", "%s", joined.c_str());
      break;
    }
    case kContextInt64:
      // int64_t may be long or long long depending on the platform; the cast makes it fit %lld.
      VEXA_DUMP("integer64", "%lld", static_cast<long long>(e.int64_value));
      break;
    case kContextString:
      VEXA_DUMP("string", "%s", e.string_value.c_str());
      break;
    case kContextStrings: {
      const std::string joined = Join(e.strings_value, [](const std::string& s) { return s; });
      VEXA_DUMP("strings", "%s", joined.c_str());
      break;
    }
    case kContextBoolean:
      VEXA_DUMP("boolean", "%s", Bool(e.boolean_value));
      break;
    case kContextId:
      VEXA_DUMP("context_id", "%d", static_cast<int>(e.context_id_value));
      break;
    // An unlisted type code prints nothing.
    default:
      break;
  }
#undef VEXA_DUMP
}

}  // namespace vexa::keyflow
