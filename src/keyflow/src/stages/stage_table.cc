// Registers the stage table (stage_table.def) while the library is loaded: one static
// registration object per row, defined in table order, so static initialisation of this
// unit registers the rows in that order.
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "keyflow_base/builtin_stages.h"
#include "stages/stage_handlers.h"
#include "vexa/keyflow/context.h"
#include "vexa/keyflow/stages.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using ctx = t_context_id;
using KeySet = std::set<int>;
using Conditions = std::vector<t_context_entry>;

// --- key sets ---
KeySet Range(int first, int last) {
  // Both ends are included: Range(65, 90) holds 26 keys. A `first` above `last` gives an empty
  // set.
  KeySet keys;
  for (int k = first; k <= last; ++k) keys.insert(k);
  return keys;
}
void Add(KeySet& keys, int key) { keys.insert(key); }
void Add(KeySet& keys, const KeySet& more) { keys.insert(more.begin(), more.end()); }
// Accepts single codes and whole sets in any mix through the two Add overloads; a key named twice
// is held once.
template <typename... Parts>
KeySet Keys(const Parts&... parts) {
  KeySet keys;
  (Add(keys, parts), ...);
  return keys;
}

// Codes are Windows virtual keys; these are A to Z. The sets and condition groups must stay above
// the rows at the end of the file, because objects of one unit are initialised in order of
// definition and a row reads them in its constructor.
const KeySet letters = Range(65, 90);
const KeySet digits = Range(48, 57);
const KeySet punct = Keys(Range(186, 192), Range(219, 222));
const KeySet kp_digits = Range(96, 105);
// Code 108, the separator key, is left out of the keypad operators.
const KeySet kp_ops = Keys(106, 107, 109, 110, 111);
const KeySet all = Range(0, 255);
// The gap between the ranges is 20, Caps Lock.
const KeySet all_but_caps = Keys(Range(0, 19), Range(21, 255));
// The generic Shift code together with its left and right variants.
const KeySet shift_keys = Keys(16, 160, 161);
const KeySet ctrl_keys = Keys(17, 162, 163);

// --- modifiers ---
namespace mods {
// Modifier sets use only the generic codes 16 (Shift), 17 (Ctrl) and 18 (Alt), unlike shift_keys
// and ctrl_keys. The namespace lets a table row write a bare name, which VEXA_STAGE prefixes with
// mods::.
const KeySet none;
const KeySet shift = {16};
const KeySet ctrl = {17};
const KeySet alt = {18};
const KeySet shift_ctrl = {16, 17};
const KeySet ctrl_alt = {17, 18};
const KeySet shift_alt = {16, 18};
const KeySet shift_ctrl_alt = {16, 17, 18};
}  // namespace mods

// --- conditions ---
t_context_entry Condition(ctx::e_type id, t_context_type type) {
  // `type` tells which value field counts, so each builder below must fill the field that belongs
  // to the type it passes.
  t_context_entry c;
  c.id = id;
  c.type = type;
  c.has_value = true;
  return c;
}
t_context_entry Eq(ctx::e_type id, bool value) {
  t_context_entry c = Condition(id, kContextBoolean);
  c.boolean_value = value;
  return c;
}
t_context_entry Eq(ctx::e_type id, int value) {
  t_context_entry c = Condition(id, kContextInt32);
  c.int32_value = value;
  return c;
}
// Without this overload a string literal would convert silently to bool and build a boolean
// condition.
t_context_entry Eq(ctx::e_type id, const char* value) {
  t_context_entry c = Condition(id, kContextString);
  c.string_value = value;
  return c;
}
// Same entry as Eq with the comparison negated, so type and value stay those of a string
// condition.
t_context_entry Ne(ctx::e_type id, const char* value) {
  t_context_entry c = Eq(id, value);
  c.is_not = true;
  return c;
}
// The context's int32 equals the raw code of the key being dispatched.
t_context_entry EqInput(ctx::e_type id) { return Eq(id, "${INPUT}"); }
// The context's int32 equals the number `value` itself.
t_context_entry EqContextId(ctx::e_type id, int value) {
  t_context_entry c = Condition(id, kContextId);
  // The cast only carries the number in the field that goes with kContextId; `value` need not name
  // a context id.
  c.context_id_value = static_cast<ctx::e_type>(value);
  return c;
}
t_context_entry In(ctx::e_type id, std::initializer_list<const char*> values) {
  t_context_entry c = Condition(id, kContextStrings);
  c.strings_value.assign(values.begin(), values.end());
  return c;
}
t_context_entry InKeys(ctx::e_type id, const KeySet& values) {
  t_context_entry c = Condition(id, kContextInt32s);
  c.int32s_value.assign(values.begin(), values.end());
  return c;
}

void Append(Conditions& list, const t_context_entry& c) { list.push_back(c); }
// Appending a group copies its conditions one by one, so the list stays flat and a shared group
// such as PRED is left unchanged.
void Append(Conditions& list, const Conditions& group) {
  list.insert(list.end(), group.begin(), group.end());
}
// Keeps the order of its arguments and accepts single conditions and groups alike. Without
// arguments it gives an empty list, which is how a row without conditions is built.
template <typename... Parts>
Conditions All(const Parts&... parts) {
  Conditions list;
  (Append(list, parts), ...);
  return list;
}

// Condition groups.
const Conditions PRED = All(Eq(ctx::state_predict_using_prediction, true));
const Conditions PRED_NUM = All(Eq(ctx::state_predict_using_prediction, true),
                                Eq(ctx::config_number_main_kb_select_candidate_for_predict, true));
const Conditions DIRECT = All(Eq(ctx::current_mode, "kb_direct"));
const Conditions NOT_DIRECT = All(Ne(ctx::current_mode, "kb_direct"));
const Conditions ANY_LANG = All(In(ctx::current_language_main, {"zh", "en", "invalid"}));
const Conditions ZH_PUNCT =
    All(Eq(ctx::current_language_main, "zh"), Eq(ctx::state_chinese_punctuation, true));
const Conditions FULL = All(Eq(ctx::state_fullshape, true));
const Conditions HALF = All(Eq(ctx::state_fullshape, false));
const Conditions ZH_CN = All(Eq(ctx::current_language, "zh_cn"));
const Conditions SHUANGPIN =
    All(Eq(ctx::config_shuangpin_enable, true), Eq(ctx::current_category, "pinyin"),
        Eq(ctx::current_language, "zh_cn"));

// Constructing one registers one row.
struct StageRow {
  // The object keeps nothing itself; its constructor passes everything straight to the registry,
  // so defining the object is the registration.
  StageRow(const char* name, const KeySet& keys, IKeyFlow::t_key_action::e_type action,
           IKeyFlow::t_keyflow_state::e_type state, const KeySet& modifiers,
           const Conditions& conditions, BuiltInHandler handler) {
    RegisterBuiltInStage(name, keys, action, state, modifiers, conditions, handler);
  }
};

}  // namespace

// Expands each row of the table into one StageRow. The row's name serves as the registered string,
// as part of the variable name and as the handler function, so a name used twice does not compile
// and a row without a matching handler cannot be built. Action, state and modifiers are written as
// bare names and qualified here; whatever follows them is gathered by All.
#define VEXA_STAGE(name, keys, action, state, modifiers, ...)                                      \
  const StageRow __##name##__(#name, keys, IKeyFlow::t_key_action::action,                         \
                              IKeyFlow::t_keyflow_state::state, mods::modifiers, All(__VA_ARGS__), \
                              BuiltIn<&name>());
#include "stages/stage_table.def"
#undef VEXA_STAGE

// A call to this function from another unit makes the linker keep this one when it comes from a
// static library, and with it the registration objects above, which nothing refers to by name.
void _Touch_STAGES_CPP_() { VEXA_TRACE("Touch Stages CPP "); }

}  // namespace vexa::keyflow
