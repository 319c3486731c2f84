// The client core of the D-Bus engine clients (GDBus, Qt D-Bus): the method
// table of com.vexa.engine and the twelve engine operations with their reply
// conventions, over the remote kit's client core (retry rule, time-outs,
// owner filter of the signals). The engine's policy: the identity goes out
// unchanged, time-outs from [gdbus] or [qdbus] (call_timeout_ms 5000,
// start_timeout_ms 5000), a failed call answers -1 with the outputs left as
// the caller passed them; only Events whose uid is the engine's context key
// are delivered. A transport adds only connect, call, subscribe and convert.
//
// A new owner of the service name (a restarted service) has none of this
// client's state: the last mode and the values set are sent to it again
// before the next call (the owner the bus reported), or, when only the reply
// shows the new owner (the call started the service), right after that call,
// after a clear of what that call left, and the call is sent once more. The
// composition under way (CompositionLog) follows the mode and values; when
// it cannot be rebuilt, the new owner's composition is empty and the next
// step the caller sends answers -5 without being sent. What the caller clears
// (clear, destroy) leaves the log whether or not the call got through, so a
// new owner never gets it back; a clear that did not get through is sent
// before the next call. A clear is not waited for while the service is
// away or late: with no owner on the bus (a service that ended, or one
// starting), or while the last call got no answer in time, it is not sent
// then but before the next call, so a key that only clears (Escape) is
// applied at once.
//
// Thread safety: an engine is used by one thread at a time; its events arrive
// on the transport's event thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composition_log.h"
#include "vexa/engine/base_engine.h"
#include "vexa/remote/client_core.h"
#include "vexa/remote/dbus_side.h"

namespace is::engine::client {

constexpr const char kService[] = "com.vexa.engine";
constexpr const char kPath[] = "/com/vexa/engine";
constexpr const char kInterface[] = "com.vexa.engine";
constexpr const char kEventSignal[] = "Event";

enum class eMethod : int {
  SetMode,
  SetValues,
  PushChars,
  PushCoordinates,
  PushVoiceData,
  PageUp,
  PageDown,
  SelectCandidate,
  Clear,
  Destroy,
  AcquireResult,
  AcquireInformation
};

using vexa::remote::tagArg;
using vexa::remote::tagFailure;
using vexa::remote::tagMethodInfo;
using vexa::remote::tagReply;
using ClientTransport = vexa::remote::ClientTransport<eMethod>;

const tagMethodInfo& method_info(eMethod method);

// The policies of the two transports (they differ in their INI section).
extern const vexa::remote::tagClientPolicy kGdbusPolicy;
extern const vexa::remote::tagClientPolicy kQdbusPolicy;
// The service, its Event and the event threads of the two transports: one
// "vexa-engine-gdbus" thread for every GDBus engine of the process, and a
// "vexa-engine-qdbus" thread with a connection of its own per Qt D-Bus engine.
extern const vexa::remote::tagDbusSide kGdbusSide;
extern const vexa::remote::tagDbusSide kQdbusSide;

// The twelve operations over the remote kit's core. Each client class (an
// engine) owns one and forwards its operations to it
// (VEXA_ENGINE_CLIENT_FORWARDS).
class ClientCore : public vexa::remote::ClientCore {
 public:
  // `engine` is the client that owns this core: its identity is read, its
  // events are raised. It must outlive the core.
  ClientCore(const vexa::remote::tagClientPolicy& policy, CBaseEngine& engine,
             const std::string& ini);

  int acquire_result(tagResult& result);
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& information);
  int push_chars(const std::vector<int>& chars, std::vector<int>& out);
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates, std::vector<int>& out);
  int push_voice_data(const unsigned char* data, int size, bool last);
  int select_candidate(t_candidate_type::e_type type, int index);
  int page_up();
  int page_down();
  int set_values(const std::map<std::string, std::string>& kvs);
  int set_mode(const std::string& mode, const std::string& language);
  int clear();
  int destroy();

 private:
  int invoke(eMethod method, const std::vector<tagArg>& args, tagReply& reply);
  int send(eMethod method, const std::vector<tagArg>& args, tagReply& reply) {
    return vexa::remote::ClientCore::invoke(static_cast<int>(method), args, reply);
  }
  // Mode and values into the owner `owner` when it is not the one that has
  // them (after a clear when `clear_first`). True when it has them now (or
  // there is nothing to send).
  bool restore_for(const std::string& owner, bool clear_first = false);
  int send_values(tagReply& reply);
  void note(eMethod method, const std::vector<tagArg>& args, const tagReply& reply);

  // What a new owner is given again; the owner that has it.
  std::optional<std::pair<std::string, std::string>> m_mode;
  std::map<std::string, std::string> m_values;
  vexa::engine_service::CompositionLog m_composition;
  std::string m_state_owner;
  // A clear the caller asked for that did not reach the service: sent
  // before the next call, so that a service that comes back (or answers
  // again) holds nothing the screen no longer shows.
  bool m_clear_owed = false;
  // The last call got no answer within its time-out (a stalled service):
  // until one is answered, a clear is owed instead of waited for.
  bool m_late = false;
  int simple(eMethod method, std::vector<tagArg> args);
  // A list operation: the returned ints appended to `out`.
  int listed(eMethod method, std::vector<tagArg> args, std::vector<int>& out);
};

}  // namespace is::engine::client

// Declares the twelve engine operations in a client class.
#define VEXA_ENGINE_CLIENT_OPERATIONS                                                              \
  int acquire_result(tagResult& result) override;                                                  \
  int acquire_information(const std::vector<std::string>& keys,                                    \
                          std::map<std::string, std::string>& information) override;               \
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override;                   \
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates, std::vector<int>& out) \
      override;                                                                                    \
  int push_voice_data(const unsigned char* data, int size, bool last) override;                    \
  int select_candidate(t_candidate_type::e_type type, int index) override;                         \
  int page_up() override;                                                                          \
  int page_down() override;                                                                        \
  int set_values(const std::map<std::string, std::string>& kvs) override;                          \
  int set_mode(std::string mode, std::string language) override;                                   \
  int clear() override;                                                                            \
  int destroy() override;

// Defines the twelve engine operations of client class `Class` as calls of
// its core member `core_`.
#define VEXA_ENGINE_CLIENT_FORWARDS(Class)                                                      \
  int Class::acquire_result(tagResult& r) { return core_->acquire_result(r); }                  \
  int Class::acquire_information(const std::vector<std::string>& k,                             \
                                 std::map<std::string, std::string>& i) {                       \
    return core_->acquire_information(k, i);                                                    \
  }                                                                                             \
  int Class::push_chars(const std::vector<int>& c, std::vector<int>& o) {                       \
    return core_->push_chars(c, o);                                                             \
  }                                                                                             \
  int Class::push_coordinates(const std::vector<std::pair<int, int>>& c, std::vector<int>& o) { \
    return core_->push_coordinates(c, o);                                                       \
  }                                                                                             \
  int Class::push_voice_data(const unsigned char* d, int s, bool l) {                           \
    return core_->push_voice_data(d, s, l);                                                     \
  }                                                                                             \
  int Class::select_candidate(t_candidate_type::e_type t, int i) {                              \
    return core_->select_candidate(t, i);                                                       \
  }                                                                                             \
  int Class::page_up() { return core_->page_up(); }                                             \
  int Class::page_down() { return core_->page_down(); }                                         \
  int Class::set_values(const std::map<std::string, std::string>& k) {                          \
    return core_->set_values(k);                                                                \
  }                                                                                             \
  int Class::set_mode(std::string m, std::string l) { return core_->set_mode(m, l); }           \
  int Class::clear() { return core_->clear(); }                                                 \
  int Class::destroy() { return core_->destroy(); }
