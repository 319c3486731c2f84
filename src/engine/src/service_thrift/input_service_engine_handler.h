// The handler an engine processor serves: one in-process engine for the one
// identity the processor was started with, the 13 methods of
// InputServiceEngine on top of it, and the engine's events queued for
// acquire_event's long poll.
//
// Thread safety: every method may be called from any serving thread. One
// mutex serialises the calls that reach the engine (the in-process engine is
// not made for concurrent callers); acquire_event takes only the event queue,
// so a long poll never blocks the calls of another connection.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "InputServiceEngine.h"
#include "vexa/engine/iengine.h"
#include "vexa/utility/rpc_event.h"

namespace is::engine::thrift {

class InputServiceEngineHandler : virtual public InputServiceEngineIf {
 public:
  // Obtains the in-process engine for (ini, uid); engine() is null when the
  // loader gives none.
  InputServiceEngineHandler(const std::string& ini, const std::string& uid);
  ~InputServiceEngineHandler() override;

  IEngine* engine() const { return m_engine; }
  // True once destroy was called with the processor's identity: the service
  // stops after that call's reply has gone out.
  bool stop_requested() const { return m_stop_requested.load(); }
  // Shutdown: every acquire_event under way and later returns at once.
  void wake_up() { m_events.wake_up(); }

  int32_t set_mode(const std::string& uid, const std::string& mode,
                   const std::string& language) override;
  void set_values(std::vector<int32_t>& _return, const std::string& uid,
                  const std::map<std::string, std::string>& kvs) override;
  void push_chars(std::vector<int32_t>& _return, const std::string& uid,
                  const std::vector<int32_t>& chars) override;
  void push_coordinates(std::vector<int32_t>& _return, const std::string& uid,
                        const std::vector<Coordinate>& coordinates) override;
  int32_t push_voice_data(const std::string& uid, const std::string& data, bool last) override;
  int32_t page_up(const std::string& uid) override;
  int32_t page_down(const std::string& uid) override;
  int32_t select_candidate(const std::string& uid, CandidateType::type type,
                           int32_t index) override;
  int32_t clear(const std::string& uid) override;
  int32_t destroy(const std::string& uid) override;
  void acquire_result(Result& _return, const std::string& uid) override;
  void acquire_information(std::map<std::string, std::string>& _return, const std::string& uid,
                           const std::vector<std::string>& keys) override;
  void acquire_event(std::vector<Event>& _return, const std::string& uid) override;

 private:
  bool Matches(const std::string& uid) const;

  const std::string m_ini;
  const std::string m_uid;
  const int tae = 5;
  IEngine* m_engine = nullptr;
  is::CRPCEventHandler m_events;
  std::mutex m_engine_mutex;  // serialises the engine's operations
  std::atomic<bool> m_stop_requested{false};
};

}  // namespace is::engine::thrift
