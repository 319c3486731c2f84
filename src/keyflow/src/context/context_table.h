// Process-wide tables built from context_table.def when the library loads.
#pragma once

#include <map>
#include <string>

#include "vexa/keyflow/context.h"

namespace vexa::keyflow {

// kContextSlotCount records indexed by id; record k has id k.
const t_context_entry* g_default_context();
const std::map<std::string, t_context_id::e_type>& g_string_context_id_map();
const std::map<t_context_id::e_type, std::string>& g_context_id_string_map();

}  // namespace vexa::keyflow
