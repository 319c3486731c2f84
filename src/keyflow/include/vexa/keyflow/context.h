// The typed context store of one key flow, and the process-wide context-id table.
//
// Every id 1..192 has one fixed value type (and all but 6 and 110 a fixed name); the
// store refuses a read or write of another type. Results of reads, writes and appends:
//   0   done
//   -1  (reads only) the id holds no value; the output gets the neutral value
//   -99 refused: id outside 1..192 or type mismatch, output untouched
// The context assert switch (VEXA_KEYFLOW_CONTEXT_ASSERT_ENABLED, or the marker file
// $HOME/.config/vexa/vexa.keyflow.context.assert.enable) lets type mismatches and the
// slotted ids 0 and 193 through, for diagnosing callers.
//
// Thread safety: a store takes no lock; its key flow's caller serialises. The tables and
// the two name lookups are built at load time and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

// Value-type code held in every record.
using t_context_type = int32_t;
inline constexpr t_context_type kContextInt32 = 0;
inline constexpr t_context_type kContextInt32s = 1;
inline constexpr t_context_type kContextInt64 = 2;
inline constexpr t_context_type kContextString = 3;
inline constexpr t_context_type kContextStrings = 4;
inline constexpr t_context_type kContextBoolean = 5;
inline constexpr t_context_type kContextId = 6;

struct VEXA_KEYFLOW_EXPORT t_context_id {
  enum e_type : int32_t {
    none = 0,  // what the lookup of an unknown name gives
#define VEXA_CONTEXT(id, name, ...) name = id,
#define VEXA_CONTEXT_UNNAMED(id) unnamed_##id = id,
#include "vexa/keyflow/context_table.def"
#undef VEXA_CONTEXT
#undef VEXA_CONTEXT_UNNAMED
    end = 193,  // ends the default table
  };
};

inline constexpr int kContextFirstId = 1;
inline constexpr int kContextLastId = 192;
inline constexpr int kContextSlotCount = 194;  // ids 0..193

// One typed value: a slot of the store, or (in a stage's list) a condition.
// Only the field of `type` is meaningful; the others stay zero/false/empty.
struct VEXA_KEYFLOW_EXPORT t_context_entry {
  t_context_id::e_type id = t_context_id::none;
  t_context_type type = kContextId;
  bool has_value = false;
  bool is_not = false;  // conditions only: negate the test
  bool boolean_value = false;
  int32_t int32_value = 0;
  int64_t int64_value = 0;
  std::string string_value;
  std::vector<std::string> strings_value;
  std::vector<int32_t> int32s_value;
  t_context_id::e_type context_id_value = t_context_id::none;
};

// The id named exactly `name`, 0 when none (or when `name` is null).
VEXA_KEYFLOW_EXPORT t_context_id::e_type Name2ContextID(const char* name);
// The name of `id`; null for 6, 110 and ids outside 1..192 (those write an error line).
VEXA_KEYFLOW_EXPORT const char* ContextID2Name(t_context_id::e_type id);
// Each examines one source of the assert switch, once per process.
VEXA_KEYFLOW_EXPORT void _check_environ();
VEXA_KEYFLOW_EXPORT void _check_file();
// The built-in default record of `id` (0..193), or null.
VEXA_KEYFLOW_EXPORT const t_context_entry* DefaultContextEntry(int id);

class VEXA_KEYFLOW_EXPORT CKeyFlowContext {
 public:
  CKeyFlowContext();
  ~CKeyFlowContext();
  CKeyFlowContext(const CKeyFlowContext&) = delete;
  CKeyFlowContext& operator=(const CKeyFlowContext&) = delete;

  int type(t_context_id::e_type id);  // 999 for an id outside 1..192
  bool empty(t_context_id::e_type id);
  void remove(t_context_id::e_type id);

  int acquire_int32_value(t_context_id::e_type id, int& out);
  int acquire_int32s_value(t_context_id::e_type id, std::vector<int>& out);
  int acquire_int64_value(t_context_id::e_type id, int64_t& out);
  // `out` points into the slot: valid until the id is written or removed.
  int acquire_string_value(t_context_id::e_type id, const char*& out);
  int acquire_strings_value(t_context_id::e_type id, std::vector<std::string>& out);
  int acquire_boolean_value(t_context_id::e_type id, bool& out);
  int acquire_context_id_value(t_context_id::e_type id, t_context_id::e_type& out);

  int rewrite_int32_value(t_context_id::e_type id, const int& value);
  int rewrite_int32s_value(t_context_id::e_type id, const std::vector<int>& value);
  int rewrite_int64_value(t_context_id::e_type id, const int64_t& value);
  int rewrite_string_value(t_context_id::e_type id, const char* value);  // null writes ""
  int rewrite_strings_value(t_context_id::e_type id, const std::vector<std::string>& value);
  int rewrite_boolean_value(t_context_id::e_type id, const bool& value);
  int rewrite_context_id_value(t_context_id::e_type id, const t_context_id::e_type& value);

  int push_back_int32s_value(t_context_id::e_type id, const int& value);
  int push_back_strings_value(t_context_id::e_type id, const char* value);  // null appends ""

  // One diagnostic line about the id's value (only when debugging and logging are on).
  void debug_by_context_id(t_context_id::e_type id);

 private:
  // The slot for an access of type `wanted`, or null when refused.
  t_context_entry* Check(t_context_id::e_type id, t_context_type wanted);
  t_context_entry* ExtraSlot(t_context_id::e_type id);

  std::unique_ptr<t_context_entry[]> slots_;  // kContextSlotCount records, slot k for id k
};

}  // namespace vexa::keyflow
