// The context store: typed slots indexed by id, the access check and the assert switch.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "context_table.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/env_switch.h"

namespace vexa::keyflow {
namespace {

// The switch only ever goes on; each source is examined once (it marks itself done
// before it looks).
std::atomic<bool> g_assert_enabled{false};
std::atomic<bool> g_environ_checked{false};
std::atomic<bool> g_file_checked{false};

// The range for ordinary access. HasSlot below is the memory bound of slots_, which also admits
// slots outside this range; ExtraSlot decides about those.
bool IsIdInTable(int id) { return id >= kContextFirstId && id <= kContextLastId; }
bool HasSlot(int id) { return id >= 0 && id < kContextSlotCount; }

const char* NameOrNone(const char* name) { return name != nullptr ? name : "(none)"; }

void CheckSwitchSources() {
  _check_environ();
  _check_file();
}

// Empties the value but leaves id, type and is_not, so the slot still accepts writes of its own
// type. A default value is not restored.
void ClearSlot(t_context_entry& slot) {
  slot.has_value = false;
  slot.boolean_value = false;
  slot.int32_value = 0;
  slot.int64_value = 0;
  slot.context_id_value = t_context_id::none;
  slot.string_value.clear();
  slot.strings_value.clear();
  slot.int32s_value.clear();
}

// Static storage, so the pointer that acquire_string_value hands out for an empty slot stays
// valid.
const char kEmpty[] = "";

}  // namespace

void _check_environ() {
  // exchange returns the old flag, so a single caller gets past this line even when threads race.
  // Another may return while the first is still looking and see the switch off.
  if (g_environ_checked.exchange(true)) return;
  if (vexa::helper::env_switch_on("VEXA_KEYFLOW_CONTEXT_ASSERT_ENABLED",
                                  vexa::helper::SwitchRule::kLeadingOn)) {
    g_assert_enabled = true;
  }
}

void _check_file() {
  if (g_file_checked.exchange(true)) return;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;  // no HOME: there is no marker file
  const std::string path = std::string(home) + "/.config/vexa/vexa.keyflow.context.assert.enable";
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link works as a marker too; neither
  // content nor file type matters.
  if (::lstat(path.c_str(), &st) == 0) g_assert_enabled = true;
}

// Null has two causes: an id outside the table range, which is also logged, and an id inside it
// that has no name. Callers must handle both before printing. A returned name points into the
// static table and is not to be freed.
const char* ContextID2Name(t_context_id::e_type id) {
  if (!IsIdInTable(id)) {
    VEXA_ERROR("context id: [%d] error ", static_cast<int>(id));
    CheckSwitchSources();
    return nullptr;
  }
  const auto& map = g_context_id_string_map();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.c_str();
}

// Copies the defaults, so that writes and removals in one context reach neither the shared table
// nor another context.
CKeyFlowContext::CKeyFlowContext() : slots_(new t_context_entry[kContextSlotCount]) {
  const t_context_entry* defaults = g_default_context();
  for (int k = 0; k < kContextSlotCount; ++k) slots_[k] = defaults[k];
}

CKeyFlowContext::~CKeyFlowContext() = default;

// The way to a slot that the normal checks refused. With the assert switch off it gives null; with
// it on, whatever lies within the slot array is handed out. The sources are examined first,
// because the switch may not have been read yet.
t_context_entry* CKeyFlowContext::ExtraSlot(t_context_id::e_type id) {
  CheckSwitchSources();
  if (!g_assert_enabled || !HasSlot(id)) return nullptr;
  return &slots_[id];
}

// Gate of the typed reads, writes and appends: null makes them return -99. After a type mismatch
// with the switch on, the slot is still returned, and the operation then uses the field of the
// type it asked for, not that of the slot's own type.
t_context_entry* CKeyFlowContext::Check(t_context_id::e_type id, t_context_type wanted) {
  if (IsIdInTable(id) && slots_[id].type == wanted) return &slots_[id];
  // An id without a slot is reported as given; its "recorded" id is itself.
  const int recorded = HasSlot(id) ? static_cast<int>(slots_[id].id) : static_cast<int>(id);
  // ContextID2Name logs by itself for an id outside the table, so id -5 produces three error
  // reports: one for each name lookup and the one below.
  const char* requested_name = NameOrNone(ContextID2Name(id));
  const char* recorded_name =
      NameOrNone(ContextID2Name(static_cast<t_context_id::e_type>(recorded)));
  VEXA_ERROR("id: [%d][%s], id: [%d][%s] ", static_cast<int>(id), requested_name, recorded,
             recorded_name);
  return ExtraSlot(id);
}

// No type is expected here, so Check and its error report are bypassed; 999 stands for an id
// without an accessible slot.
int CKeyFlowContext::type(t_context_id::e_type id) {
  if (IsIdInTable(id)) return slots_[id].type;
  t_context_entry* slot = ExtraSlot(id);
  return slot != nullptr ? slot->type : 999;
}

// An id without an accessible slot counts as empty, so true does not prove that the id is valid.
bool CKeyFlowContext::empty(t_context_id::e_type id) {
  if (IsIdInTable(id)) return !slots_[id].has_value;
  t_context_entry* slot = ExtraSlot(id);
  return slot != nullptr ? !slot->has_value : true;
}

// An inaccessible id is ignored without a result or report. Pointers from acquire_string_value for
// this slot must not be used afterwards.
void CKeyFlowContext::remove(t_context_id::e_type id) {
  t_context_entry* slot = IsIdInTable(id) ? &slots_[id] : ExtraSlot(id);
  if (slot != nullptr) ClearSlot(*slot);
}

// Reads: the field of the operation's type, or the neutral value and -1.
#define VEXA_CONTEXT_READ(fn, cpp_type, code, field, neutral)      \
  int CKeyFlowContext::fn(t_context_id::e_type id, cpp_type out) { \
    t_context_entry* slot = Check(id, code);                       \
    if (slot == nullptr) return -99;                               \
    if (!slot->has_value) {                                        \
      out = neutral;                                               \
      return -1;                                                   \
    }                                                              \
    out = slot->field;                                             \
    return 0;                                                      \
  }

// The reads return 0 with the value, -1 with the neutral value when the slot is empty, and -99
// with out untouched when Check refuses. Lists are copied out; the string read lends a pointer
// into the slot, good until that slot is changed or the context destroyed.
VEXA_CONTEXT_READ(acquire_int32_value, int&, kContextInt32, int32_value, 0)
VEXA_CONTEXT_READ(acquire_int32s_value, std::vector<int>&, kContextInt32s, int32s_value,
                  std::vector<int>())
VEXA_CONTEXT_READ(acquire_int64_value, int64_t&, kContextInt64, int64_value, 0)
VEXA_CONTEXT_READ(acquire_string_value, const char*&, kContextString, string_value.c_str(), kEmpty)
VEXA_CONTEXT_READ(acquire_strings_value, std::vector<std::string>&, kContextStrings, strings_value,
                  std::vector<std::string>())
VEXA_CONTEXT_READ(acquire_boolean_value, bool&, kContextBoolean, boolean_value, false)
VEXA_CONTEXT_READ(acquire_context_id_value, t_context_id::e_type&, kContextId, context_id_value,
                  t_context_id::none)
#undef VEXA_CONTEXT_READ

#define VEXA_CONTEXT_WRITE(fn, cpp_type, code, field, expr)          \
  int CKeyFlowContext::fn(t_context_id::e_type id, cpp_type value) { \
    t_context_entry* slot = Check(id, code);                         \
    if (slot == nullptr) return -99;                                 \
    slot->field = expr;                                              \
    slot->has_value = true;                                          \
    return 0;                                                        \
  }

VEXA_CONTEXT_WRITE(rewrite_int32_value, const int&, kContextInt32, int32_value, value)
VEXA_CONTEXT_WRITE(rewrite_int32s_value, const std::vector<int>&, kContextInt32s, int32s_value,
                   value)
VEXA_CONTEXT_WRITE(rewrite_int64_value, const int64_t&, kContextInt64, int64_value, value)
VEXA_CONTEXT_WRITE(rewrite_string_value, const char*, kContextString, string_value,
                   value != nullptr ? value : "")
VEXA_CONTEXT_WRITE(rewrite_strings_value, const std::vector<std::string>&, kContextStrings,
                   strings_value, value)
VEXA_CONTEXT_WRITE(rewrite_boolean_value, const bool&, kContextBoolean, boolean_value, value)
VEXA_CONTEXT_WRITE(rewrite_context_id_value, const t_context_id::e_type&, kContextId,
                   context_id_value, value)
#undef VEXA_CONTEXT_WRITE

int CKeyFlowContext::push_back_int32s_value(t_context_id::e_type id, const int& value) {
  // Appends to what is there, default elements included; to start afresh, call remove or rewrite
  // the list first.
  t_context_entry* slot = Check(id, kContextInt32s);
  if (slot == nullptr) return -99;
  slot->int32s_value.push_back(value);
  // Needed for a slot that was empty: without it the reads would report -1 despite the new
  // element.
  slot->has_value = true;
  return 0;
}

int CKeyFlowContext::push_back_strings_value(t_context_id::e_type id, const char* value) {
  t_context_entry* slot = Check(id, kContextStrings);
  if (slot == nullptr) return -99;
  // A std::string cannot be built from null, so null is stored as an empty element and still
  // lengthens the list.
  slot->strings_value.emplace_back(value != nullptr ? value : "");
  slot->has_value = true;
  return 0;
}

}  // namespace vexa::keyflow
