#include "vexa/engine/base_engine.h"

#include "vexa/utility/identity.h"

namespace is::engine {

CBaseEngine::CBaseEngine(const std::string& uid) : m_str_full_uid(uid) {
  const size_t hash = uid.find('#');
  m_str_uid = uid.substr(0, hash);
  if (hash != std::string::npos) m_str_comment = uid.substr(hash + 1);
  if (vexa::helper::uid2sid(uid, m_str_sid) != 0) m_str_sid.clear();
}

// Out of line so that the type information lives in this library only.
CBaseEngine::~CBaseEngine() = default;

}  // namespace is::engine
