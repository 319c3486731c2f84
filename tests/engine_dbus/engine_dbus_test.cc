// The D-Bus engine clients, loaded through the engine loader, against the
// scripted "com.vexa.engine" on a private bus. One body runs over the GDBus
// and the Qt D-Bus client; this thread never runs a GLib or Qt loop, so every
// event it sees was delivered by the client's own thread.
#include <dirent.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine_service.h"
#include "file_text.h"
#include "service_harness.h"
#include "vexa/engine/context_key.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"

namespace vexa::test_engine_dbus {
namespace {

using namespace std::chrono_literals;
using is::engine::IEngine;
using is::engine::t_candidate_type;
using vexa::test_service::FakeEngineService;
using vexa::test_service::PrivateBus;

const std::string kIdentity = "tester#im.name=vexa|im.module=fcitx5";

// The events an engine raised, for a thread that waits without a loop.
class Recorder {
 public:
  struct tagEvent {
    int code;
    std::string data;
  };
  static void record(int code, void* self, const char* data, unsigned long size) {
    auto* r = static_cast<Recorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->events_.push_back({code, std::string(data, size)});
    r->cv_.notify_all();
  }
  // Waits for an event of `code` (safety net 30 s); the events before it and
  // it, which are then forgotten.
  std::vector<tagEvent> until(int code) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto has = [&] {
      for (const auto& e : events_) {
        if (e.code == code) return true;
      }
      return false;
    };
    cv_.wait_for(lock, 30s, has);
    std::vector<tagEvent> out;
    while (!events_.empty()) {
      out.push_back(events_.front());
      events_.erase(events_.begin());
      if (out.back().code == code) break;
    }
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<tagEvent> events_;
};

int open_fds() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

std::string printed_bytes(const std::string& bytes) {
  GVariant* v = g_variant_ref_sink(
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

// Counts the deliveries to the Qt D-Bus engines' signal handlers, whatever
// thread they live on (notify() sees the events of every thread).
class CountingApplication : public QCoreApplication {
 public:
  using QCoreApplication::QCoreApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::MetaCall &&
        receiver->inherits("is::engine::EngineSignalHandler")) {
      ++handler_deliveries;
    }
    return QCoreApplication::notify(receiver, event);
  }
  static inline std::atomic<int> handler_deliveries{0};
};

class EngineDbusTest : public ::testing::TestWithParam<std::string> {
 protected:
  // One bus for the process: GLib's and Qt's session connections are made
  // once per process.
  static void SetUpTestSuite() {
    if (bus_ == nullptr) bus_ = new PrivateBus(FakeEngineService::activation_dir());
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "engine_dbus_test";
      static char* argv[] = {name, nullptr};
      new CountingApplication(argc, argv);  // never runs its loop
    }
  }
  // The suite's last test is done: its bus goes with it.
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(bus_->ok());
    fake_ = std::make_unique<FakeEngineService>();
    ASSERT_TRUE(fake_->ok());
    ini_ = write_ini("engine.ini", 120000, 120000);
    engine_ = acquire(ini_);
    ASSERT_NE(engine_, nullptr);
    engine_->install(0, Recorder::record, &events_);
    // The client knows the owner once one call was answered.
    ASSERT_EQ(engine_->clear(), 0);
    fake_->clear_calls();
  }

  void TearDown() override {
    if (engine_ != nullptr) destroy_engine(type_.c_str(), engine_);
    fake_.reset();
  }

  std::string write_ini(const std::string& name, int call_ms, int start_ms) {
    const std::string t = GetParam();
    std::string path = std::string(getenv("VEXA_TEST_SCRATCH")) + "/" + t + "-" + name;
    test_files::write_file(path, "[runtime]\ntype=" + t + "\n[client]\n" + t + "=" +
                                     VEXA_TEST_CLIENT_DIR + "/libvexa-engine-client-" + t +
                                     ".so\n[" + t +
                                     "]\ncall_timeout_ms=" + std::to_string(call_ms) +
                                     "\nstart_timeout_ms=" + std::to_string(start_ms) + "\n");
    return path;
  }

  IEngine* acquire(const std::string& ini, const std::string& identity = kIdentity) {
    const char* type = "ini";
    IEngine* engine = acquire_engine(&type, ini.c_str(), identity.c_str());
    type_ = type;
    return engine;
  }

  // Emits an own event `code` and waits for it: what arrived before it too.
  std::vector<Recorder::tagEvent> sentinel(int code = 999) {
    fake_->emit(key_, code, "end", 3);
    return events_.until(code);
  }

  static PrivateBus* bus_;
  std::unique_ptr<FakeEngineService> fake_;
  std::string ini_;
  std::string type_;
  IEngine* engine_ = nullptr;
  Recorder events_;
  const std::string key_ = is::engine::engine_context_key(kIdentity);
};

PrivateBus* EngineDbusTest::bus_ = nullptr;

TEST_P(EngineDbusTest, TwelveMethodsCarryTheirArgumentsAndReplies) {
  fake_->answer("SetMode", "(7,)");
  fake_->answer("SetValues", "([5, 6],)");
  fake_->answer("PushChars", "([3, 4],)");
  fake_->answer("PushCoordinates", "([9],)");
  fake_->answer("PushVoiceData", "(8,)");
  fake_->answer("PageUp", "(11,)");
  fake_->answer("PageDown", "(12,)");
  fake_->answer("SelectCandidate", "(13,)");
  fake_->answer("Clear", "(14,)");
  fake_->answer("Destroy", "(-15,)");
  fake_->answer("AcquireResult", "(['甲乙', 'b'], ['pin'], 'comp', 'commit', 'hint', 2)");
  fake_->answer("AcquireInformation", "({'k1': 'new', 'k2': 'v2'},)");

  EXPECT_EQ(engine_->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_CN"), 7);
  EXPECT_EQ(engine_->set_values({{"b", "2"}, {"a", "1"}}), 5);
  std::vector<int> out = {1};
  EXPECT_EQ(engine_->push_chars({97, 8}, out), 0);
  EXPECT_EQ(out, (std::vector<int>{1, 3, 4}));
  std::vector<int> points_out;
  EXPECT_EQ(engine_->push_coordinates({{1, 2}, {-3, 4}}, points_out), 0);
  EXPECT_EQ(points_out, std::vector<int>{9});
  const std::string voice("a\0b\0", 4);
  EXPECT_EQ(engine_->push_voice_data(reinterpret_cast<const unsigned char*>(voice.data()), 4, true),
            8);
  EXPECT_EQ(engine_->push_voice_data(nullptr, 0, false), 8);
  EXPECT_EQ(engine_->page_up(), 11);
  EXPECT_EQ(engine_->page_down(), 12);
  EXPECT_EQ(engine_->select_candidate(t_candidate_type::pinyin, 4), 13);
  EXPECT_EQ(engine_->clear(), 14);
  EXPECT_EQ(engine_->destroy(), -15);
  is::engine::tagResult result;
  result.candidates[t_candidate_type::pinyin] = {"stale"};
  result.page_size = 9;
  EXPECT_EQ(engine_->acquire_result(result), 2);
  EXPECT_EQ(result.candidates[t_candidate_type::result], (std::vector<std::string>{"甲乙", "b"}));
  EXPECT_EQ(result.candidates[t_candidate_type::pinyin], std::vector<std::string>{"pin"});
  EXPECT_EQ(result.composition, "comp");
  EXPECT_EQ(result.commit, "commit");
  EXPECT_EQ(result.hint, "hint");
  EXPECT_EQ(result.page_size, -1);
  std::map<std::string, std::string> information = {{"k1", "keep"}};
  EXPECT_EQ(engine_->acquire_information({"k1", "k2"}, information), 0);
  EXPECT_EQ(information, (std::map<std::string, std::string>{{"k1", "keep"}, {"k2", "v2"}}));

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SetMode", "'kb_zh_cn_pc_pinyin_26key', 'zh_CN'"},
      {"SetValues", "{'a': '1', 'b': '2'}"},
      {"PushChars", "[97, 8]"},
      {"PushCoordinates", "[(1, 2), (-3, 4)]"},
      {"PushVoiceData", printed_bytes(voice) + ", 4, true"},
      {"PushVoiceData", printed_bytes("") + ", 0, false"},
      {"PageUp", ""},
      {"PageDown", ""},
      {"SelectCandidate", "1, 4"},
      {"Clear", ""},
      {"Destroy", ""},
      {"AcquireResult", ""},
      {"AcquireInformation", "['k1', 'k2']"},
  };
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].args, expected[i].second) << calls[i].method;
    EXPECT_EQ(calls[i].uid, kIdentity) << "the identity goes out unchanged";
  }

  // Empty lists create no candidate list.
  fake_->answer("AcquireResult", "(@as [], @as [], '', '', '', 0)");
  EXPECT_EQ(engine_->acquire_result(result), 0);
  EXPECT_TRUE(result.candidates.empty());
}

TEST_P(EngineDbusTest, AbsentServiceFailsAndATakenNameServesTheSameEngine) {
  ASSERT_TRUE(fake_->drop_name());
  IEngine* engine = acquire(write_ini("absent.ini", 120000, 120000));
  ASSERT_NE(engine, nullptr);
  Recorder events;
  engine->install(0, Recorder::record, &events);
  std::vector<int> out = {1};
  std::map<std::string, std::string> information = {{"k", "v"}};
  is::engine::tagResult result;
  EXPECT_EQ(engine->push_chars({97}, out), -1);
  EXPECT_EQ(engine->acquire_information({"k"}, information), -1);
  EXPECT_EQ(engine->page_up(), -1);
  EXPECT_EQ(engine->acquire_result(result), -1);
  EXPECT_EQ(out, std::vector<int>{1});
  EXPECT_EQ(information.size(), 1u);
  EXPECT_EQ(result.page_size, -1);
  EXPECT_TRUE(fake_->calls().empty());

  ASSERT_TRUE(fake_->take_name());
  EXPECT_EQ(engine->page_up(), 0);
  EXPECT_EQ(fake_->calls().size(), 1u);
  fake_->emit(key_, 77, "back", 4);
  auto seen = events.until(77);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, "back");
  destroy_engine(type_.c_str(), engine);
}

TEST_P(EngineDbusTest, ATimeOutOrAnErrorReplyIsFinal) {
  // A short time-out from the first call on.
  IEngine* quick = acquire(write_ini("quick.ini", 300, 300));
  ASSERT_NE(quick, nullptr);
  fake_->hold("PushChars");
  std::vector<int> out = {1};
  EXPECT_EQ(quick->push_chars({97}, out), -1);
  EXPECT_EQ(out, std::vector<int>{1});
  ASSERT_TRUE(fake_->wait_calls(1));
  fake_->release_held();
  // Typed once: the service got the key and was not asked again.
  EXPECT_EQ(quick->page_down(), 0);
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "PushChars");
  EXPECT_EQ(calls[1].method, "PageDown");
  destroy_engine(type_.c_str(), quick);

  fake_->clear_calls();
  fake_->fail("SelectCandidate", "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(engine_->select_candidate(t_candidate_type::result, 0), -1);
  EXPECT_EQ(fake_->calls().size(), 1u);
}

std::vector<std::string> methods(const std::vector<FakeEngineService::tagCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.method);
  return out;
}

// What the caller clears leaves the client's replay log whether or not the
// service got the call: a new owner gets the mode again, never the letters
// cleared on screen.
TEST_P(EngineDbusTest, ACompositionClearedWhileTheServiceWasAwayNeverComesBack) {
  ASSERT_EQ(engine_->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn"), 0);
  std::vector<int> out;
  ASSERT_EQ(engine_->push_chars({'n'}, out), 0);
  ASSERT_EQ(engine_->push_chars({'i'}, out), 0);
  ASSERT_TRUE(fake_->drop_name());
  EXPECT_EQ(engine_->clear(), -1);
  fake_.reset();
  fake_ = std::make_unique<FakeEngineService>();  // a new owner
  ASSERT_TRUE(fake_->ok());
  EXPECT_EQ(engine_->page_up(), 0);
  const auto seen = methods(fake_->calls());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "PushChars"), 0) << "the letters came back";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "PageUp");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "SetMode"), seen.end()) << "the mode is kept";
}

// A clear that got no answer in time is sent again before the next call: the
// owner that answers late holds nothing the screen no longer shows.
TEST_P(EngineDbusTest, AClearThatTimedOutGoesAgainFirst) {
  IEngine* quick = acquire(write_ini("quick-clear.ini", 300, 300));
  ASSERT_NE(quick, nullptr);
  std::vector<int> out;
  ASSERT_EQ(quick->push_chars({'n'}, out), 0);
  fake_->clear_calls();
  fake_->hold("Clear");
  EXPECT_EQ(quick->clear(), -1);
  ASSERT_TRUE(fake_->wait_calls(1));
  fake_->release_held();
  EXPECT_EQ(quick->page_down(), 0);
  EXPECT_EQ(methods(fake_->calls()), (std::vector<std::string>{"Clear", "Clear", "PageDown"}));
  fake_->clear_calls();
  EXPECT_EQ(quick->page_down(), 0);
  EXPECT_EQ(methods(fake_->calls()), std::vector<std::string>{"PageDown"});
  destroy_engine(type_.c_str(), quick);
}

// While the service is late (the last call got no answer in time), a clear
// is not sent and waited for: a key that only clears is applied at once. It
// goes before the next call.
TEST_P(EngineDbusTest, AClearWhileTheServiceIsLateIsNotWaitedFor) {
  IEngine* quick = acquire(write_ini("quick-late.ini", 300, 300));
  ASSERT_NE(quick, nullptr);
  std::vector<int> out;
  ASSERT_EQ(quick->push_chars({'n'}, out), 0);
  fake_->clear_calls();
  fake_->hold("PageDown");
  EXPECT_EQ(quick->page_down(), -1);
  ASSERT_TRUE(fake_->wait_calls(1));
  fake_->clear_calls();
  EXPECT_EQ(quick->clear(), -1);
  fake_->release_held();
  EXPECT_EQ(quick->page_up(), 0);
  EXPECT_EQ(methods(fake_->calls()), (std::vector<std::string>{"Clear", "PageUp"}));
  fake_->clear_calls();
  EXPECT_EQ(quick->clear(), 0);
  EXPECT_EQ(methods(fake_->calls()), std::vector<std::string>{"Clear"});
  destroy_engine(type_.c_str(), quick);
}

TEST_P(EngineDbusTest, OnlyTheOwnersEventsOfThisIdentityArriveClipped) {
  fake_->emit(key_, 1, "own", 3);
  fake_->emit(is::engine::engine_context_key("other#im.module=fcitx5|im.name=vexa"), 2, "x", 1);
  fake_->emit(kIdentity, 3, "not the key", 11);
  fake_->emit_from_stranger(key_, 4, "forged", 6);
  fake_->emit(key_, 5, std::string(1, '\0'), 0);
  fake_->emit(key_, 6, "", 0);
  fake_->emit(key_, 7, "abc", 100);
  fake_->emit(key_, 8, "abcdef", 2);
  auto seen = sentinel();
  ASSERT_EQ(seen.size(), 6u);
  const std::vector<std::pair<int, std::string>> expected = {{1, "own"}, {5, ""},   {6, ""},
                                                             {7, "abc"}, {8, "ab"}, {999, "end"}};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].code, expected[i].first);
    EXPECT_EQ(seen[i].data, expected[i].second);
  }
}

// The Qt client's Events reach the engine through its EngineSignalHandler,
// a class of the client library whose meta-object declares the one slot.
TEST_P(EngineDbusTest, EveryEventGoesThroughTheClientsReceiver) {
  const int before = CountingApplication::handler_deliveries;
  fake_->emit(key_, 1, "a", 1);
  fake_->emit(key_, 2, "b", 1);
  ASSERT_EQ(sentinel().size(), 3u);
  if (GetParam() != "qdbus") return;  // GDBus: the proxy's own signal
  EXPECT_EQ(CountingApplication::handler_deliveries - before, 3);
  const auto* meta = static_cast<const QMetaObject*>(
      dlsym(RTLD_DEFAULT, "_ZN2is6engine19EngineSignalHandler16staticMetaObjectE"));
  ASSERT_NE(meta, nullptr) << "libvexa-engine-client-qdbus exports no EngineSignalHandler";
  EXPECT_STREQ(meta->className(), "is::engine::EngineSignalHandler");
  EXPECT_EQ(meta->methodCount() - meta->methodOffset(), 1);
  EXPECT_GE(meta->indexOfSlot("callback_handler(QString,int,QByteArray,uint)"), 0);
}

TEST_P(EngineDbusTest, ReinitialisationsKeepOneCallbackPerEventAndNoFds) {
  int fds = 0;
  for (int round = 0; round < 21; ++round) {
    if (round == 1) fds = open_fds();  // after the first round's lasting set-up
    // A failure that never reached the service re-initialises and repeats.
    fake_->fail("PageUp", "org.freedesktop.DBus.Error.ServiceUnknown");
    fake_->clear_calls();
    EXPECT_EQ(engine_->page_up(), -1);
    EXPECT_EQ(fake_->calls().size(), 2u);
    fake_->fail("PageUp", "");
    EXPECT_EQ(engine_->page_up(), 0);
    EXPECT_EQ(sentinel(round).size(), 1u);
    // A new engine for another INI path, events and all, then gone.
    IEngine* other = acquire(write_ini("round.ini", 120000, 120000));
    ASSERT_NE(other, nullptr);
    Recorder other_events;
    other->install(0, Recorder::record, &other_events);
    EXPECT_EQ(other->clear(), 0);
    fake_->emit(key_, 1000 + round, "", 0);
    EXPECT_EQ(other_events.until(1000 + round).size(), 1u);
    EXPECT_EQ(events_.until(1000 + round).size(), 1u);
    destroy_engine(type_.c_str(), other);
  }
  // A closed connection's socket is let go on GDBus's worker thread: wait for
  // transient descriptors to close (30 s safety net).
  for (int i = 0; i < 3000 && open_fds() > fds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(open_fds(), fds);
  EXPECT_EQ(events_.count(), 0u);
}

TEST_P(EngineDbusTest, DestroyWhileEventsStream) {
  for (int round = 0; round < 5; ++round) {
    IEngine* other = acquire(write_ini("stream.ini", 120000, 120000));
    ASSERT_NE(other, nullptr);
    Recorder other_events;
    other->install(0, Recorder::record, &other_events);
    EXPECT_EQ(other->clear(), 0);
    fake_->stream(key_, 42, 200);
    other_events.until(42);  // streaming has reached it
    destroy_engine(type_.c_str(), other);
  }
  sentinel();
}

TEST_P(EngineDbusTest, RefusesNegativeVoiceSizesWithoutACall) {
  EXPECT_EQ(engine_->push_voice_data(reinterpret_cast<const unsigned char*>("ab"), -1, true), -1);
  EXPECT_EQ(engine_->push_voice_data(nullptr, 5, true), -1);
  EXPECT_TRUE(fake_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineDbusTest, ::testing::Values("gdbus", "qdbus"),
                         [](const auto& info) { return info.param; });

// The libdbus client refuses everything and touches nothing.
TEST(EngineDbusStub, RefusesEveryOperation) {
  std::string ini = std::string(getenv("VEXA_TEST_SCRATCH")) + "/dbus.ini";
  test_files::write_file(ini, std::string("[runtime]\ntype=dbus\n[client]\ndbus=") +
                                  VEXA_TEST_CLIENT_DIR + "/libvexa-engine-client-dbus.so\n");
  const char* type = "ini";
  IEngine* engine = acquire_engine(&type, ini.c_str(), kIdentity.c_str());
  ASSERT_NE(engine, nullptr);
  EXPECT_STREQ(type, "dbus");
  const char* again_type = "ini";
  EXPECT_EQ(acquire_engine(&again_type, ini.c_str(), kIdentity.c_str()), engine);
  is::engine::tagResult result;
  result.composition = "kept";
  result.page_size = 5;
  std::vector<int> out = {1};
  std::map<std::string, std::string> information = {{"k", "v"}};
  const unsigned char voice[] = {1, 2};
  const int answers[] = {engine->acquire_result(result),
                         engine->acquire_information({"k"}, information),
                         engine->push_chars({97}, out),
                         engine->push_coordinates({{1, 2}}, out),
                         engine->push_voice_data(voice, 2, true),
                         engine->select_candidate(t_candidate_type::result, 1),
                         engine->page_up(),
                         engine->page_down(),
                         engine->set_values({{"a", "b"}}),
                         engine->set_mode("m", "l"),
                         engine->clear(),
                         engine->destroy()};
  for (int answer : answers) EXPECT_EQ(answer, -1);
  EXPECT_EQ(result.composition, "kept");
  EXPECT_EQ(result.page_size, 5);
  EXPECT_EQ(out, std::vector<int>{1});
  EXPECT_EQ(information.size(), 1u);
  destroy_engine(type, engine);
}

}  // namespace
}  // namespace vexa::test_engine_dbus
