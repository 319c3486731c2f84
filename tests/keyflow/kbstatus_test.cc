// The shipped keyboard status manager against a real X server (Xvfb), driven by xdotool.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vexa/keyflow/plugins.h"

extern char** environ;

namespace vexa::keyflow {
namespace {

pid_t Spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int RunTool(std::vector<std::string> args) {
  const pid_t pid = Spawn(std::move(args));
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// The query's answer once the server has handled the tool's events (another client's
// requests are not ordered with ours): polled for up to a minute (a safety net: a busy
// machine may be slow, and the answer usually comes at once).
bool Eventually(int (*query)(), bool expected) {
  for (int i = 0; i < 6000; ++i) {
    if ((query() != 0) == expected) return true;
    ::usleep(10000);
  }
  return false;
}

// Xvfb on a free display number, which it reports through a pipe.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The read end goes first: it may itself be fd 3, where the write end must end up.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_ = Spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                 &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Xvfb writes the number and a line feed in separate writes: read up to the line feed
    // (closing the pipe earlier makes the server fail).
    std::string number;
    char c = 0;
    while (number.size() < 16 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (c == '\n' && !number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(KeyboardStatusManager, ReadsHeldModifiersAndLocksFromTheServer) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  void* library = ::dlopen(VEXA_KBSTATUS_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto load = reinterpret_cast<t_load_keyboard_status_manage_symbols>(
      ::dlsym(library, "vexa_load_keyboard_status_manage_symbols"));
  ASSERT_NE(load, nullptr);
  t_keyboard_status_manage_ops* ops = load();
  ASSERT_EQ(ops->init("keyflow.ini"), 0);
  EXPECT_EQ(ops->is_caps_locked(), 0);
  EXPECT_EQ(ops->is_shift_down(), 0);

  ASSERT_EQ(RunTool({"xdotool", "key", "Caps_Lock"}), 0);
  EXPECT_TRUE(Eventually(ops->is_caps_locked, true));
  ASSERT_EQ(RunTool({"xdotool", "keydown", "shift", "keydown", "ctrl"}), 0);
  EXPECT_TRUE(Eventually(ops->is_shift_down, true));
  EXPECT_TRUE(Eventually(ops->is_ctrl_down, true));
  EXPECT_EQ(ops->is_alt_down(), 0);
  ASSERT_EQ(RunTool({"xdotool", "keyup", "shift", "keyup", "ctrl", "key", "Caps_Lock"}), 0);
  EXPECT_TRUE(Eventually(ops->is_shift_down, false));
  EXPECT_TRUE(Eventually(ops->is_caps_locked, false));
}

}  // namespace
}  // namespace vexa::keyflow
