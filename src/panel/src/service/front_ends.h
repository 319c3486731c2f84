// The front-ends a panel service serves, by the unique bus names of the
// connections that called it (or pinged it to have it started). Once the
// last of them has left the bus, the service ends after a grace: a Fcitx
// that restarts at once still finds it, and none of ours outlives the Fcitx
// or the session it served. When the service's program or one of its
// libraries has been replaced on disk since it started (an upgrade), a
// front-end that leaves ends it at once, so that the Fcitx that comes next
// (`fcitx5 -r`, `fcitx -r`) starts the installed program.
//
// Thread safety: every member may be called from any thread; `end` runs on
// the tracker's own timer thread or on the thread of `gone`, at most once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vexa::panel::service {

class FrontEnds {
 public:
  using end_t = std::function<void()>;
  // Whether the connection `name` is a front-end (the hotkey service, which
  // reads settings from the panel, is none); asked once per name.
  using judge_t = std::function<bool(const std::string& name)>;
  // Whether the program was replaced on disk (program_replaced by default).
  using replaced_t = std::function<bool()>;

  FrontEnds(std::chrono::milliseconds grace, end_t end, replaced_t replaced = {});
  ~FrontEnds();
  FrontEnds(const FrontEnds&) = delete;
  FrontEnds& operator=(const FrontEnds&) = delete;

  // A call came from `name`; `judge` tells whether it is a front-end (null:
  // it is).
  void seen(const std::string& name, const judge_t& judge = {});
  // `name` left the bus.
  void gone(const std::string& name);
  // No `end` after this; joins the timer thread.
  void stop();

  // How many front-ends are on the bus.
  size_t count() const;

 private:
  void arm_locked();
  void run();

  const std::chrono::milliseconds grace_;
  const end_t end_;
  const replaced_t replaced_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, bool> names_;               // name -> front-end; guarded by mutex_
  size_t front_ends_ = 0;                           // guarded by mutex_
  bool armed_ = false;                              // guarded by mutex_
  std::chrono::steady_clock::time_point deadline_;  // guarded by mutex_
  bool ended_ = false;                              // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  std::thread thread_;
};

// True when this process's executable or a library it mapped from the
// application folder is no longer the file on disk ("(deleted)" in
// /proc/self/maps).
bool program_replaced();

// The hotkey service's bus name: the process that owns it reads settings
// from the panel over connections of its own, and it ends with the panel
// service, so none of its connections is a front-end.
constexpr char kHotkeyService[] = "com.vexa.hotkey";

// The grace of the panel services.
constexpr std::chrono::milliseconds kFrontEndGrace{3000};

}  // namespace vexa::panel::service
