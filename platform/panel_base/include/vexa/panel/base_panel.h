// Virtual base of every panel (the in-process panel and every transport
// client), built from the full identity "uid#key=value|key=value".
//
// Thread safety: the identity fields are set by the constructor and never
// change, so they may be read from any thread.
#pragma once

#include <string>

#include "vexa/panel/base_export.h"
#include "vexa/panel/ipanel.h"

namespace vexa::panel {

class VEXA_PANEL_BASE_EXPORT CBasePanel : public virtual IPanel {
 public:
  // Keeps the identity without its "signature" pair: clients sign a copy for
  // every call, and services key their maps by the unsigned form. The sid is
  // uid2sid of the identity, equal for the signed and the unsigned form.
  explicit CBasePanel(const std::string& identity);
  ~CBasePanel() override;

  // The bodies below send the operation as a batch of one, so that a
  // transport client without a method of its own for them still reaches its
  // service's panel. 0 on success, the exchange's or the operation's failure.
  int highlight_custom_key(const std::string& name, const std::string& key, bool on) override;
  // 0 when shown, -1 when not.
  int check_window_shown(const std::string& name) override;
  // `page` is written only on success.
  int acquire_window_page(const std::string& name, std::string& page) override;

  const std::string& uid() const { return m_str_uid; }
  const std::string& sid() const { return m_str_sid; }
  const std::string& comment() const { return m_str_comment; }
  const std::string& full_uid() const { return m_str_full_uid; }

 protected:
  std::string m_str_uid;       // text before the first "#"
  std::string m_str_sid;       // empty when it could not be computed
  std::string m_str_comment;   // text after the first "#", without the signature
  std::string m_str_full_uid;  // uid, and "#" and comment when there is a comment
};

}  // namespace vexa::panel
