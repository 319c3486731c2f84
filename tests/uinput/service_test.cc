// vexa-uinput as root under the uinput shim on a private system-like bus:
// start-up and shutdown, tokens, keys, write failures, held keys, the bus
// policy, the secret file and the root check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "harness.h"
#include "token.h"

namespace vexa::uinput::testing {
namespace {

// Counted in whole minutes: 1700000000 / 60 is 28333333 with 20 seconds over, so a service on the
// fixed clock stays inside this one minute.
const int64_t kMinute = MinuteOf(kClock);
// Tests append further settings to this after a space, such as " fail_write=2". SetControl
// replaces the whole text, so the clock has to be given again each time.
const std::string kFixedClock = "clock=" + std::to_string(kClock);

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// True means the test has to be skipped: either the effective user is not root or setpriv cannot
// be executed.
bool NeedsRoot() {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) return false;
  return true;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper. Used in SetUp, it also keeps the test body from running.
#define SKIP_UNLESS_ROOT() \
  if (NeedsRoot()) GTEST_SKIP() << "runs vexa-uinput, which must be run as root (and setpriv)"

// VEXA_TEST_SCRATCH must be set, since a std::string cannot be built from a null pointer. An
// existing folder is reused with whatever it holds, so a test that writes a secret file takes a
// name of its own.
std::string AppDir(const std::string& name) {
  const std::string dir = std::string(getenv("VEXA_TEST_SCRATCH")) + "/" + name;
  std::filesystem::create_directories(dir + "/etc/uinput");
  return dir;
}

// Press and release of one key as the shim records them: EV_KEY, SYN_REPORT.
std::vector<std::string> Click(int code) {
  // `code` is the kernel's key code, not the VK code of the call: a click on VK 65 is Click(30),
  // which gives "1 30 1", "0 0 0", "1 30 0", "0 0 0".
  const std::string c = std::to_string(code);
  return {"1 " + c + " 1", "0 0 0", "1 " + c + " 0", "0 0 0"};
}

// The service running on a bus with the shipped policy, the fixed clock and
// no secret file; calls from root on a private connection.
class UinputServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    Start(kFixedClock);
  }

  // May be called again within a test to get a fresh bus, service and caller; token_ stays valid
  // as long as `control` keeps the same minute. The ASSERT returns from Start only, not from the
  // test that called it.
  void Start(const std::string& control, const std::string& app = "",
             const std::vector<std::string>& env = {}) {
    bus_ = std::make_unique<SystemBus>(ShippedPolicy());
    ServiceOptions options;
    options.bus_address = bus_->address();
    options.app_dir = app.empty() ? AppDir("app") : app;
    options.control = control;
    options.env = env;
    service_ = std::make_unique<ServiceProcess>(options);
    // The caller is made only once the name is owned, so that the first call of a test finds the
    // service.
    ASSERT_TRUE(service_->WaitUntilServing()) << service_->Messages();
    caller_ = std::make_unique<Caller>(bus_->address());
  }

  // The events recorded during `call`.
  template <typename F>
  std::vector<std::string> EventsOf(F call) {
    // Device() and Events() count the same lines of the record, so its size before the call is the
    // index of the first new line. This suits calls that wait for their reply; releases after a
    // caller has gone have no reply and need WaitForFile.
    const size_t from = service_->Device().size();
    call();
    return service_->Events(from);
  }

  std::string token_ = DefaultToken(kMinute);
  // Members are destroyed in reverse order: the caller's connection first, then the service, and
  // the bus they both use last.
  std::unique_ptr<SystemBus> bus_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<Caller> caller_;
};

TEST_F(UinputServiceTest, StartsTheDeviceInOrderAndDestroysItOnSigterm) {
  const auto device = service_->Device();
  // One open, two event bits, 767 key bits (0 to 766), the setup and the create: 1 + 2 + 767 + 1 +
  // 1 = 772. The key bits therefore fill entries 3 to 769.
  ASSERT_EQ(772u, device.size());
  EXPECT_EQ("open O_WRONLY|O_NONBLOCK|O_CLOEXEC", device[0]);
  // Event type 1 is EV_KEY and 0 is EV_SYN.
  EXPECT_EQ("ioctl UI_SET_EVBIT 1", device[1]);
  EXPECT_EQ("ioctl UI_SET_EVBIT 0", device[2]);
  for (int code = 0; code <= 766; ++code)
    ASSERT_EQ("ioctl UI_SET_KEYBIT " + std::to_string(code), device[3 + code]);
  EXPECT_EQ(
      "ioctl UI_DEV_SETUP bus=3 vendor=0x1234 product=0x5678 version=0 ff=0 "
      "name=VEXA Virtual Keyboard",
      device[770]);
  EXPECT_TRUE(Contains(device[771], "ioctl UI_DEV_CREATE"));
  const std::string messages = service_->Messages();
  EXPECT_TRUE(Contains(messages, "Virtual keyboard device created successfully"));
  EXPECT_TRUE(Contains(messages, "Object registered with ID"));
  EXPECT_TRUE(Contains(messages, "VEXA UInput Service started"));
  EXPECT_EQ("1.0.0", caller_->GetVersion().version);

  EXPECT_EQ(0, service_->Stop(SIGTERM));
  const auto after = service_->Device();
  // Only the destroy and the close are added to the 772 lines. No key was held, so no release
  // comes before them.
  ASSERT_EQ(774u, after.size());
  EXPECT_TRUE(Contains(after[772], "ioctl UI_DEV_DESTROY"));
  EXPECT_EQ("close", after[773]);
  EXPECT_TRUE(Contains(service_->Messages(), "Received signal 15, shutting down..."));
  EXPECT_TRUE(Contains(service_->Messages(), "VEXA UInput Service stopped"));
}

// Accepted tokens cover two minutes, the current and the one before. The comparison is exact in
// case and length, and each refused row gets the same error name and text whatever is wrong with
// its token.
TEST_F(UinputServiceTest, TokensOfThisAndThePreviousMinuteOnly) {
  auto upper = token_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A token made of digits alone would equal its upper-case form, and the "upper case" row would
  // then expect a valid token to be refused.
  ASSERT_NE(upper, token_) << "pick a clock whose token has a letter";
  // The boundary row: the clock steps one second on every read, from the last
  // second of a minute; a token of the minute before is still accepted when
  // the clock is read once.
  const int64_t last_second = kMinute * 60 + 59;
  const std::string boundary = "clock=" + std::to_string(last_second) + " step=1";
  struct Row {
    const char* what;
    std::string control;
    std::string token;
    bool accepted;
  } rows[] = {
      {"this minute", kFixedClock, token_, true},
      {"previous minute", kFixedClock, DefaultToken(kMinute - 1), true},
      {"previous minute at the boundary", boundary, DefaultToken(kMinute - 1), true},
      {"two minutes old", kFixedClock, DefaultToken(kMinute - 2), false},
      {"next minute", kFixedClock, DefaultToken(kMinute + 1), false},
      {"upper case", kFixedClock, upper, false},
      {"15 characters", kFixedClock, token_.substr(0, 15), false},
      {"17 characters", kFixedClock, token_ + "0", false},
      {"empty", kFixedClock, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Set anew for each row, so that the stepping clock of the boundary row does not carry over to
    // the rows after it.
    service_->SetControl(row.control);
    const Reply reply = caller_->Call("SimulateKeyClick", 65, row.token);
    EXPECT_EQ(row.accepted, reply.ok) << reply.message;
    if (row.accepted) {
      EXPECT_EQ(0, reply.result);
    } else {
      EXPECT_EQ("org.freedesktop.DBus.Error.AccessDenied", reply.error_name);
      EXPECT_EQ("Invalid token", reply.message);
    }
  }
  service_->SetControl(kFixedClock);
  // The token is checked before the code.
  const Reply both = caller_->Call("SimulateKeyClick", 91, "0000000000000000");
  EXPECT_EQ("org.freedesktop.DBus.Error.AccessDenied", both.error_name);
  const std::string messages = service_->Messages();
  EXPECT_TRUE(Contains(messages, "Invalid token from " + caller_->unique_name()));
  for (const Row& row : rows) {
    // An empty string is found in every text, so the empty row would fail this check whatever the
    // log says. The accepted tokens are looked for as well as the refused ones.
    if (!row.token.empty()) {
      EXPECT_FALSE(Contains(messages, row.token)) << "token in the log";
    }
  }
}

TEST_F(UinputServiceTest, TypesTheKeysOfTheTable) {
  // -1 and 256 lie just outside 0 to 255, while 91 and 108 lie inside it and are refused too:
  // being in range is not enough, the code needs an entry in the table.
  for (int vk : {-1, 256, 91, 108}) {
    const Reply reply = caller_->Call("SimulateKeyClick", vk, token_);
    EXPECT_EQ("org.freedesktop.DBus.Error.InvalidArgs", reply.error_name) << vk;
    EXPECT_EQ("Invalid VK code: " + std::to_string(vk), reply.message);
  }
  // VK codes and the kernel codes they become: A, the digit 1, keypad 1, Backspace, right Alt and
  // the quote key. The two 1 keys stay apart, as 2 and 79.
  struct Row {
    int vk;
    int code;
  } rows[] = {{65, 30}, {49, 2}, {97, 79}, {8, 14}, {165, 100}, {222, 40}};
  for (const Row& row : rows) {
    EXPECT_EQ(Click(row.code), EventsOf([&] {
                EXPECT_EQ(0, caller_->Call("SimulateKeyClick", row.vk, token_).result);
              }))
        << row.vk;
  }
  // Down and Up each write half a click, so Shift (VK 16, sent as left Shift, 42) stays pressed
  // around the whole click of A.
  const auto shifted = EventsOf([&] {
    EXPECT_EQ(0, caller_->Call("SimulateKeyDown", 16, token_).result);
    EXPECT_EQ(0, caller_->Call("SimulateKeyClick", 65, token_).result);
    EXPECT_EQ(0, caller_->Call("SimulateKeyUp", 16, token_).result);
  });
  EXPECT_EQ((std::vector<std::string>{"1 42 1", "0 0 0", "1 30 1", "0 0 0", "1 30 0", "0 0 0",
                                      "1 42 0", "0 0 0"}),
            shifted);
  // The text with the code goes back to the caller in the error reply only.
  EXPECT_FALSE(Contains(service_->Messages(), "Invalid VK")) << "codes stay out of the log";
}

// A click is four writes: press, sync, release, sync. The number in the control text picks the
// write that goes wrong, counted from when the control is set: 2 is the sync after the press, 4
// the last sync. The call ends at that write, so with fail_write=2 the record holds the press
// alone and no release is tried.
TEST_F(UinputServiceTest, AFailedOrShortWriteIsMinusOneAndTheNextCallWorks) {
  struct Row {
    const char* control;
    const char* warning;
    std::vector<std::string> events;  // written before the failure
  } rows[] = {
      {"fail_write=1", "Failed to write key event: Input/output error", {}},
      {"short_write=1", "Failed to write key event: short write (16 of 24 bytes)", {}},
      {"fail_write=2", "Failed to write sync event: Input/output error", {"1 30 1"}},
      {"short_write=4",
       "Failed to write sync event: short write (16 of 24 bytes)",
       {"1 30 1", "0 0 0", "1 30 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    service_->SetControl(kFixedClock + " " + row.control);
    EXPECT_EQ(row.events, EventsOf([&] {
                // A failed write is a normal reply with result -1, not a D-Bus error.
                EXPECT_EQ(-1, caller_->Call("SimulateKeyClick", 65, token_).result);
              }));
    EXPECT_TRUE(Contains(service_->Messages(), row.warning)) << service_->Messages();
    // The control text still names the fault, but it strikes once only, so this click passes. Its
    // record is exactly four lines: nothing left over from the failed call is written first.
    EXPECT_EQ(Click(30), EventsOf([&] {
                EXPECT_EQ(0, caller_->Call("SimulateKeyClick", 65, token_).result);
              }));
  }
}

// A key whose press may have reached the device before a failed write is
// released when its caller goes.
TEST_F(UinputServiceTest, AHalfWrittenClickIsReleasedWhenItsCallerGoes) {
  // A caller apart from the fixture's, so that it can go while the service and caller_ carry on.
  Caller caller(bus_->address());
  // The second write is the sync after the press, so key 30 is down on the device although the
  // call reports -1.
  service_->SetControl(kFixedClock + " fail_write=2");
  EXPECT_EQ(-1, caller.Call("SimulateKeyClick", 65, token_).result);
  // Taken before Close, since the release may be written at any moment after it.
  const size_t from = service_->Device().size();
  caller.Close();
  // No reply tells when the release is done, so the test waits for its two lines in the log. The
  // predicate ignores the text it is given and counts through Events, which leaves out lines that
  // are not events.
  ASSERT_TRUE(WaitForFile(service_->device_log(),
                          [&](const std::string&) { return service_->Events(from).size() >= 2; }));
  EXPECT_EQ((std::vector<std::string>{"1 30 0", "0 0 0"}), service_->Events(from));
}

TEST_F(UinputServiceTest, ACallerThatGoesReleasesTheKeysItHeld) {
  // One caller closes its connection, one is a process that ends after its
  // call, one released its key itself before it went.
  Caller closing(bus_->address());
  ASSERT_EQ(0, closing.Call("SimulateKeyDown", 16, token_).result);
  ASSERT_EQ(0, closing.Call("SimulateKeyDown", 17, token_).result);
  Caller tidy(bus_->address());
  ASSERT_EQ(0, tidy.Call("SimulateKeyDown", 18, token_).result);
  ASSERT_EQ(0, tidy.Call("SimulateKeyUp", 18, token_).result);
  tidy.Close();
  size_t from = service_->Device().size();
  closing.Close();
  ASSERT_TRUE(WaitForFile(service_->device_log(),
                          [&](const std::string&) { return service_->Events(from).size() >= 4; }));
  // Control (29) is released before Shift (42), though Shift was pressed first. Each key gets a
  // sync of its own.
  EXPECT_EQ((std::vector<std::string>{"1 29 0", "0 0 0", "1 42 0", "0 0 0"}),
            service_->Events(from));

  from = service_->Device().size();
  // With an empty prefix gdbus runs as the test's own user. The connection ends with the process,
  // so the press of right Shift (VK 161, code 54) is followed by its release without any further
  // call.
  const ProgramRun run = CallWithGdbus({}, bus_->address(), "SimulateKeyDown", 161, token_);
  ASSERT_EQ(0, run.status) << run.output;
  ASSERT_TRUE(WaitForFile(service_->device_log(),
                          [&](const std::string&) { return service_->Events(from).size() >= 4; }));
  EXPECT_EQ((std::vector<std::string>{"1 54 1", "0 0 0", "1 54 0", "0 0 0"}),
            service_->Events(from));
  // Nothing else follows: the tidy caller's Alt was not released twice.
  EXPECT_EQ(0, caller_->Call("SimulateKeyClick", 65, token_).result);
  // Skips the four lines already checked. A late second release of Alt would stand before the
  // click and break the match.
  EXPECT_EQ(Click(30), service_->Events(from + 4));
}

TEST_F(UinputServiceTest, SigtermReleasesHeldKeysBeforeTheDeviceGoes) {
  ASSERT_EQ(0, caller_->Call("SimulateKeyDown", 16, token_).result);
  const size_t from = service_->Device().size();
  EXPECT_EQ(0, service_->Stop(SIGTERM));
  const auto device = service_->Device();
  // The four lines are the release of Shift, its sync, the destroy and the close, which puts the
  // destroy at from + 2. Once the device is destroyed, no release could be written to it.
  ASSERT_EQ(from + 4, device.size());
  EXPECT_EQ((std::vector<std::string>{"1 42 0", "0 0 0"}), service_->Events(from));
  EXPECT_TRUE(Contains(device[from + 2], "ioctl UI_DEV_DESTROY"));
  EXPECT_EQ("close", device[from + 3]);
}

// The clock stands still, so every call below falls in one second.
TEST_F(UinputServiceTest, AFloodIsRefusedAndItsWarningsAreCounted) {
  int typed = 0;
  Reply refused;
  // Stops at the first refusal; the bound of 1000 only keeps the loop finite if none comes. The
  // fixture makes no key calls before this, so the whole allowance of 200 is left and call 201 is
  // the refused one.
  for (int i = 0; i < 1000 && refused.error_name.empty(); ++i) {
    const Reply reply = caller_->Call("SimulateKeyClick", 65, token_);
    if (reply.ok) ++typed;
    if (!reply.ok) refused = reply;
  }
  EXPECT_EQ(200, typed);
  EXPECT_EQ("org.freedesktop.DBus.Error.LimitsExceeded", refused.error_name);
  EXPECT_EQ("Too many calls", refused.message);
  // These come after the allowance is used up, yet a wrong token is still noted. The first of the
  // 20 is logged and the other 19 are only counted.
  for (int i = 0; i < 20; ++i) caller_->Call("SimulateKeyClick", 65, "0000000000000000");
  auto count = [&](const std::string& part) {
    const auto lines = Lines(service_->Messages());
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return Contains(line, part); });
  };
  EXPECT_EQ(1, count("Invalid token from"));
  EXPECT_EQ(1, count("Too many calls from"));

  // The next second types again and names what the last one held back.
  service_->SetControl("clock=" + std::to_string(kClock + 1));
  EXPECT_EQ(Click(30),
            EventsOf([&] { EXPECT_EQ(0, caller_->Call("SimulateKeyClick", 65, token_).result); }));
  // The held-back count appears only with the next warning of the same kind, so one more wrong
  // token is needed to bring out the 19.
  caller_->Call("SimulateKeyClick", 65, "0000000000000000");
  EXPECT_EQ(1, count("Invalid token from " + caller_->unique_name() +
                     " (19 more since the last warning)"));
}

// A key belongs to a caller by its kernel code, not its VK code: 16 and 160 both become 42, so
// another caller cannot get round the hold by using the other number. A refused call writes
// nothing to the device.
TEST_F(UinputServiceTest, AHeldKeyBelongsToItsCaller) {
  Caller other(bus_->address());
  ASSERT_EQ(0, caller_->Call("SimulateKeyDown", 16, token_).result);
  for (const char* method : {"SimulateKeyUp", "SimulateKeyClick", "SimulateKeyDown"}) {
    EXPECT_TRUE(EventsOf([&] {
                  const Reply reply = other.Call(method, 160, token_);  // left Shift: the same key
                  EXPECT_EQ("org.freedesktop.DBus.Error.AccessDenied", reply.error_name) << method;
                  EXPECT_EQ("Key held by another caller", reply.message);
                }).empty());
  }
  // The hold covers the one key only; other keys stay open to everyone, and after the owner's Up
  // the key itself is free for the next caller.
  EXPECT_EQ(0, other.Call("SimulateKeyClick", 65, token_).result);
  EXPECT_EQ(0, caller_->Call("SimulateKeyUp", 16, token_).result);
  EXPECT_EQ(0, other.Call("SimulateKeyDown", 16, token_).result);
  EXPECT_EQ(0, other.Call("SimulateKeyUp", 16, token_).result);
}

// Control and Alt held (by one caller or two) and a key the desktop acts on.
TEST_F(UinputServiceTest, ChordsTheDesktopActsOnAreRefusedUnlessAllowed) {
  struct Row {
    std::vector<int> held;
    int vk;
    bool refused;
  } rows[] = {
      {{17, 18}, 46, true},     // Control+Alt+Delete
      {{162, 164}, 46, true},   // left Control, left Alt
      {{163, 165}, 110, true},  // right ones, keypad Delete
      {{17, 18}, 8, true},      // Control+Alt+Backspace
      {{17, 18}, 112, true},    // Control+Alt+F1
      {{17, 18}, 123, true},    // Control+Alt+F12
      {{17, 18}, 65, false},    // Control+Alt+A
      {{17}, 46, false},        // Control+Delete
      {{18}, 112, false},       // Alt+F1
  };
  // One run makes 59 calls, 45 of them from caller_. That matters because the clock stands still
  // and 200 calls are allowed in a second.
  auto run = [&](bool allowed) {
    Caller other(bus_->address());
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.held) + " " + std::to_string(row.vk));
      // The first key is held by caller_ and the second by `other`, so a chord is refused only if
      // the service puts together the keys held by all callers.
      for (size_t i = 0; i < row.held.size(); ++i)
        ASSERT_EQ(0,
                  (i == 0 ? *caller_ : other).Call("SimulateKeyDown", row.held[i], token_).result);
      for (const char* method : {"SimulateKeyClick", "SimulateKeyDown"}) {
        const Reply reply = caller_->Call(method, row.vk, token_);
        if (row.refused && !allowed) {
          EXPECT_EQ("org.freedesktop.DBus.Error.AccessDenied", reply.error_name);
          EXPECT_EQ("Key chord refused", reply.message);
        } else {
          EXPECT_TRUE(reply.ok) << reply.message;
        }
      }
      // After an accepted SimulateKeyDown the key is still pressed and must come up before the
      // next row. After a refused one it was never down, and Up returns 0 all the same.
      EXPECT_EQ(0, caller_->Call("SimulateKeyUp", row.vk, token_).result);
      // A modifier left down would change later rows: with Alt still held, the row for
      // Control+Delete would become Control+Alt+Delete and be refused. Each key is released by the
      // caller that pressed it, since another would be turned away.
      for (size_t i = 0; i < row.held.size(); ++i)
        ASSERT_EQ(0, (i == 0 ? *caller_ : other).Call("SimulateKeyUp", row.held[i], token_).result);
    }
  };
  run(false);
  EXPECT_TRUE(Contains(service_->Messages(), "Key chord refused from"));
  // The setting is part of the program's environment, so it takes a new service. The lambda
  // captures by reference and therefore uses the new caller_.
  Start(kFixedClock, "", {"VEXA_UINPUT_ALLOW_CHORDS=1"});
  run(true);
}

// Start-up cases with their own service.
class UinputStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    bus_ = std::make_unique<SystemBus>(ShippedPolicy());
  }

  // Returns without waiting, so that a test can choose between WaitUntilServing for a service that
  // should run and Wait for one that should end by itself.
  std::unique_ptr<ServiceProcess> Launch(const std::string& control, const std::string& app,
                                         const std::string& address = "") {
    ServiceOptions options;
    options.bus_address = address.empty() ? bus_->address() : address;
    options.app_dir = app;
    options.control = control;
    return std::make_unique<ServiceProcess>(options);
  }

  std::unique_ptr<SystemBus> bus_;
};

TEST_F(UinputStartTest, SigtermBeforeTheLoopRunsStillStopsCleanly) {
  // The shim raises the signal during the create call, before the service can reach its main loop.
  // Exit status 0 instead of 128 + 15 = 143 shows that the signal was handled and did not kill the
  // process.
  auto service = Launch(kFixedClock + " raise=UI_DEV_CREATE", AppDir("early"));
  EXPECT_EQ(0, service->Wait()) << service->Messages();
  const auto device = service->Device();
  ASSERT_GE(device.size(), 3u);
  // The device had just been created, so it has to be destroyed and closed even on this early way
  // out.
  EXPECT_TRUE(Contains(device[device.size() - 2], "ioctl UI_DEV_DESTROY"));
  EXPECT_EQ("close", device.back());
  EXPECT_TRUE(Contains(service->Messages(), "Received signal 15, shutting down..."));
}

// Each row fails one step of the start-up, and the service must stop there. A status of 1 and not
// 128 + signal means that it exited by itself after logging the error.
TEST_F(UinputStartTest, EachStartUpFailureEndsWithItsError) {
  struct Row {
    const char* control;
    const char* error;
  } rows[] = {
      {"fail=open", "Failed to open /dev/uinput: Input/output error"},
      {"fail=UI_SET_EVBIT", "Failed to set event bits: Input/output error"},
      {"fail=UI_DEV_SETUP", "Failed to setup uinput device: Input/output error"},
      {"fail=UI_DEV_CREATE", "Failed to create uinput device: Input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    auto service = Launch(row.control, AppDir("failing"));
    EXPECT_EQ(1, service->Wait());
    EXPECT_TRUE(Contains(service->Messages(), row.error)) << service->Messages();
    EXPECT_TRUE(Contains(service->Messages(), "ERROR"));
  }
}

TEST_F(UinputStartTest, ANameAlreadyOwnedOrNoBusIsFatal) {
  auto first = Launch(kFixedClock, AppDir("first"));
  // Without this wait the second service could get the name first, and the two would change roles.
  ASSERT_TRUE(first->WaitUntilServing());
  auto second = Launch(kFixedClock, AppDir("second"));
  EXPECT_EQ(1, second->Wait());
  EXPECT_TRUE(Contains(second->Messages(), "Lost D-Bus name: com.vexa.uinput"));
  // Nothing listens at this address. GLib reports a failed connection through the same name-lost
  // callback as a name that is taken, hence the same message.
  auto lonely = Launch(kFixedClock, AppDir("lonely"), "unix:path=/nonexistent/bus");
  EXPECT_EQ(1, lonely->Wait());
  EXPECT_TRUE(Contains(lonely->Messages(), "Lost D-Bus name: com.vexa.uinput"));
}

TEST_F(UinputStartTest, TheSecretFileDecidesTheTokens) {
  // Absent: the built-in default, with a warning.
  {
    auto service = Launch(kFixedClock, AppDir("absent"));
    ASSERT_TRUE(service->WaitUntilServing());
    EXPECT_TRUE(Contains(service->Messages(), "using the built-in default secret"));
    Caller caller(bus_->address());
    EXPECT_EQ(0, caller.Call("SimulateKeyClick", 65, DefaultToken(MinuteOf(kClock))).result);
    // Frees the name on the shared bus; the next service could not start while this one owned it.
    EXPECT_EQ(0, service->Stop());
  }
  // A root-only file: its secret, not the default.
  const std::string secret(64, 'c');
  const std::string app = AppDir("custom");
  // The newline after the 64 characters is accepted and is not part of the secret: the token below
  // is made from `secret` without it.
  WriteFile(app + "/etc/uinput/secret", secret + "\n", 0600);
  auto service = Launch(kFixedClock, app);
  ASSERT_TRUE(service->WaitUntilServing()) << service->Messages();
  Caller caller(bus_->address());
  // Once a file gives a secret, the built-in one no longer counts.
  EXPECT_EQ("org.freedesktop.DBus.Error.AccessDenied",
            caller.Call("SimulateKeyClick", 65, DefaultToken(MinuteOf(kClock))).error_name);
  EXPECT_EQ(0,
            caller.Call("SimulateKeyClick", 65, TokenForMinute(secret, MinuteOf(kClock))).result);
  EXPECT_FALSE(Contains(service->Messages(), secret));
}

// Each row breaks one rule and keeps the others: 64 times 'A' has the right length, and the link
// points to a file that would be accepted under its own name. A refused file ends the start and
// does not fall back to the built-in secret.
TEST_F(UinputStartTest, AnUnsafeSecretFileStopsTheStart) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> make;
  } rows[] = {
      {"mode 0644", [](const std::string& p) { WriteFile(p, std::string(64, 'a'), 0644); }},
      {"group-readable", [](const std::string& p) { WriteFile(p, std::string(64, 'a'), 0640); }},
      {"not owned by root",
       [](const std::string& p) {
         WriteFile(p, std::string(64, 'a'), 0600);
         // Written first and given away afterwards, so the mode stays 0600 and only the owner is
         // wrong.
         ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
       }},
      {"a link to a root-only file",
       [](const std::string& p) {
         WriteFile(p + ".real", std::string(64, 'a'), 0600);
         std::filesystem::create_symlink(p + ".real", p);
       }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"not 64 lower-case digits",
       [](const std::string& p) { WriteFile(p, std::string(64, 'A'), 0600); }},
      {"too long", [](const std::string& p) { WriteFile(p, std::string(65, 'a'), 0600); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder for each row, unsafe1 to unsafe7, because a secret left by one row would get in
    // the way of the next; create_symlink, for one, fails when the path exists.
    const std::string app = AppDir("unsafe" + std::to_string(++n));
    row.make(app + "/etc/uinput/secret");
    auto service = Launch(kFixedClock, app);
    EXPECT_EQ(1, service->Wait());
    EXPECT_TRUE(Contains(service->Messages(), "Refusing the secret file")) << service->Messages();
    // The secret is checked before /dev/uinput is opened, so a refusal leaves no trace on the
    // device.
    EXPECT_TRUE(service->Device().empty()) << "the device was opened";
  }
}

// Run from copies, since the build tree may be closed to other users.
TEST_F(UinputStartTest, OnlyRootMayRunIt) {
  PublicFolder folder;
  const std::string logs = folder.path() + "/logs";
  std::filesystem::create_directory(logs);
  // The folder around it can be written by root only, and the service runs as uid 65534, so its
  // logs need a place open to everyone. A separate chmod is used because the umask would cut the
  // mode given at creation.
  chmod(logs.c_str(), 01777);
  ServiceOptions options;
  UseCopiesIn(folder.path(), options);
  // Checks as the same user that the copy can be executed. Otherwise a program that never started
  // could be mistaken for one that refused to run.
  ASSERT_EQ(0, RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/usr/bin/test", "-x", options.program})
                   .status)
      << "the copies are out of reach of other users";
  options.bus_address = bus_->address();
  options.app_dir = AppDir("nobody");
  options.control = kFixedClock;
  options.run = AsNobody();
  options.folder = logs;
  ServiceProcess service(options);
  EXPECT_EQ(1, service.Wait());
  EXPECT_TRUE(Contains(service.Messages(), "This service must be run as root"));
  EXPECT_TRUE(service.Device().empty()) << "the device was opened";
}

// The bus policy is the gate: only root owns the name; root and the group
// vexa-uinput call it; the policy copy names a group by number, since these
// machines have no group vexa-uinput.
TEST(UinputPolicyTest, OnlyRootOwnsAndOnlyRootAndTheGroupCall) {
  SKIP_UNLESS_ROOT();
  const std::string token = DefaultToken(kMinute);
  // The group of the test process itself, which surely exists. Outsider and member are both uid
  // 65534 and differ only in having this as a supplementary group.
  const std::string group = std::to_string(getgid());
  for (const std::string& policy : {ShippedPolicy(), PolicyForGroup(getgid())}) {
    // The closing quote ties the match to an attribute value in the policy that ends in this name.
    // PolicyForGroup has put a number there, so not finding it means the numbered copy.
    const bool grouped = !Contains(policy, "vexa-uinput\"");
    SCOPED_TRACE(grouped ? "group " + group : "shipped policy");
    SystemBus bus(policy);
    ServiceOptions options;
    options.bus_address = bus.address();
    options.app_dir = AppDir(grouped ? "grouped" : "shipped");
    options.control = kFixedClock;
    ServiceProcess service(options);
    ASSERT_TRUE(service.WaitUntilServing()) << service.Messages();
    const size_t from = service.Device().size();

    // The token is valid, which matters because the service answers a wrong one with the same
    // error name; this refusal can come only from the bus.
    const ProgramRun outsider =
        CallWithGdbus(AsNobody(), bus.address(), "SimulateKeyClick", 65, token);
    EXPECT_NE(0, outsider.status);
    EXPECT_TRUE(Contains(outsider.output, "org.freedesktop.DBus.Error.AccessDenied"))
        << outsider.output;
    const ProgramRun member =
        CallWithGdbus(AsNobody(group), bus.address(), "SimulateKeyClick", 65, token);
    if (grouped) {
      EXPECT_EQ("(0,)\n", member.output);
      // `from` was taken before both calls, so exactly one click also shows that the outsider's
      // call wrote nothing.
      EXPECT_EQ(Click(30), service.Events(from));
    } else {
      EXPECT_TRUE(Contains(member.output, "AccessDenied")) << member.output;
      EXPECT_TRUE(service.Events(from).empty());
    }
    // Root may call under either policy. The key is not held, so Up simply returns 0.
    EXPECT_EQ("(0,)\n", CallWithGdbus({}, bus.address(), "SimulateKeyUp", 65, token).output);

    // Being in the group gives the right to call, not to own the name. Flag 4 asks not to be
    // queued; the service already owns the name, so the text "not allowed to own" is what tells a
    // refusal by the policy from a name that is merely taken.
    for (const std::string& groups : {std::string(), group}) {
      auto args = AsNobody(groups);
      for (std::string a : {"/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.RequestName", "com.vexa.uinput", "4"})
        args.push_back(a);
      // gdbus --system takes the bus address from this variable, which leads it to the private bus
      // and not the machine's own.
      const ProgramRun owner = RunProgram(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
      EXPECT_TRUE(Contains(owner.output, "not allowed to own")) << owner.output;
    }
  }
}

// With a writable /dev/uinput (not in containers without the module): one
// click read back from the keyboard's evdev node.
TEST(UinputDeviceTest, AClickReachesTheRealDevice) {
  SKIP_UNLESS_ROOT();
  if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no writable /dev/uinput here";
  SystemBus bus(ShippedPolicy());
  ServiceOptions options;
  options.bus_address = bus.address();
  options.app_dir = AppDir("real");
  // Without the shim there is no fixed clock and no record: the token must come from the real time
  // and the events from the kernel.
  options.shim = false;
  ServiceProcess service(options);
  ASSERT_TRUE(service.WaitUntilServing()) << service.Messages();
  std::string node;
  // sysfs ends the name with a newline, so the comparison includes it. rfind with position 0 tests
  // for a prefix and leaves out entries such as mouse0.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/input")) {
    const std::string name = entry.path().filename();
    if (name.rfind("event", 0) == 0 &&
        ReadFile(entry.path().string() + "/device/name") == "VEXA Virtual Keyboard\n")
      node = "/dev/input/" + name;
  }
  // Opened before the click, since an evdev reader gets only events that arrive after it has
  // opened the node.
  const int fd = node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no evdev node for the keyboard (no devtmpfs?)";
  Caller caller(bus.address());
  timeval now{};
  gettimeofday(&now, nullptr);
  // Should the minute turn between reading the time and the service's check, the token is one
  // minute old and still accepted.
  ASSERT_EQ(0, caller.Call("SimulateKeyClick", 65, DefaultToken(MinuteOf(now.tv_sec))).result);
  std::vector<std::string> events;
  // Two key events and two syncs make four. Each poll waits at most 60000 ms, so a lost event
  // fails the test and does not hang it.
  while (events.size() < 4) {
    pollfd ready = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, static_cast<int>(kSafetyNet.count())));
    input_event event;
    ASSERT_EQ(static_cast<ssize_t>(sizeof event), read(fd, &event, sizeof event));
    // The same "type code value" form as the shim's record, so Click(30) serves for the real
    // device too.
    events.push_back(std::to_string(event.type) + " " + std::to_string(event.code) + " " +
                     std::to_string(event.value));
  }
  close(fd);
  EXPECT_EQ(Click(30), events);
  EXPECT_EQ(0, service.Stop());
}

}  // namespace
}  // namespace vexa::uinput::testing
