/*
 * Builds, guards and tears down the engine and key flow of one identity, and offers short
 * operations on them. The constructor needs the engine first, then creates the key flow on it,
 * then loads the settings; each step is skipped when an earlier one fails, and the object stays
 * usable with null pointers. Later calls go through a Locked view and check the key flow before
 * use. The last UI result travels apart from this, under its own mutex, so handing it over does
 * not wait for a key in progress.
 */
#include "input_session.h"

#include <cstring>
#include <exception>
#include <vector>

#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

namespace vexa::panel {
namespace {

using vexa::keyflow::IKeyFlow;
using ctx = vexa::keyflow::t_context_id;
using CandType = is::engine::t_candidate_type;

// The identity is cut in a buffer of this size; a longer one is refused.
constexpr size_t kIdentityBuffer = 16384;

// Builds a key flow from all the stage names that are registered. A standard exception during
// creation is logged and becomes null, which the constructor treats as a session without a key
// flow.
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

IKeyFlow::t_key_action::e_type Action(bool down) {
  return down ? IKeyFlow::t_key_action::down : IKeyFlow::t_key_action::up;
}

}  // namespace

InputSession::InputSession(const char* engine_ini, const char* keyflow_ini, const char* identity) {
  // From here on the three texts are never null, which strlen, the buffer copy and the %s log
  // arguments rely on.
  engine_ini = engine_ini ? engine_ini : "";
  keyflow_ini = keyflow_ini ? keyflow_ini : "";
  identity = identity ? identity : "";
  const char* type = "ini";
  // type goes in as the requested client type and is passed by address so that the loader can
  // replace it with the type it resolved. The check for inner below depends on that.
  engine_ = acquire_engine(&type, engine_ini, identity);
  if (engine_ == nullptr && type != nullptr && std::strcmp(type, "inner") == 0) {
    // The in-process engine serves one identity per process: a further
    // identity gets its engine from the engine service on the session bus
    // (started on demand).
    VEXA_ERROR("in-process engine taken, uid: [%s] will use the engine service ", identity);
    type = "gdbus";
    engine_ = acquire_engine(&type, engine_ini, identity);
  }
  // Kept because destroy_engine needs the type together with the pointer. After the fallback this
  // is the type left by the second call, not the first.
  if (engine_ != nullptr) engine_type_ = type;
  if (engine_ == nullptr) {
    VEXA_ERROR("CAN NOT ACQUIRE ENGINE, configure file: [%s], uid: [%s] ", engine_ini, identity);
  }
  // A key flow on no engine fails on its first reset, so there is none: the
  // session then answers neutrally.
  keyflow_ = engine_ != nullptr ? CreateKeyflow(engine_) : nullptr;
  if (keyflow_ == nullptr) {
    VEXA_ERROR("CAN NOT ACQUIRE KEYFLOW, configure file: [%s], uid: [%s] ", keyflow_ini, identity);
    return;
  }
  // The terminating zero counts towards the limit, so 16383 characters are the longest accepted. A
  // longer identity keeps its key flow, but Reload is not called and keyflow_ini stays unloaded.
  if (std::strlen(identity) >= kIdentityBuffer) {
    VEXA_ERROR("identity too long to load the key flow settings, length: [%zu] ",
               std::strlen(identity));
    return;
  }
  // split gets a writable copy, with the terminating zero included by the + 1. An identity u1#note
  // holds the uid u1 and the comment note. The buffer must outlive the Reload call, as uid and
  // comment are bare pointers.
  std::vector<char> buffer(identity, identity + std::strlen(identity) + 1);
  char* uid = nullptr;
  char* comment = nullptr;
  vexa::helper::split(buffer.data(), uid, comment, '#');
  (void)keyflow_->Reload(keyflow_ini, uid, comment);
}

InputSession::~InputSession() {
  // The engine goes back to its client library once the key flow that used
  // it is gone, so that another identity can have it (the in-process engine
  // serves one identity at a time).
  std::lock_guard lock(mutex_);
  // keyflow_ may be null after a failed construction; deleting null does nothing.
  delete keyflow_;
  keyflow_ = nullptr;
  if (engine_ != nullptr) destroy_engine(engine_type_.c_str(), engine_);
  engine_ = nullptr;
}

bool InputSession::Locked::fill_result(tagResult& out) const {
  IKeyFlow* kf = keyflow();
  if (kf == nullptr) return false;
  is::engine::tagResult result{};
  result.page_size = 0;
  // Nothing is written to out before this check, which is what lets callers keep their old result
  // on false.
  if (kf->AcquireResult(result) != 0) return false;
  out.composition = result.composition.c_str();  // up to the first zero byte
  out.commit = result.commit.c_str();
  out.hint = result.hint;
  out.has_prev_page = kf->GetContextBooleanValue(ctx::result_prevPageExists);
  out.has_next_page = kf->GetContextBooleanValue(ctx::result_nextPageExists);
  out.candidates = result.candidates[CandType::result];
  out.pinyins = result.candidates[CandType::pinyin];
  out.page_size = result.page_size;
  return true;
}

bool InputSession::context_bool(ContextId id) {
  auto locked = lock();
  return locked.keyflow() != nullptr && locked.keyflow()->GetContextBooleanValue(id);
}

void InputSession::set_context_text(ContextId id, const char* value) {
  auto locked = lock();
  if (IKeyFlow* kf = locked.keyflow()) kf->SetContextStringValue(id, value, true);
}

void InputSession::delete_context(ContextId id) {
  auto locked = lock();
  if (IKeyFlow* kf = locked.keyflow()) kf->DeleteContextValue(id);
}

// Reading and clearing happen under one lock, so two callers cannot both take the same request.
bool InputSession::take_launch_symbol_once() {
  auto locked = lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf == nullptr) return false;
  const bool launch = kf->GetContextBooleanValue(ctx::state_launch_symbol_once);
  kf->SetContextBooleanValue(ctx::state_launch_symbol_once, false, true);
  return launch;
}

void InputSession::read_context(const std::string& name, std::string& value) {
  value.clear();
  auto locked = lock();
  if (IKeyFlow* kf = locked.keyflow())
    kf->GetContextValueStringByContextIDString(name.c_str(), value);
}

int InputSession::write_context(const std::string& name, const std::string& value, bool replace) {
  auto locked = lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf == nullptr) return kNoKeyflow;
  const auto id = vexa::keyflow::Name2ContextID(name.c_str());
  // A name whose id lies outside the known range has nothing to delete. The write below is still
  // tried, and its code tells the caller how it went.
  if (replace && id >= vexa::keyflow::kContextFirstId && id <= vexa::keyflow::kContextLastId) {
    kf->DeleteContextValue(id);
  }
  return kf->SetContextValueByContextIDString(name.c_str(), value, true);
}

int InputSession::system_key(int vkey, bool down, tagResult& result, bool& redraw) {
  redraw = false;
  auto locked = lock();
  IKeyFlow* kf = locked.keyflow();
  if (kf == nullptr) return 0;
  const int handled = kf->OnKeyAction(vkey, Action(down), IKeyFlow::t_key_from::system) == 1;
  const int raw = vexa::helper::raw_vkey_code(vkey);
  const bool letter = raw >= 'A' && raw <= 'Z';
  // A handled A that leaves the result unchanged gives redraw false and an answer of 1. Enter
  // gives redraw true even when unhandled. redraw can also be true when fill_result fails, and
  // result then keeps what the caller put in it.
  redraw = !letter || (handled == 1 && kf->GetContextBooleanValue(ctx::state_result_changed));
  if (redraw) (void)locked.fill_result(result);
  return handled;
}

// Passes both texts on as given; the mapping of the plain English keyboard to invalid is done only
// by the UI callback's set_mode.
int InputSession::set_mode(const std::string& mode, const std::string& language,
                           IKeyFlow::t_mode_from::e_type from) {
  auto locked = lock();
  IKeyFlow* kf = locked.keyflow();
  return kf != nullptr ? kf->SetMode(mode, language, from) : kNoKeyflow;
}

void InputSession::interrupt_conversion() {
  auto locked = lock();
  // The operation exists on CBaseKeyFlow, not on the interface. The cast gives null for a missing
  // key flow as well as for one of another class, so both cases do nothing.
  if (auto* kf = dynamic_cast<vexa::keyflow::CBaseKeyFlow*>(locked.keyflow())) {
    (void)kf->InterruptConversionAndAppendCommit(false, true, 0, IKeyFlow::t_key_action::down,
                                                 nullptr, -1);
  }
}

void InputSession::reset() {
  auto locked = lock();
  if (IKeyFlow* kf = locked.keyflow()) (void)kf->Reset(false, false);
}

void InputSession::start_hotkey_binding() {
  auto locked = lock();
  if (auto* kf = dynamic_cast<vexa::keyflow::CBaseKeyFlow*>(locked.keyflow())) {
    kf->StartHotkeyBinding();
  }
}

// Holds one result, not a queue: two pushes before a pop leave only the second.
int InputSession::push_last_result(const tagResult& result) {
  std::lock_guard lock(results_mutex_);
  last_result_ = result;
  has_last_result_ = true;
  return 0;
}

bool InputSession::pop_last_result(tagResult& out) {
  // Lets a polling caller leave without locking when nothing is waiting. The flag is tested again
  // under the lock because another pop may have taken the result in between.
  if (!has_last_result_) return false;
  std::lock_guard lock(results_mutex_);
  if (!has_last_result_) return false;
  out = last_result_;
  has_last_result_ = false;
  return true;
}

}  // namespace vexa::panel
