// Builds the default table and both name maps from context_table.def.
#include "context_table.h"

#include <array>
#include <initializer_list>

namespace vexa::keyflow {
namespace {

using Id = t_context_id::e_type;

// Sets just id and type; the rest keeps what default construction of the entry gives.
t_context_entry Blank(Id id, t_context_type type) {
  t_context_entry e;
  e.id = id;
  e.type = type;
  return e;
}

// One maker per type token of the table; the overload with a value marks it present.
t_context_entry Make_int32(Id id) { return Blank(id, kContextInt32); }
t_context_entry Make_int32(Id id, int32_t v) {
  t_context_entry e = Blank(id, kContextInt32);
  e.has_value = true;
  e.int32_value = v;
  return e;
}
t_context_entry Make_int32s(Id id) { return Blank(id, kContextInt32s); }
t_context_entry Make_int64(Id id) { return Blank(id, kContextInt64); }
t_context_entry Make_string(Id id) { return Blank(id, kContextString); }
t_context_entry Make_string(Id id, const char* v) {
  t_context_entry e = Blank(id, kContextString);
  e.has_value = true;
  e.string_value = v;
  return e;
}
t_context_entry Make_strings(Id id) { return Blank(id, kContextStrings); }
// Requires at least one string, so a call without values picks the overload above and yields an
// entry without a value. With "a", "b" the list becomes {"a", "b"}.
template <typename... S>
t_context_entry Make_strings(Id id, const char* first, S... rest) {
  t_context_entry e = Blank(id, kContextStrings);
  e.has_value = true;
  e.strings_value = {first, rest...};
  return e;
}
t_context_entry Make_boolean(Id id) { return Blank(id, kContextBoolean); }
t_context_entry Make_boolean(Id id, bool v) {
  t_context_entry e = Blank(id, kContextBoolean);
  e.has_value = true;
  e.boolean_value = v;
  return e;
}
t_context_entry Make_context_id(Id id) { return Blank(id, kContextId); }

// The table file is expanded twice with different macros: first into default entries, then into
// name pairs, so both stay in step.
struct Tables {
  std::array<t_context_entry, kContextSlotCount> defaults;
  std::map<std::string, Id> by_name;
  std::map<Id, std::string> by_id;

  Tables() {
    // Slots 0 and 193 are filled by hand as the none and end markers; they get no entry in the
    // name maps from here.
    defaults[0] = Blank(t_context_id::none, kContextId);
    defaults[193] = Blank(t_context_id::end, kContextId);
// The type token selects the maker: type int32 with value 5 becomes Make_int32(t_context_id::name,
// 5). Without a value, __VA_OPT__ drops the comma and the one-argument overload is called.
#define VEXA_CONTEXT(id, name, type, ...) \
  defaults[id] = Make_##type(t_context_id::name __VA_OPT__(, ) __VA_ARGS__);
#define VEXA_CONTEXT_UNNAMED(id) defaults[id] = Make_context_id(t_context_id::unnamed_##id);
#include "vexa/keyflow/context_table.def"
#undef VEXA_CONTEXT
#undef VEXA_CONTEXT_UNNAMED
    // Unnamed ids expand to nothing here, which is why ContextID2Name finds no name for them.
    static const std::initializer_list<std::pair<const char*, Id>> kNames = {
#define VEXA_CONTEXT(id, name, ...) {#name, t_context_id::name},
#define VEXA_CONTEXT_UNNAMED(id)
#include "vexa/keyflow/context_table.def"
#undef VEXA_CONTEXT
#undef VEXA_CONTEXT_UNNAMED
    };
    for (const auto& [name, id] : kNames) by_name.emplace(name, id);
    // emplace keeps the first entry, so if two names shared an id, the one listed first would be
    // reported.
    for (const auto& [name, id] : kNames) by_id.emplace(id, name);
  }
};

// Built on first use and, through the initialiser below, while the library loads;
// read-only afterwards.
const Tables& GetTables() {
  // Initialisation of a local static is thread-safe and happens on the first call, so an
  // initialiser in another source file may call this before the one below has run.
  static const Tables tables;
  return tables;
}

[[maybe_unused]] const bool g_built_at_load = (GetTables(), true);

}  // namespace

// Points at the first of kContextSlotCount entries, the number the context constructor copies.
const t_context_entry* g_default_context() { return GetTables().defaults.data(); }
const std::map<std::string, t_context_id::e_type>& g_string_context_id_map() {
  return GetTables().by_name;
}
const std::map<t_context_id::e_type, std::string>& g_context_id_string_map() {
  return GetTables().by_id;
}

// Accepts the two marker slots as well, since the bound is the slot count.
const t_context_entry* DefaultContextEntry(int id) {
  if (id < 0 || id >= kContextSlotCount) return nullptr;
  return &GetTables().defaults[id];
}

t_context_id::e_type Name2ContextID(const char* name) {
  // Looking up null would construct a std::string from it, so it is answered here. The result is
  // the same none that an unknown name gives.
  if (name == nullptr) return t_context_id::none;
  const auto& map = GetTables().by_name;
  auto it = map.find(name);
  return it == map.end() ? t_context_id::none : it->second;
}

}  // namespace vexa::keyflow
