// The process-wide stage registry and key-flow creation by stage names.
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "keyflow_base/builtin_stages.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/keyflow/stages.h"
#include "vexa/keyflow/vkeys.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

using Entry = IKeyFlow::t_key_flow_entry;

// Stage records live for the life of the process; key flows only point to them.
struct Registry {
  // Owns the records. Each sits behind a unique_ptr, so its address stays the same as the map
  // grows and can be held by key flows and used as the key of built_in.
  std::map<std::string, std::unique_ptr<Entry>> stages;
  std::vector<std::string> names;                 // registration order, each name once
  std::map<const Entry*, StageHandler> built_in;  // the built-in stages' handlers
};

Registry& GetRegistry() {
  // Built on first use, so a stage can be registered during static initialisation, whatever the
  // order of the source files.
  static Registry* registry = new Registry();  // never freed: records outlive key flows
  return *registry;
}

uint32_t FoldModifiers(const std::set<int>& modifiers) {
  uint32_t mask = 0;
  // The masks are ORed together, so the order of the keys is irrelevant and an empty set gives 0.
  for (int key : modifiers) mask |= vk::ModifierMask(key);
  return mask;
}

}  // namespace

int RegisterBuiltInStage(const std::string& name, const std::set<int>& keys,
                         IKeyFlow::t_key_action::e_type action,
                         IKeyFlow::t_keyflow_state::e_type state, const std::set<int>& modifiers,
                         const std::vector<t_context_entry>& conditions, BuiltInHandler handler) {
  Registry& registry = GetRegistry();
  // Has to be read before RegisterStage, because afterwards the name exists in either case. For a
  // repeated name the first record stays, and the new handler must not be attached to it.
  const bool known = registry.stages.count(name) != 0;
  IKeyFlow::RegisterStage(name, keys, action, state, modifiers, conditions, handler.record);
  if (!known) registry.built_in.emplace(registry.stages.at(name).get(), handler.run);
  return 0;
}

// Looks up by record address, not by name. Null means the stage was registered through
// RegisterStage alone, so its handler is the one in the record.
StageHandler BuiltInHandlerOf(const IKeyFlow::t_key_flow_entry* entry) {
  const Registry& registry = GetRegistry();
  const auto found = registry.built_in.find(entry);
  return found == registry.built_in.end() ? nullptr : found->second;
}

// Copies the arguments into a new record and files it under its name. The return value is 0 for a
// duplicate too, so callers can't detect one from it.
int IKeyFlow::RegisterStage(const std::string& name, const std::set<int>& keys,
                            const t_key_action::e_type& action,
                            const t_keyflow_state::e_type& state, const std::set<int>& modifiers,
                            const std::vector<t_context_entry>& conditions,
                            t_stage_handler handler) {
  Registry& registry = GetRegistry();
  VEXA_TRACE("address of stage map: [%p] ", static_cast<void*>(&registry.stages));
  auto entry = std::make_unique<Entry>();
  entry->name = name;
  entry->keys = keys;
  entry->key_action = action;
  entry->flow_state = state;
  entry->handler = handler;
  entry->modifier_mask = FoldModifiers(modifiers);
  entry->conditions = conditions;
  entry->no_conditions = conditions.empty();
  // Taken before the move below, which empties entry; the trace still needs the address.
  Entry* raw = entry.get();
  // When the name is taken, emplace inserts nothing and the new record is freed. Returning here
  // also keeps the name from entering names a second time.
  if (!registry.stages.emplace(name, std::move(entry)).second) {
    VEXA_ERROR("stage registered twice, the first registration stays, name: [%s] ", name.c_str());
    return 0;
  }
  VEXA_TRACE(
      "insert an entry to map, name: [%s], entry: [%p], size of stage map: [%d], "
      "address: [%p] ",
      name.c_str(), static_cast<void*>(raw), static_cast<int>(registry.stages.size()),
      static_cast<void*>(&registry.stages));
  registry.names.push_back(name);
  VEXA_TRACE("push back on name: [%s] to vector, size of stage names: [%d], address: [%p] ",
             name.c_str(), static_cast<int>(registry.names.size()),
             static_cast<void*>(&registry.names));
  return 0;
}

int IKeyFlow::AcquireAllStageNames(std::vector<std::string>& names) {
  _Touch_STAGES_CPP_();
  const Registry& registry = GetRegistry();
  // Appends in registration order; whatever the caller's vector already holds stays in front.
  names.insert(names.end(), registry.names.begin(), registry.names.end());
  return 0;
}

// Installs the named stages in the order given and hands ownership of the new flow to the caller.
IKeyFlow* IKeyFlow::CreateKeyflowByNames(std::vector<std::string>& names,
                                         is::engine::IEngine* engine) {
  Registry& registry = GetRegistry();
  // Look every name up first so that an unknown one leaves nothing half built.
  std::vector<Entry*> entries;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    Entry* entry = registry.stages.at(name).get();  // std::out_of_range for an unknown name
    if (!seen.insert(name).second) {
      VEXA_ERROR("stage name given twice, installed once, name: [%s] ", name.c_str());
      continue;
    }
    entries.push_back(entry);
  }
  // Both sizes are the number of registered stages, not of requested ones: with 40 registered and
  // 3 named, the flow is built with 40 and 40.
  const size_t n = registry.stages.size();
  auto flow = std::make_unique<CBaseKeyFlow>(engine, n, n);
  for (Entry* entry : entries) flow->InstallBack(entry);
  // Until this point the unique_ptr frees the flow if an InstallBack call throws.
  return flow.release();
}

}  // namespace vexa::keyflow
