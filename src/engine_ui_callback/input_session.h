// One input session of the in-process panel: the engine obtained through the
// engine loader, the key flow that drives it, the session lock that
// serialises every use of both, and the UI result the asynchronous key path
// leaves for the windows. The panel owns one per identity; its UI callback
// (the windows' face of the session) and the panel reach the key flow and
// the engine only through it.
//
// Thread safety: every key-flow and engine use holds the session lock, either
// through a Locked view or inside the operations below, which take it
// themselves (so they must not be called while a Locked view of the same
// session lives on the thread). The lock is never held across a call carried
// to the UI thread or across a panel event. The result lock guards only the
// last result and its flag.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "vexa/ime_ui/ui_callback.h"
#include "vexa/keyflow/context.h"
#include "vexa/keyflow/ikeyflow.h"

namespace is::engine {
class IEngine;
}

namespace vexa::panel {

class InputSession {
 public:
  using ContextId = vexa::keyflow::t_context_id::e_type;

  // The key flow and the engine under the session lock, for as long as the
  // view lives. Either is null when the session has none.
  class Locked {
   public:
    vexa::keyflow::IKeyFlow* keyflow() const { return session_->keyflow_; }
    is::engine::IEngine* engine() const { return session_->engine_; }
    // Fills a UI result from the key flow's current result: true when filled,
    // false when there is no key flow or it gave none (out untouched). The
    // prefix and cursor are kept.
    bool fill_result(tagResult& out) const;

   private:
    friend class InputSession;
    explicit Locked(InputSession& session) : session_(&session), lock_(session.mutex_) {}

    InputSession* session_;
    std::unique_lock<std::mutex> lock_;
  };

  // identity: the full identity (uid, "#", comment). Obtains the engine from
  // the engine INI ("ini" runtime type), creates the key flow with every
  // registered stage and loads keyflow_ini for the identity.
  InputSession(const char* engine_ini, const char* keyflow_ini, const char* identity);
  // Deletes the key flow, then hands the engine back to its client library.
  ~InputSession();
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;

  Locked lock() { return Locked(*this); }
  // Set once by the constructor.
  bool has_keyflow() const { return keyflow_ != nullptr; }

  // Answer of write_context and set_mode without a key flow.
  static constexpr int kNoKeyflow = -1;

  // The operations below take the session lock and do nothing (or answer
  // false, 0, kNoKeyflow) without a key flow.
  bool context_bool(ContextId id);
  void set_context_text(ContextId id, const char* value);
  void delete_context(ContextId id);
  // Reads the context state_launch_symbol_once and clears it.
  bool take_launch_symbol_once();
  // Reads the context of this name as text into value (cleared first).
  void read_context(const std::string& name, std::string& value);
  // Writes the context of this name from text; with replace, the context's
  // former value goes first. The key flow's result.
  int write_context(const std::string& name, const std::string& value, bool replace);
  // A key of the system keyboard: 1 when the key flow handled it, else 0.
  // Fills result and sets redraw when the windows must redraw: for every key
  // but a letter, and for a handled letter that changed the result.
  int system_key(int vkey, bool down, tagResult& result, bool& redraw);
  // The key flow's SetMode: 0 when done, else its result.
  int set_mode(const std::string& mode, const std::string& language,
               vexa::keyflow::IKeyFlow::t_mode_from::e_type from);
  // Ends the conversion and appends its text to the commit.
  void interrupt_conversion();
  // Resets the key flow (the composition goes).
  void reset();
  void start_hotkey_binding();

  int push_last_result(const tagResult& result);
  bool pop_last_result(tagResult& out);

 private:
  std::mutex mutex_;
  vexa::keyflow::IKeyFlow* keyflow_ = nullptr;  // owned; guarded by mutex_
  is::engine::IEngine* engine_ = nullptr;       // its client library's; guarded by mutex_
  std::string engine_type_;                     // the client type the loader resolved for engine_

  std::mutex results_mutex_;                  // guards last_result_ and the flag's set/clear
  std::atomic<bool> has_last_result_{false};  // read once without the lock by pop_last_result
  tagResult last_result_;
};

}  // namespace vexa::panel
