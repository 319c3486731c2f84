// Typed context accessors: thin forwards to the store; writers with notify run the
// context change handler afterwards.
#include "keyflow_base/keyflow_p.h"

namespace vexa::keyflow {

// A failed read gives the empty text rather than null, so callers can test the first character or
// compare at once. The pointer is the one the store hands out, not a copy made here; code that
// writes the context while still using the text takes a std::string first.
const char* CBaseKeyFlow::GetContextStringValue(t_context_id::e_type id) {
  const char* value = "";
  return d_->context_.acquire_string_value(id, value) == 0 ? value : "";
}

int CBaseKeyFlow::GetContextInt32Value(t_context_id::e_type id) {
  int value = 0;
  return d_->context_.acquire_int32_value(id, value) == 0 ? value : 0;
}

// The store works on int64_t while the result is a long, so a value is narrowed where long has 32
// bits.
long CBaseKeyFlow::GetContextInt64Value(t_context_id::e_type id) {
  int64_t value = 0;
  return d_->context_.acquire_int64_value(id, value) == 0 ? value : 0;
}

bool CBaseKeyFlow::GetContextBooleanValue(t_context_id::e_type id) {
  bool value = false;
  return d_->context_.acquire_boolean_value(id, value) == 0 ? value : false;
}

t_context_id::e_type CBaseKeyFlow::GetContextIDValue(t_context_id::e_type id) {
  t_context_id::e_type value = t_context_id::none;
  return d_->context_.acquire_context_id_value(id, value) == 0 ? value : t_context_id::none;
}

// The list getters pass on the store's return code instead of folding a failure into a default, as
// the scalar getters above do.
int CBaseKeyFlow::GetContextInt32sValue(t_context_id::e_type id, std::vector<int>& out) {
  return d_->context_.acquire_int32s_value(id, out);
}

int CBaseKeyFlow::GetContextStringsValue(t_context_id::e_type id, std::vector<std::string>& out) {
  return d_->context_.acquire_strings_value(id, out);
}

int CBaseKeyFlow::GetContextIDType(t_context_id::e_type id) { return d_->context_.type(id); }

// The value is stored before the handler runs, because the handler gets only the id and reads the
// value back. With notify false nothing follows the write: no write-back, no result mark, no
// dependent values.
#define VEXA_CONTEXT_SETTER(fn, value_type, store_fn)                             \
  void CBaseKeyFlow::fn(t_context_id::e_type id, value_type value, bool notify) { \
    d_->context_.store_fn(id, value);                                             \
    if (notify) context_setting_handler(id);                                      \
  }

VEXA_CONTEXT_SETTER(SetContextStringValue, const char*, rewrite_string_value)
VEXA_CONTEXT_SETTER(SetContextInt32Value, const int&, rewrite_int32_value)
VEXA_CONTEXT_SETTER(SetContextInt64Value, const long&, rewrite_int64_value)
VEXA_CONTEXT_SETTER(SetContextBooleanValue, const bool&, rewrite_boolean_value)
VEXA_CONTEXT_SETTER(SetContextIDValue, const t_context_id::e_type&, rewrite_context_id_value)
VEXA_CONTEXT_SETTER(SetContextInt32sValue, const std::vector<int>&, rewrite_int32s_value)
VEXA_CONTEXT_SETTER(SetContextStringsValue, const std::vector<std::string>&, rewrite_strings_value)
VEXA_CONTEXT_SETTER(PushBackContextInt32sValue, const int&, push_back_int32s_value)
VEXA_CONTEXT_SETTER(PushBackContextStringsValue, const char*, push_back_strings_value)
#undef VEXA_CONTEXT_SETTER

bool CBaseKeyFlow::HasContextValue(t_context_id::e_type id) { return !d_->context_.empty(id); }

// No handler runs here, so values derived from this one stay until something writes them.
void CBaseKeyFlow::DeleteContextValue(t_context_id::e_type id) { d_->context_.remove(id); }

}  // namespace vexa::keyflow
