#include "engine_ui_callback.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "trace.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"
#include "vexa/utility/modal.h"
#include "vexa/utility/strings.h"

namespace {

using vexa::keyflow::IKeyFlow;
using ctx = vexa::keyflow::t_context_id;
using CandType = is::engine::t_candidate_type;

// Id of the voice handler in the engine's event table; other users take 0.
constexpr int kVoiceHandlerId = 0x53415552;
// The identity is cut in a buffer of this size; a longer one is refused.
constexpr size_t kIdentityBuffer = 16384;

IKeyFlow::t_key_action::e_type Action(bool down) {
  return down ? IKeyFlow::t_key_action::down : IKeyFlow::t_key_action::up;
}

IKeyFlow* CreateKeyflow(is::engine::IEngine* engine) {
  std::vector<std::string> names;
  IKeyFlow::AcquireAllStageNames(names);
  try {
    return IKeyFlow::CreateKeyflowByNames(names, engine);
  } catch (const std::exception& e) {
    VEXA_ERROR("key flow creation failed: [%s] ", e.what());
    return nullptr;
  }
}

}  // namespace

CEngineUICallbackImpl::CEngineUICallbackImpl(const char* engine_ini, const char* keyflow_ini,
                                             const char* identity) {
  engine_ini = engine_ini ? engine_ini : "";
  keyflow_ini = keyflow_ini ? keyflow_ini : "";
  identity = identity ? identity : "";
  VEXA_TRACE(
      "CEngineUICallbackImpl::CEngineUICallbackImpl, this: [%p], engine's ini: [%s], keyflow's "
      "ini: [%s], uid: [%s] ",
      static_cast<void*>(this), engine_ini, keyflow_ini, identity);
  const char* type = "ini";
  m_pEngine = acquire_engine(&type, engine_ini, identity);
  if (m_pEngine == nullptr && type != nullptr && std::strcmp(type, "inner") == 0) {
    // The in-process engine serves one identity per process: a further
    // identity gets its engine from the engine service on the session bus
    // (started on demand).
    VEXA_ERROR("in-process engine taken, uid: [%s] will use the engine service ", identity);
    type = "gdbus";
    m_pEngine = acquire_engine(&type, engine_ini, identity);
  }
  if (m_pEngine != nullptr) m_engine_type = type;
  if (m_pEngine == nullptr) {
    VEXA_ERROR("CAN NOT ACQUIRE ENGINE, configure file: [%s], uid: [%s] ", engine_ini, identity);
  }
  // A key flow on no engine fails on its first reset, so there is none: the
  // callback then answers neutrally.
  m_pKeyflow = m_pEngine != nullptr ? CreateKeyflow(m_pEngine) : nullptr;
  if (m_pKeyflow == nullptr) {
    VEXA_ERROR("CAN NOT ACQUIRE KEYFLOW, configure file: [%s], uid: [%s] ", keyflow_ini, identity);
    return;
  }
  if (std::strlen(identity) >= kIdentityBuffer) {
    VEXA_ERROR("identity too long to load the key flow settings, length: [%zu] ",
               std::strlen(identity));
    return;
  }
  std::vector<char> buffer(identity, identity + std::strlen(identity) + 1);
  char* uid = nullptr;
  char* comment = nullptr;
  vexa::helper::split(buffer.data(), uid, comment, '#');
  (void)m_pKeyflow->Reload(keyflow_ini, uid, comment);
}

CEngineUICallbackImpl::~CEngineUICallbackImpl() {
  VEXA_TRACE("CEngineUICallbackImpl::~CEngineUICallbackImpl, this: [%p] ",
             static_cast<void*>(this));
  // The key flow is this callback's own (its creator owns it); the engine
  // goes back to its client library once the key flow that used it is gone,
  // so that another identity can have it (the in-process engine serves one
  // identity at a time).
  auto lock = lock_session();
  delete m_pKeyflow;
  m_pKeyflow = nullptr;
  if (m_pEngine != nullptr) destroy_engine(m_engine_type.c_str(), m_pEngine);
  m_pEngine = nullptr;
}

bool CEngineUICallbackImpl::set_mode(std::string mode, std::string language, eModeFrom from) {
  VEXA_TRACE("CEngineUICallbackImpl::set_mode, this: [%p], mode: [%s], language: [%s] ",
             static_cast<void*>(this), mode.c_str(), language.c_str());
  auto lock = lock_session();
  if (m_pKeyflow == nullptr) return false;
  if (mode == "kb_en_26key" && language == "direct") mode = language = "invalid";
  return m_pKeyflow->SetMode(mode, language, static_cast<IKeyFlow::t_mode_from::e_type>(from)) == 0;
}

bool CEngineUICallbackImpl::put_char(int vkey, bool down, int source) {
  VEXA_TRACE(
      "CEngineUICallbackImpl::put_char, this: [%p], char: [%d], type: [%s], m_pKeyflow: [%p], "
      "m_pEngine: [%p] ",
      static_cast<void*>(this), vkey, down ? "down" : "up", static_cast<void*>(m_pKeyflow),
      static_cast<void*>(m_pEngine));
  auto lock = lock_session();
  if (m_pKeyflow == nullptr) return false;
  return m_pKeyflow->OnKeyAction(vkey, Action(down),
                                 static_cast<IKeyFlow::t_key_from::e_type>(source)) == 1;
}

bool CEngineUICallbackImpl::put_coordinates(int x, int y) {
  VEXA_TRACE("CEngineUICallbackImpl::put_coordinates, this: [%p], x: [%d], y:[%d] ",
             static_cast<void*>(this), x, y);
  auto lock = lock_session();
  return m_pKeyflow != nullptr && m_pKeyflow->OnTouch(x, y) != 0;
}

int CEngineUICallbackImpl::set_char_status(eStatusKeyCode key, bool down) {
  VEXA_TRACE("CEngineUICallbackImpl::set_char_status, this: [%p], key: [%d], down:[%d] ",
             static_cast<void*>(this), static_cast<int>(key), down);
  auto lock = lock_session();
  if (m_pKeyflow == nullptr) return 0;
  return m_pKeyflow->SetKeyStatus(static_cast<int>(key), Action(down), true);
}

bool CEngineUICallbackImpl::select_cand(int index) {
  VEXA_TRACE("CEngineUICallbackImpl::select_cand, this: [%p], index:[%d] ",
             static_cast<void*>(this), index);
  auto lock = lock_session();
  // The key flow answers 1 for a chosen result candidate (0 for a pinyin).
  return m_pKeyflow != nullptr && m_pKeyflow->SelectCandidate(CandType::result, index) == 1;
}

bool CEngineUICallbackImpl::select_py(int index) {
  VEXA_TRACE("CEngineUICallbackImpl::select_py, this: [%p], index:[%d] ", static_cast<void*>(this),
             index);
  auto lock = lock_session();
  return m_pKeyflow != nullptr && m_pKeyflow->SelectCandidate(CandType::pinyin, index) == 0;
}

bool CEngineUICallbackImpl::page_up() {
  VEXA_TRACE("CEngineUICallbackImpl::page_up, this: [%p] ", static_cast<void*>(this));
  auto lock = lock_session();
  return m_pKeyflow != nullptr && m_pKeyflow->PageUp() == 0;
}

bool CEngineUICallbackImpl::page_down() {
  VEXA_TRACE("CEngineUICallbackImpl::page_down, this: [%p] ", static_cast<void*>(this));
  auto lock = lock_session();
  return m_pKeyflow != nullptr && m_pKeyflow->PageDown() == 0;
}

void CEngineUICallbackImpl::clear() {
  VEXA_TRACE("CEngineUICallbackImpl::clear, this: [%p] ", static_cast<void*>(this));
  auto lock = lock_session();
  if (m_pKeyflow != nullptr) (void)m_pKeyflow->Reset(false, false);
}

int CEngineUICallbackImpl::fill_result_locked(tagResult& out) {
  is::engine::tagResult result{};
  result.page_size = 0;
  if (m_pKeyflow->AcquireResult(result) != 0) return 0;
  out.composition = result.composition.c_str();  // up to the first zero byte
  out.commit = result.commit.c_str();
  out.hint = result.hint;
  out.has_prev_page = m_pKeyflow->GetContextBooleanValue(ctx::result_prevPageExists);
  out.has_next_page = m_pKeyflow->GetContextBooleanValue(ctx::result_nextPageExists);
  out.candidates = result.candidates[CandType::result];
  out.pinyins = result.candidates[CandType::pinyin];
  out.page_size = result.page_size;
  return 1;
}

int CEngineUICallbackImpl::get_results(tagResult& out) {
  VEXA_TRACE("CEngineUICallbackImpl::get_result, this: [%p] ", static_cast<void*>(this));
  auto lock = lock_session();
  if (m_pKeyflow == nullptr) return 0;
  return fill_result_locked(out);
}

void CEngineUICallbackImpl::get_supported_modals(
    std::map<std::string, std::vector<ModalItem>>& languages,
    std::map<std::string, ModalPage>& pages, std::vector<std::string>* modes) {
  VEXA_TRACE("CEngineUICallbackImpl::get_supported_modals, this: [%p] ", static_cast<void*>(this));
  languages.clear();
  pages.clear();
  if (modes != nullptr) modes->clear();
  std::vector<std::string> texts;
  {
    auto lock = lock_session();
    if (m_pKeyflow == nullptr) return;
    m_pKeyflow->GetContextStringsValue(ctx::supported_modals, texts);
  }
  for (const std::string& text : texts) {
    vexa::helper::TagInputModal modal;
    (void)vexa::helper::string2modal(text.c_str(), modal);
    if (modes != nullptr && std::find(modes->begin(), modes->end(), modal.mode) == modes->end()) {
      modes->push_back(modal.mode);
    }
    languages[modal.mode].push_back(ModalItem{
        modal.language_comment.empty() ? modal.language : modal.language_comment, modal.language});
    pages[modal.mode] = ModalPage{modal.mode_comment, modal.page, modal.icon};
  }
}

void CEngineUICallbackImpl::get_current_mode(std::string& mode, std::string& language) {
  VEXA_TRACE("CEngineUICallbackImpl::get_current_mode, this: [%p] ", static_cast<void*>(this));
  mode = context_text(ctx::current_mode);
  language = context_text(ctx::current_language);
  if (mode.empty() || mode == "invalid") {
    mode = "kb_en_26key";
    language = "direct";
  }
}

std::string CEngineUICallbackImpl::get_current_page(bool& english_alphabet) {
  english_alphabet = false;
  std::string page = context_text(ctx::current_modal_page);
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
  auto lock = lock_session();
  if (m_pEngine != nullptr) (void)m_pEngine->install(kVoiceHandlerId, fn, nullptr);
}

bool CEngineUICallbackImpl::push_voice_data(const unsigned char* data, int length, bool last) {
  VEXA_TRACE(
      "CEngineUICallbackImpl::push_voice_data, this: [%p], data: [%p], length: [%d], last: [%d] ",
      static_cast<void*>(this), static_cast<const void*>(data), length, last);
  auto lock = lock_session();
  return m_pEngine != nullptr && m_pEngine->push_voice_data(data, length, last) > 0;
}

std::string CEngineUICallbackImpl::get_modelanguage(const std::string& mode) {
  VEXA_TRACE("CEngineUICallbackImpl::get_modelanguage, this: [%p], mode: [%s] ",
             static_cast<void*>(this), mode.c_str());
  return "";
}

void CEngineUICallbackImpl::get_config_path(std::string& program, std::string& parameters) {
  program = context_text(ctx::initialize_configurer_executer);
  parameters = context_text(ctx::initialize_configurer_params);
}

int CEngineUICallbackImpl::push_last_result(tagResult& result) {
  std::lock_guard lock(m_mutexResults);
  m_lastResult = result;
  m_bHasLastResult = true;
  return 0;
}

bool CEngineUICallbackImpl::pop_last_result(tagResult& out) {
  if (!m_bHasLastResult) return false;
  std::lock_guard lock(m_mutexResults);
  if (!m_bHasLastResult) return false;
  out = m_lastResult;
  m_bHasLastResult = false;
  return true;
}

std::string CEngineUICallbackImpl::context_text(ctx::e_type id) {
  auto lock = lock_session();
  return m_pKeyflow != nullptr ? m_pKeyflow->GetContextStringValue(id) : "";
}
