/*
 * Turns the windows' calls into key-flow and engine calls on one input session. A typical call
 * takes a Locked view, fetches the key flow or the engine from it, answers a neutral value when
 * that is null, and maps the callee's code to what the windows expect. The view must live until
 * the last use of the fetched pointer, since its end releases the lock. The lock is a plain
 * std::mutex, so context_text and the session's own locking operations must not be called while a
 * view is held. The last-result calls go straight to the session, which guards them with a
 * separate lock.
 */
#include "engine_ui_callback.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/modal.h"
#include "vexa/utility/strings.h"

namespace {

using vexa::keyflow::IKeyFlow;
using vexa::panel::InputSession;
using ctx = vexa::keyflow::t_context_id;
using CandType = is::engine::t_candidate_type;

// Id of the voice handler in the engine's event table; other users take 0.
constexpr int kVoiceHandlerId = 0x53415552;
IKeyFlow::t_key_action::e_type Action(bool down) {
  return down ? IKeyFlow::t_key_action::down : IKeyFlow::t_key_action::up;
}

}  // namespace

CEngineUICallbackImpl::CEngineUICallbackImpl(const char* engine_ini, const char* keyflow_ini,
                                             const char* identity) {
  VEXA_TRACE(
      "CEngineUICallbackImpl::CEngineUICallbackImpl, this: [%p], engine's ini: [%s], keyflow's "
      "ini: [%s], uid: [%s] ",
      static_cast<void*>(this), engine_ini ? engine_ini : "", keyflow_ini ? keyflow_ini : "",
      identity ? identity : "");
  // InputSession turns null texts into empty ones itself, so the pointers pass on as they came.
  // The trace above needs its own checks because %s must not get a null pointer.
  own_session_ = std::make_unique<InputSession>(engine_ini, keyflow_ini, identity);
  session_ = own_session_.get();
}

// own_session_ stays null here, so destroying the callback leaves the lent session alone.
CEngineUICallbackImpl::CEngineUICallbackImpl(InputSession& session) : session_(&session) {
  VEXA_TRACE("CEngineUICallbackImpl::CEngineUICallbackImpl, this: [%p], session: [%p] ",
             static_cast<void*>(this), static_cast<void*>(&session));
}

CEngineUICallbackImpl::~CEngineUICallbackImpl() {
  VEXA_TRACE("CEngineUICallbackImpl::~CEngineUICallbackImpl, this: [%p] ",
             static_cast<void*>(this));
}

bool CEngineUICallbackImpl::set_mode(std::string mode, std::string language, eModeFrom from) {
  VEXA_TRACE("CEngineUICallbackImpl::set_mode, this: [%p], mode: [%s], language: [%s] ",
             static_cast<void*>(this), mode.c_str(), language.c_str());
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf == nullptr) return false;
  // The plain English keyboard goes to the key flow as the pair invalid/invalid, and
  // get_current_mode maps it back. So kb_en_26key with direct calls SetMode with invalid twice,
  // while kb_en_26key with another language passes unchanged. The two mappings must be changed
  // together.
  if (mode == "kb_en_26key" && language == "direct") mode = language = "invalid";
  return kf->SetMode(mode, language, static_cast<IKeyFlow::t_mode_from::e_type>(from)) == 0;
}

bool CEngineUICallbackImpl::put_char(int vkey, bool down, int source) {
  // Locked before the trace, because the trace prints the key flow and engine pointers, which are
  // read under the lock.
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  VEXA_TRACE(
      "CEngineUICallbackImpl::put_char, this: [%p], char: [%d], type: [%s], m_pKeyflow: [%p], "
      "m_pEngine: [%p] ",
      static_cast<void*>(this), vkey, down ? "down" : "up", static_cast<void*>(kf),
      static_cast<void*>(locked.engine()));
  if (kf == nullptr) return false;
  // Only an answer of 1 counts as handled; other codes give false.
  return kf->OnKeyAction(vkey, Action(down), static_cast<IKeyFlow::t_key_from::e_type>(source)) ==
         1;
}

bool CEngineUICallbackImpl::put_coordinates(int x, int y) {
  VEXA_TRACE("CEngineUICallbackImpl::put_coordinates, this: [%p], x: [%d], y:[%d] ",
             static_cast<void*>(this), x, y);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  // Here a nonzero answer of whatever value counts as success, unlike in put_char, which accepts
  // only 1.
  return kf != nullptr && kf->OnTouch(x, y) != 0;
}

int CEngineUICallbackImpl::set_char_status(eStatusKeyCode key, bool down) {
  VEXA_TRACE("CEngineUICallbackImpl::set_char_status, this: [%p], key: [%d], down:[%d] ",
             static_cast<void*>(this), static_cast<int>(key), down);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf == nullptr) return 0;
  // The key flow's code goes back unchanged; 0 also stands for a session without a key flow.
  return kf->SetKeyStatus(static_cast<int>(key), Action(down), true);
}

bool CEngineUICallbackImpl::select_cand(int index) {
  VEXA_TRACE("CEngineUICallbackImpl::select_cand, this: [%p], index:[%d] ",
             static_cast<void*>(this), index);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  // The key flow answers 1 for a chosen result candidate (0 for a pinyin).
  return kf != nullptr && kf->SelectCandidate(CandType::result, index) == 1;
}

bool CEngineUICallbackImpl::select_py(int index) {
  VEXA_TRACE("CEngineUICallbackImpl::select_py, this: [%p], index:[%d] ", static_cast<void*>(this),
             index);
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  // Success is 0 here but 1 in select_cand, because SelectCandidate answers by the kind of
  // candidate chosen. The two comparisons must not be unified.
  return kf != nullptr && kf->SelectCandidate(CandType::pinyin, index) == 0;
}

bool CEngineUICallbackImpl::page_up() {
  VEXA_TRACE("CEngineUICallbackImpl::page_up, this: [%p] ", static_cast<void*>(this));
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  return kf != nullptr && kf->PageUp() == 0;
}

bool CEngineUICallbackImpl::page_down() {
  VEXA_TRACE("CEngineUICallbackImpl::page_down, this: [%p] ", static_cast<void*>(this));
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  return kf != nullptr && kf->PageDown() == 0;
}

void CEngineUICallbackImpl::clear() {
  VEXA_TRACE("CEngineUICallbackImpl::clear, this: [%p] ", static_cast<void*>(this));
  // reset takes the session lock itself, so no view may be held here.
  session_->reset();
}

int CEngineUICallbackImpl::get_results(tagResult& out) {
  VEXA_TRACE("CEngineUICallbackImpl::get_result, this: [%p] ", static_cast<void*>(this));
  // The temporary view lives to the end of the full expression, so the lock covers the whole of
  // fill_result. On an answer of 0, out keeps its former content.
  return session_->lock().fill_result(out) ? 1 : 0;
}

void CEngineUICallbackImpl::get_supported_modals(
    std::map<std::string, std::vector<ModalItem>>& languages,
    std::map<std::string, ModalPage>& pages, std::vector<std::string>* modes) {
  VEXA_TRACE("CEngineUICallbackImpl::get_supported_modals, this: [%p] ", static_cast<void*>(this));
  // Cleared before the key flow is looked up, so that without one the caller gets empty lists
  // instead of stale ones.
  languages.clear();
  pages.clear();
  if (modes != nullptr) modes->clear();
  std::vector<std::string> texts;
  {
    // The texts are copied out under the lock, which ends with this block; the parsing below then
    // runs without holding up other threads.
    auto locked = session_->lock();
    IKeyFlow* kf = locked.keyflow();
    if (kf == nullptr) return;
    kf->GetContextStringsValue(ctx::supported_modals, texts);
  }
  for (const std::string& text : texts) {
    vexa::helper::TagInputModal modal;
    (void)vexa::helper::string2modal(text.c_str(), modal);
    // Keeps each mode once, in order of first appearance. Texts with the modes a, b, a give modes
    // {a, b}, two entries in languages for a, and one page for a.
    if (modes != nullptr && std::find(modes->begin(), modes->end(), modal.mode) == modes->end()) {
      modes->push_back(modal.mode);
    }
    languages[modal.mode].push_back(ModalItem{
        modal.language_comment.empty() ? modal.language : modal.language_comment, modal.language});
    // Assignment, not insertion: when several texts share a mode, the page of the last one stays.
    pages[modal.mode] = ModalPage{modal.mode_comment, modal.page, modal.icon};
  }
}

void CEngineUICallbackImpl::get_current_mode(std::string& mode, std::string& language) {
  VEXA_TRACE("CEngineUICallbackImpl::get_current_mode, this: [%p] ", static_cast<void*>(this));
  mode = context_text(ctx::current_mode);
  language = context_text(ctx::current_language);
  // The reverse of the mapping in set_mode: no mode, or invalid, is shown to the windows as the
  // plain English keyboard. The language is replaced too, whatever the context held.
  if (mode.empty() || mode == "invalid") {
    mode = "kb_en_26key";
    language = "direct";
  }
}

std::string CEngineUICallbackImpl::get_current_page(bool& english_alphabet) {
  english_alphabet = false;
  std::string page = context_text(ctx::current_modal_page);
  // The flag is set only by this fallback. A page name that comes from the context leaves it
  // false, even if the name is 26keyEnglish.
  if (page.empty() || page == "invalid") {
    page = "26keyEnglish";
    english_alphabet = true;
  }
  VEXA_TRACE("CEngineUICallbackImpl::get_current_page, this: [%p], is_english_alpha: [%d] ",
             static_cast<void*>(this), english_alphabet);
  return page;
}

void CEngineUICallbackImpl::install_voice_callback(VoiceCallbackFn fn) {
  VEXA_TRACE("CEngineUICallbackImpl::install_voice_callback, this: [%p], voice_callback_fuc: [%d] ",
             static_cast<void*>(this), fn != nullptr);
  auto locked = session_->lock();
  // Needs the engine only, so it works without a key flow. A null fn goes on to the engine as it
  // is.
  if (auto* engine = locked.engine()) (void)engine->install(kVoiceHandlerId, fn, nullptr);
}

bool CEngineUICallbackImpl::push_voice_data(const unsigned char* data, int length, bool last) {
  VEXA_TRACE(
      "CEngineUICallbackImpl::push_voice_data, this: [%p], data: [%p], length: [%d], last: [%d] ",
      static_cast<void*>(this), static_cast<const void*>(data), length, last);
  auto locked = session_->lock();
  auto* engine = locked.engine();
  return engine != nullptr && engine->push_voice_data(data, length, last) > 0;
}

std::string CEngineUICallbackImpl::get_modelanguage(const std::string& mode) {
  VEXA_TRACE("CEngineUICallbackImpl::get_modelanguage, this: [%p], mode: [%s] ",
             static_cast<void*>(this), mode.c_str());
  return "";
}

// Each context_text call takes and releases the session lock, so this method must not hold a view
// itself.
void CEngineUICallbackImpl::get_config_path(std::string& program, std::string& parameters) {
  program = context_text(ctx::initialize_configurer_executer);
  parameters = context_text(ctx::initialize_configurer_params);
}

int CEngineUICallbackImpl::push_last_result(tagResult& result) {
  return session_->push_last_result(result);
}

bool CEngineUICallbackImpl::pop_last_result(tagResult& out) {
  return session_->pop_last_result(out);
}

// The returned string is built before the view is destroyed, so the context's text is copied while
// the lock is still held.
std::string CEngineUICallbackImpl::context_text(ctx::e_type id) {
  auto locked = session_->lock();
  IKeyFlow* kf = locked.keyflow();
  return kf != nullptr ? kf->GetContextStringValue(id) : "";
}
