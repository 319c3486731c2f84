/*
 * Splits an identity into its parts once, at construction, and carries out three panel operations
 * as batches of one, which finish sends through the derived panel's own engine-stat call.
 */
#include "vexa/panel/base_panel.h"

#include "vexa/utility/identity.h"

namespace vexa::panel {

CBasePanel::CBasePanel(const std::string& identity)
    : m_str_full_uid(vexa::helper::strip_identity_signature(identity)) {
  // For "u#k=v" the uid is "u" and the comment "k=v"; without a "#", npos makes substr take the
  // whole text as uid.
  const size_t hash = m_str_full_uid.find('#');
  m_str_uid = m_str_full_uid.substr(0, hash);
  if (hash != std::string::npos) m_str_comment = m_str_full_uid.substr(hash + 1);
  if (vexa::helper::uid2sid(identity, m_str_sid) != 0) m_str_sid.clear();
}

// Out of line so that the type information lives in this library only.
CBasePanel::~CBasePanel() = default;

int CBasePanel::highlight_custom_key(const std::string& name, const std::string& key, bool on) {
  tagBatchContext ctx;
  // The results here go unchecked because a refused operation marks ctx broken, and finish then
  // sends nothing.
  rewrite_engine_stat_batch_start(ctx, 1);
  highlight_custom_key_batch(ctx, name, key, on);
  return rewrite_engine_stat_batch_finish(ctx, true);
}

int CBasePanel::check_window_shown(const std::string& name) {
  tagBatchContext ctx;
  // Starts as a failure, so an answer never filled in does not read as shown.
  int result = -1;
  acquire_engine_stat_batch_start(ctx, 1);
  check_window_shown_batch(ctx, name, result);
  const int ret = acquire_engine_stat_batch_finish(ctx);
  return ret != 0 ? ret : result;
}

int CBasePanel::acquire_window_page(const std::string& name, std::string& page) {
  tagBatchContext ctx;
  int result = -1;
  // Must outlive finish, which fills it; the caller's page stays untouched on failure.
  std::string answer;
  acquire_engine_stat_batch_start(ctx, 1);
  acquire_window_page_batch(ctx, name, answer, result);
  const int ret = acquire_engine_stat_batch_finish(ctx);
  if (ret != 0) return ret;
  if (result == 0) page = std::move(answer);
  return result;
}

}  // namespace vexa::panel
