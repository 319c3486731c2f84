// The key tone against a private sound server with a null sink: the click
// comes out of the sink's monitor.
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vexa/ui/ui_app.h"

namespace {

// A private pulseaudio on a socket of the test's scratch folder.
class ToneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string scratch = getenv("VEXA_TEST_SCRATCH");
    server_ = "unix:" + scratch + "/pulse-native";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that died
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      const std::string socket_module =
          "module-native-protocol-unix socket=" + scratch + "/pulse-native auth-anonymous=1";
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "--disable-shm=yes", "--log-level=info", "--log-target=stderr",
             "-L", socket_module.c_str(), "-L", "module-null-sink sink_name=vexa_null",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // Ready when it says so; end of file means it died.
    FILE* log = fdopen(out[0], "r");
    char line[1024];
    while (fgets(line, sizeof line, log) != nullptr) {
      if (strstr(line, "Daemon startup complete") != nullptr) {
        ready_ = true;
        break;
      }
    }
    // The server writes on: read to its end, or it stalls on a full pipe.
    drain_ = std::thread([log] {
      char rest[1024];
      while (fgets(rest, sizeof rest, log) != nullptr) {
      }
      fclose(log);
    });
    ASSERT_TRUE(ready_) << "pulseaudio did not start";
    setenv("PULSE_SERVER", server_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }

  std::string server_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::thread drain_;
};

TEST_F(ToneTest, AClickReachesTheSink) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, 44100, 1};
  // Small fragments: the sink mixes close to real time.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = 44100 * 2 / 50;
  int error = 0;
  pa_simple* monitor =
      pa_simple_new(server_.c_str(), "tone test", PA_STREAM_RECORD, "vexa_null.monitor", "monitor",
                    &format, nullptr, &attr, &error);
  ASSERT_NE(monitor, nullptr) << error;
  CUIApp::Vibrate(50, 30);  // nothing to do on a desktop
  CUIApp::Tone(0, 0, 30);   // silent: nothing plays
  // Audio until a click shows, one click per 100 ms of silence read (the
  // monitor may have handed out what the sink mixed the first one into);
  // the safety net is a minute of it.
  bool heard = false;
  int16_t chunk[4410];
  for (int i = 0; i < 600 && !heard; ++i) {
    CUIApp::Tone(80, 7, 40);  // an unknown type plays the first
    ASSERT_EQ(pa_simple_read(monitor, chunk, sizeof chunk, &error), 0) << error;
    for (int16_t sample : chunk) heard = heard || std::abs(sample) > 1000;
  }
  pa_simple_free(monitor);
  EXPECT_TRUE(heard);
}

}  // namespace
