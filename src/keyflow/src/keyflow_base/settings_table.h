// The [KEYFLOW_SETTING] keys of keyflow.ini: what Reload reads, in reading order, and
// the key under which the change handler writes each setting back. The format is
// described in docs/formats/keyflow-ini.md.
#pragma once

#include <cstddef>
#include <string>

#include "vexa/keyflow/context.h"

namespace vexa::keyflow {

struct SettingRow {
  const char* key;
  t_context_id::e_type id;
  const char* default_text;
  // The live state that starts from the setting (read from the same key without the
  // environment layer), or none.
  t_context_id::e_type second;
};

inline constexpr const char* kSettingSection = "KEYFLOW_SETTING";

// The single-valued rows in reading order (99 rows).
const SettingRow* SingleSettingRows(size_t& count);
// The one list row, read after the derived start values.
const SettingRow& ListSettingRow();
// The key a setting is written back under; null for an id that is not written back.
const char* WriteBackKey(t_context_id::e_type id);

// A path named by the system keyflow.ini: a relative one is taken under the
// application folder, an absolute one as it stands.
std::string ResolveSystemPath(const std::string& value);

}  // namespace vexa::keyflow
