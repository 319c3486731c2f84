// The panel over Thrift: every operation is one call of InputServicePanel on
// the command connection; the service's events for this identity come back
// through a long poll on a second connection, served by a thread of its own,
// and are raised on this panel's is::CEvent there.
//
// A stopped, hung or restarted service never blocks a caller beyond the call
// time-out and never throws into it: an operation that fails answers -5,
// and the command connection is reopened before the next call. The event
// thread reconnects with back-off while the panel lives.
//
// Thread safety: operations may be called from any thread, also from inside
// the event handler (the command connection is guarded by its mutex). The
// instance map takes no lock: acquire_instance and destroy_instance are
// called by one thread at a time (the loader's callers serialise).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InputServicePanel.h"
#include "vexa/panel/base_panel.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::panel {

class CThriftPanel : public virtual CBasePanel {
 public:
  CThriftPanel(const std::string& ini, const std::string& uid);
  ~CThriftPanel() override;

  static IPanel* acquire_instance(const std::string& ini, const std::string& uid);
  static void destroy_instance(IPanel*& panel);

  int create_windows() override;
  int show(const std::string& name) override;
  int hide(const std::string& name) override;
  int page(const std::string& name, const std::string& page) override;
  int move(const std::string& name, int x, int y) override;
  int skin(const std::string& skin) override;
  int mode(const std::string& mode, const std::string& language) override;
  int resize(const std::string& name, int width, int height) override;
  int check_window_virtual() override;
  int acquire_engine_stat(const std::string& key, std::string& value) override;
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override;
  int acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                          int& height) override;
  int acquire_render_data(const std::string& name, unsigned char*& buffer, int& width, int& height,
                          int& size) override;
  int acquire_workarea(int& x, int& y, int& width, int& height) override;
  int key_down(int key) override;
  int key_up(int key) override;
  int touch_down(const std::string& name, int x, int y) override;
  int touch_up(const std::string& name, int x, int y) override;
  int touch_move(const std::string& name, int x, int y) override;
  int stop_acquire_event() override;
  int start_acquire_event() override;
  int reconnect() override;

  // Back-off of the event thread after a failed poll or reopen, and after
  // an empty answer that came faster than the service's wait.
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLastBackoff{5000};

 private:
  using Client = thrift::InputServicePanelClient;

  bool SetUp();
  // REQUIRES m_command_mutex. Sets the client up and starts the event thread,
  // unless the back-off since the last failed try has not passed yet.
  bool TrySetUp();
  template <class Call>
  int Invoke(Call&& call);
  void event_handler_runner();
  bool WaitUntilEnabled();
  bool PollOnce(std::vector<thrift::Event>& events);
  bool ReopenEventTransport();
  void BackOff();
  void Deliver(std::vector<thrift::Event>& events);

  static std::map<std::pair<std::string, std::string>, IPanel*> map_instance;

  std::atomic<bool> m_b_running{true};
  std::thread m_event_thread;
  bool m_b_thread_started = false;
  const std::string m_str_ini;
  const std::string m_str_identity;
  int m_n_call_timeout_ms = 500;

  std::mutex m_command_mutex;  // one call at a time on the command connection
  vexa::helper::ThriftTransport m_command_transport;
  std::shared_ptr<Client> m_command_client;
  bool m_b_command_broken = false;  // guarded by m_command_mutex; reopen before the next call
  // The next set-up try and the back-off after it fails; guarded by m_command_mutex.
  std::chrono::steady_clock::time_point m_next_setup{};
  std::chrono::milliseconds m_setup_backoff{kFirstBackoff};

  std::mutex m_event_transport_mutex;  // closing/opening vs. shutdown from the destructor
  vexa::helper::ThriftTransport m_event_transport;
  std::shared_ptr<Client> m_event_client;

  std::mutex m_mutex;
  std::condition_variable m_condition;
  bool m_b_acquire_enabled = true;                     // guarded by m_mutex
  std::chrono::milliseconds m_backoff{kFirstBackoff};  // event thread only
};

}  // namespace vexa::panel
