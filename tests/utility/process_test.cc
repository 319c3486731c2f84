#include "vexa/utility/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vexa::helper {
namespace {

namespace fs = std::filesystem;

// Copies of sleep(1) under chosen names, run as children of the test.
class Killall : public ::testing::Test {
 protected:
  // Polls of 2 ms, up to a minute: a safety net, since a busy machine may be slow to
  // exec or reap a child; the loops end as soon as what they wait for happens.
  static constexpr int kPolls = 30000;

  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/vexa-killall.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);  // readable by the other user below
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts a copy of sleep named `name`; as `uid` when it is not -1.
  pid_t Start(const std::string& name, uid_t uid = static_cast<uid_t>(-1)) {
    const std::string path = dir_ + "/" + name;
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    const pid_t pid = fork();
    if (pid == 0) {
      if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
      execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
      _exit(98);
    }
    children_.push_back(pid);
    // Wait until the child runs the new program (its command name changes).
    const std::string comm = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < kPolls && fs::read_symlink(comm, ec_) != fs::path(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid;
  }

  // The signal that ended the child, 0 while it still runs after a while.
  int EndingSignal(pid_t pid) {
    int status = 0;
    for (int i = 0; i < kPolls; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children_, pid);
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }

  static bool StillRunning(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

  std::string dir_;
  std::vector<pid_t> children_;
  std::error_code ec_;
};

TEST_F(Killall, SignalsOnlyExactNamesOfOwnUser) {
  const pid_t target = Start("vexa-probe-service");  // longer than a command name
  const pid_t target2 = Start("vexa-probe-service");
  const pid_t longer = Start("vexa-probe-service2");
  const pid_t shorter = Start("vexa-probe-servic");
  pid_t foreign = 0;
  if (geteuid() == 0) foreign = Start("vexa-probe-service", 65534);

  EXPECT_EQ(killall(SIGTERM, "vexa-probe-service", 9), 2);
  EXPECT_EQ(EndingSignal(target), SIGTERM);
  EXPECT_EQ(EndingSignal(target2), SIGTERM);
  EXPECT_TRUE(StillRunning(longer));
  EXPECT_TRUE(StillRunning(shorter));
  if (foreign != 0) {
    EXPECT_TRUE(StillRunning(foreign));
  }

  EXPECT_EQ(killall(SIGTERM, "vexa-probe", 9), 0);
  EXPECT_EQ(killall(SIGTERM, "", 9), -1);
  EXPECT_EQ(killall(SIGTERM, nullptr, 9), -1);
}

TEST_F(Killall, NeverSignalsTheCaller) {
  const std::string self = fs::read_symlink("/proc/self/exe").filename();
  EXPECT_EQ(killall(SIGTERM, self.c_str(), 0), 0);
  EXPECT_FALSE(signal_named(getpid(), SIGTERM, self.c_str()));
}

// One process under the same rules: its exact name, of its own user.
TEST_F(Killall, SignalsOneNamedProcess) {
  const pid_t target = Start("vexa-probe-service");
  const pid_t bystander = Start("vexa-probe-service");
  pid_t foreign = 0;
  if (geteuid() == 0) foreign = Start("vexa-probe-service", 65534);
  const char* const others[] = {"vexa-probe-servic", "vexa-probe-service2", "", nullptr};
  for (const char* name : others) {
    EXPECT_FALSE(signal_named(target, SIGTERM, name)) << (name ? name : "null");
  }
  if (foreign != 0) {
    EXPECT_FALSE(signal_named(foreign, SIGTERM, "vexa-probe-service"));
  }
  EXPECT_TRUE(signal_named(target, SIGTERM, "vexa-probe-service"));
  EXPECT_EQ(EndingSignal(target), SIGTERM);
  EXPECT_TRUE(StillRunning(bystander));
  EXPECT_FALSE(signal_named(target, SIGTERM, "vexa-probe-service"));  // gone
}

}  // namespace
}  // namespace vexa::helper
