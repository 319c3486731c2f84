/*
 * Reports from the windows become panel calls: the common path swaps a null string for an empty
 * one, traces the event and passes it to raise_text, which sends it through the panel's call.
 * Commit and Close first consult switches held by the panel, so either may finish without raising
 * an event. ShowWindow and SizeChanged share the map of last sizes: SizeChanged drops a repeat it
 * finds there, and showing a window erases its entry so that its next size goes out again.
 */
#include "inner_panel_ime_notify.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "inner_panel.h"
#include "input_session.h"
#include "vexa/trace/trace.h"

namespace vexa::panel {
namespace {

// Null becomes "", so strlen and the %s of the traces get a valid string. Other pointers come back
// as they are, not copied.
const char* Text(const char* s) { return s != nullptr ? s : ""; }
const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The panel is held by plain pointer and not deleted here, so it must outlive this object.
CInnerPanelImeNotify::CInnerPanelImeNotify(CInnerPanel* panel) : m_pPanel(panel) {}
CInnerPanelImeNotify::~CInnerPanelImeNotify() = default;

// The length passed on counts the terminating zero: "ab" goes out with 3, and null or empty text
// with 1.
int CInnerPanelImeNotify::raise_text(int code, const char* text) {
  text = Text(text);
  return m_pPanel->call(code, text, std::strlen(text) + 1);
}

int CInnerPanelImeNotify::Commit(const char* text) {
  text = Text(text);
  VEXA_TRACE("event call: Commit, text: [%s], length: [%d], panel: [%p] ", text,
             static_cast<int>(std::strlen(text) + 1), static_cast<void*>(m_pPanel));
  vexa_committer* committer = m_pPanel->committer();
  // The switch alone is not enough: without a committer the text falls through to the event path
  // below.
  const bool directly = m_pPanel->commits_directly();
  if (directly && committer != nullptr) {
    // The committer delivers the text itself; an event as well would have
    // the front-end commit it a second time.
    VEXA_TRACE("will commit directly by committer ");
    committer->commit(text);
    return 0;
  }
  VEXA_TRACE("will not commit directly, m_b_commit_directly: [%s], p_vexa_committer: [%p] ",
             Bool(directly), static_cast<void*>(committer));
  // With the event switched off as well, the text goes nowhere, yet the caller still gets 0.
  if (!m_pPanel->sends_commit_event()) {
    VEXA_TRACE("will not send commit event, m_b_send_commit_event: [%s] ", "false");
    return 0;
  }
  VEXA_TRACE("will send commit event ");
  return raise_text(IPanel::Commit, text);
}

int CInnerPanelImeNotify::Close() {
  VEXA_TRACE("event call: Close, panel: [%p] ", static_cast<void*>(m_pPanel));
  // The forced-show context is dropped before the windows are hidden and the event goes out, so
  // handlers of either no longer find it set. Without a session there is no context to delete.
  if (InputSession* session = m_pPanel->session()) {
    VEXA_TRACE("will delete context.panel.virtualkeyboard.show.force from keyflow ");
    session->delete_context(vexa::keyflow::t_context_id::panel_virtualkeyboard_show_force);
    VEXA_TRACE("delete context.panel.virtualkeyboard.show.force from keyflow finished ");
  }
  // Hiding the windows here and sending the close event are independent switches: both, one or
  // neither may happen.
  if (m_pPanel->closes_directly()) {
    VEXA_TRACE("will close directly ");
    for (const char* name : {"softkeyboard", "t9keyboard", "windownumber"}) {
      (void)m_pPanel->hide(name);
    }
  } else {
    VEXA_TRACE("will not close directly, m_b_close_directly: [%s] ", "false");
  }
  if (!m_pPanel->sends_close_event()) {
    VEXA_TRACE("will not send close event, m_b_send_close_event: [%s] ", "false");
    return 0;
  }
  VEXA_TRACE("will send close event ");
  // Close carries no text, so it bypasses raise_text, which would send a length of 1 for the empty
  // string.
  return m_pPanel->call(IPanel::Close, "", 0);
}

int CInnerPanelImeNotify::CreateRealWindow(const char* name) {
  VEXA_TRACE("event call: CreateRealWindow, window name: [%s], panel: [%p] ", Text(name),
             static_cast<void*>(m_pPanel));
  return raise_text(IPanel::CreateRealWindow, name);
}

int CInnerPanelImeNotify::UpdateUi(const char* name) {
  VEXA_TRACE("event call: UpdateUi, window name: [%s], panel: [%p] ", Text(name),
             static_cast<void*>(m_pPanel));
  return raise_text(IPanel::UpdateUi, name);
}

int CInnerPanelImeNotify::ShowWindow(const char* name, bool show) {
  name = Text(name);
  if (show) {
    bool keep = false;
    (void)m_pPanel->acquire_engine_stat_bool("config_keep_show_softkeyboard", keep, false);
    // The extra states are read only for the soft keyboard, and only when the keep setting is on.
    if (keep && std::strcmp(name, "softkeyboard") == 0) {
      std::string mode, type;
      bool force = false;
      (void)m_pPanel->acquire_engine_stat("current_mode", mode);
      (void)m_pPanel->acquire_engine_stat("current_mode_type", type);
      (void)m_pPanel->acquire_engine_stat_bool("panel_virtualkeyboard_show_force", force, false);
      // Force is required in each case; beyond that, type "hw" or "asr" is enough in whatever
      // mode, and mode "kb_direct" with whatever type.
      if (force && (type == "hw" || type == "asr" || mode == "kb_direct")) {
        (void)m_pPanel->show("softkeyboard");
      }
    }
    // This comes before the event is raised, so a size reported in answer to it is not taken for a
    // repeat. Hiding leaves the entry alone.
    forget_size(name);
    // The first window shown binds the identity's hotkeys; later ones change nothing.
    if (InputSession* session = m_pPanel->session()) session->start_hotkey_binding();
  }
  VEXA_TRACE("event call: ShowWindow, window name: [%s], panel: [%p], show: [%s] ", name,
             static_cast<void*>(m_pPanel), Bool(show));
  return raise_text(show ? IPanel::ShowWindow : IPanel::HideWindow, name);
}

int CInnerPanelImeNotify::SizeChanged(const char* name, int width, int height) {
  name = Text(name);
  {
    // The lock ends with this block, before the panel is called: a handler that reports a size or
    // forgets one would otherwise block on the same non-recursive mutex.
    std::lock_guard lock(m_mutexSizes);
    auto found = m_mapSizes.find(name);
    // A repeat is answered with 0 and no event: 800 by 300 reported twice is sent once, while 800
    // by 301 afterwards is sent again.
    if (found != m_mapSizes.end() && found->second.width == width &&
        found->second.height == height) {
      return 0;
    }
    m_mapSizes[name] = t_window_size{width, height};
  }
  // The record has a fixed layout: a zero-padded name field, then width and height as two 32-bit
  // integers in native byte order. snprintf cuts a long name so that its terminating zero still
  // fits the field.
  char record[IPanel::kSizeChangedRecordBytes] = {};
  std::snprintf(record, IPanel::kSizeChangedNameBytes, "%s", name);
  const int32_t size[2] = {width, height};
  std::memcpy(record + IPanel::kSizeChangedNameBytes, size, sizeof size);
  VEXA_TRACE("event call: SizeChanged, window name: [%s], panel: [%p], width: [%d], height: [%d] ",
             name, static_cast<void*>(m_pPanel), width, height);
  return m_pPanel->call(IPanel::SizeChanged, record, sizeof record);
}

void CInnerPanelImeNotify::forget_sizes() {
  std::lock_guard lock(m_mutexSizes);
  m_mapSizes.clear();
}

void CInnerPanelImeNotify::forget_size(const std::string& name) {
  std::lock_guard lock(m_mutexSizes);
  m_mapSizes.erase(name);
}

int CInnerPanelImeNotify::BeginDragWindow(const char* name) {
  VEXA_TRACE("event call: BeginDragWindow, window name: [%s], panel: [%p] ", Text(name),
             static_cast<void*>(m_pPanel));
  return raise_text(IPanel::BeginDragWindow, name);
}

int CInnerPanelImeNotify::EndDragWindow(const char* name) {
  VEXA_TRACE("event call: EndDragWindow, window name: [%s], panel: [%p] ", Text(name),
             static_cast<void*>(m_pPanel));
  return raise_text(IPanel::EndDragWindow, name);
}

int CInnerPanelImeNotify::DragingWindow(const char* name) {
  VEXA_TRACE("event call: DragingWindow, window name: [%s], panel: [%p] ", Text(name),
             static_cast<void*>(m_pPanel));
  return raise_text(IPanel::DragingWindow, name);
}

int CInnerPanelImeNotify::Preedit(const char* text) {
  VEXA_TRACE("event call: Preedit, text: [%s], panel: [%p] ", Text(text),
             static_cast<void*>(m_pPanel));
  return raise_text(IPanel::Preedit, text);
}

int CInnerPanelImeNotify::CustomKeyClick(const char* control) {
  control = Text(control);
  std::string preload;
  (void)m_pPanel->acquire_engine_stat("config_preload", preload);
  VEXA_TRACE("context.config.preload: [%s] ", preload.c_str());
  if (preload == "auto") {
    bool loaded = false;
    (void)m_pPanel->acquire_engine_stat_bool("state_preload", loaded, false);
    // The state is written only when it changes: a show click while already loaded, or a hide
    // click while not loaded, writes nothing.
    if (std::strcmp(control, "btn_morecand_show") == 0 && !loaded) {
      VEXA_TRACE("show soft keyboard, will set context.state.preload true ");
      (void)m_pPanel->rewrite_engine_stat_bool("state_preload", true, true);
    } else if (std::strcmp(control, "btn_morecand_hide") == 0 && loaded) {
      VEXA_TRACE("hide soft keyboard, will set context.state.preload false ");
      (void)m_pPanel->rewrite_engine_stat_bool("state_preload", false, true);
    }
  }
  // The click reaches the custom-key handler whatever the preload setting is, after the state has
  // been updated.
  m_pPanel->ckh_custom_key_click(control);
  return 0;
}

int CInnerPanelImeNotify::PageChanged(const char* previous, const char* page, const char* mode) {
  return m_pPanel->ckh_page_changed(previous, page, mode);
}

}  // namespace vexa::panel
