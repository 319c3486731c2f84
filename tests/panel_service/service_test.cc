// The panel service plug-ins on a private bus, driven through the host with the
// scripted panel as their "inner" library. One body runs against both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "file_text.h"
#include "harness.h"
#include "thread_count.h"

namespace vexa::test_panel {
namespace {

const std::string kFcitx5 = "tester#im.module=fcitx5|im.name=vexa";

using vexa::test_files::thread_count;

std::string interface_block(const std::string& xml) {
  auto begin = xml.find("  <interface name=\"com.vexa.panel\">");
  auto end = xml.find("  </interface>\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return xml.substr(begin, end + 15 - begin);
}

class ServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::remove(record_path().c_str());
    ini_ = stage_application(build_paths().scripted_panel);
    service_ = std::make_unique<ServiceProcess>(plugin(), ini_);
    ASSERT_TRUE(caller_.wait_for_service()) << service_->output();
    uid_ = signed_identity(kFcitx5);
  }

  std::string plugin() const { return "libvexa-panel-service-" + GetParam() + ".so"; }
  bool is_qt() const { return GetParam() == "qdbus"; }

  int script(const std::string& uid, const std::string& key, const std::string& value) {
    return caller_.call_ret("RewriteEngineStat",
                            g_variant_new("(sssb)", uid.c_str(), key.c_str(), value.c_str(), 0));
  }

  PrivateBus bus_;
  std::string ini_;
  std::unique_ptr<ServiceProcess> service_;
  BusCaller caller_;
  std::string uid_;
};

TEST_P(ServiceTest, PublishesTheInterfaceDescription) {
  GVariant* reply = g_dbus_connection_call_sync(
      caller_.connection(), "com.vexa.panel", "/com/vexa/panel",
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  std::string source = vexa::test_files::read_file(std::string(VEXA_TEST_SOURCE_DIR) +
                                                   "/src/panel/src/gdbus/com.vexa.panel.xml");
  std::string expected = interface_block(source);
  ASSERT_FALSE(expected.empty());
  if (is_qt()) {
    EXPECT_EQ(interface_block(xml), expected);
  } else {
    // Same content: parse both and compare the generated texts.
    auto canonical = [](const std::string& text) {
      GDBusNodeInfo* node =
          g_dbus_node_info_new_for_xml(("<node>" + text + "</node>").c_str(), nullptr);
      if (node == nullptr) return std::string();
      GString* out = g_string_new(nullptr);
      g_dbus_interface_info_generate_xml(node->interfaces[0], 0, out);
      std::string result = out->str;
      g_string_free(out, TRUE);
      g_dbus_node_info_unref(node);
      return result;
    };
    EXPECT_EQ(canonical(interface_block(xml)), canonical(expected));
    EXPECT_NE(canonical(expected), "");
  }
  g_variant_unref(reply);
}

TEST_P(ServiceTest, ForwardsEveryMethodWithItsArguments) {
  ASSERT_EQ(script(uid_, "script.answer", "show=3"), 0);
  struct tagCase {
    const char* method;
    GVariant* args;
    const char* record;  // the operation and arguments the panel saw
    int ret;
  };
  const char* u = uid_.c_str();
  tagCase cases[] = {
      {"Show", g_variant_new("(ss)", u, "status"), "\tshow\tstatus", 3},
      {"Hide", g_variant_new("(ss)", u, "composition"), "\thide\tcomposition", 0},
      {"Page", g_variant_new("(sss)", u, "softkeyboard", "p2"), "\tpage\tsoftkeyboard\tp2", 0},
      {"Move", g_variant_new("(ssii)", u, "status", -5, 7), "\tmove\tstatus\t-5\t7", 0},
      {"Skin", g_variant_new("(ss)", u, "dark"), "\tskin\tdark", 0},
      {"Mode", g_variant_new("(sss)", u, "kb_zh", "zh_CN"), "\tmode\tkb_zh\tzh_CN", 0},
      {"Resize", g_variant_new("(ssii)", u, "status", 30, 40), "\tresize\tstatus\t30\t40", 0},
      {"CheckWindowVirtual", g_variant_new("(s)", u), "\tcheck_window_virtual", 0},
      {"KeyDown", g_variant_new("(su)", u, 0x41u), "\tkey_down\t65", 0},
      {"KeyUp", g_variant_new("(su)", u, 0xffffffffu), "\tkey_up\t-1", 0},
      {"TouchDown", g_variant_new("(ssii)", u, "t9keyboard", 1, 2),
       "\ttouch_down\tt9keyboard\t1\t2", 0},
      {"TouchUp", g_variant_new("(ssii)", u, "t9keyboard", 3, 4), "\ttouch_up\tt9keyboard\t3\t4",
       0},
      {"TouchMove", g_variant_new("(ssii)", u, "t9keyboard", 5, 6),
       "\ttouch_move\tt9keyboard\t5\t6", 0},
      {"RewriteEngineStat", g_variant_new("(sssb)", u, "k", "v", 1),
       "\trewrite_engine_stat\tk\tv\ttrue", 0},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_EQ(caller_.call_ret(c.method, c.args, &error), c.ret) << c.method << error;
    EXPECT_EQ(count_records(c.record), 1u) << c.method;
  }
  // Every call was made by one panel for the identity, with its unsigned form.
  for (const auto& line : record_lines()) EXPECT_EQ(line.rfind(kFcitx5 + "\t", 0), 0u) << line;

  ASSERT_EQ(script(uid_, "script.value", "值"), 0);
  GVariant* reply = caller_.call("AcquireEngineStat", g_variant_new("(ss)", u, "current_mode"));
  ASSERT_NE(reply, nullptr);
  const gchar* value = nullptr;
  gint ret = -9;
  g_variant_get(reply, "(&si)", &value, &ret);
  EXPECT_STREQ(value, "值");
  EXPECT_EQ(ret, 0);
  g_variant_unref(reply);
}

// A front-end waits for a key at most 5 s (the start time-out) and then
// passes the key on itself. A key answered later is answered as not handled,
// and keys that waited past the time-out behind it are not run at all: no key
// is both passed on and applied.
TEST_P(ServiceTest, KeysPastTheCallersTimeOutAreNotApplied) {
  if (is_qt()) GTEST_SKIP() << "the Qt D-Bus service does not see when a call arrived";
  const std::string uid = uid_;
  ASSERT_EQ(script(uid, "script.answer", "key_down=1"), 0);
  ASSERT_EQ(script(uid, "script.delay", "key_down=5200"), 0);
  // Both sent at once: the second arrives while the first runs.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::map<guint, int> answers;
  struct Call {
    std::map<guint, int>* answers;
    guint key;
  };
  for (guint key : {0x41u, 0x42u}) {
    g_dbus_connection_call(
        caller_.connection(), "com.vexa.panel", "/com/vexa/panel", "com.vexa.panel", "KeyDown",
        g_variant_new("(su)", uid.c_str(), key), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
        25000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          gint ret = INT_MIN;
          if (reply != nullptr) {
            g_variant_get(reply, "(i)", &ret);
            g_variant_unref(reply);
          }
          (*call->answers)[call->key] = ret;
          delete call;
        },
        new Call{&answers, key});
  }
  while (answers.size() < 2) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(answers[0x41u], 0) << "answered after the time-out";
  EXPECT_EQ(answers[0x42u], 0) << "waited past the time-out";
  EXPECT_EQ(count_records("\tkey_down\t65"), 1u);
  EXPECT_EQ(count_records("\tkey_down\t66"), 0u) << "never run";
  // In time again: applied and answered.
  ASSERT_EQ(script(uid, "script.delay", "key_down=0"), 0);
  EXPECT_EQ(caller_.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 0x43u)), 1);
}

// Sends the KeyDown calls of `keys` at once and returns their answers in order.
std::vector<int> key_downs_at_once(BusCaller& caller, const std::string& uid,
                                   const std::vector<guint>& keys) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::vector<int> answers(keys.size(), INT_MIN);
  size_t left = keys.size();
  struct Call {
    int* answer;
    size_t* left;
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    g_dbus_connection_call(
        caller.connection(), "com.vexa.panel", "/com/vexa/panel", "com.vexa.panel", "KeyDown",
        g_variant_new("(su)", uid.c_str(), keys[i]), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
        25000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) {
            g_variant_get(reply, "(i)", call->answer);
            g_variant_unref(reply);
          }
          --*call->left;
          delete call;
        },
        new Call{&answers[i], &left});
  }
  while (left > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return answers;
}

// A caller that gives its key deadline has its keys of that identity judged
// late against it, counted from the end of its key before each on the
// identity's lane; its other identities, and other callers, keep the
// service's own bound (the start time-out, 5 s).
TEST_P(ServiceTest, KeysAreLateByTheDeadlineTheirCallerGave) {
  if (is_qt()) GTEST_SKIP() << "the Qt D-Bus service does not see when a call arrived";
  const std::string other = signed_identity("other#im.module=fcitx5|im.name=vexa");
  EXPECT_EQ(script(uid_, "__key_deadline__x", ""), -1);
  EXPECT_EQ(script(uid_, "__key_deadline__1500", ""), 0);
  EXPECT_EQ(count_records("__key_deadline__"), 0u) << "the service's, not the panel's";
  for (const std::string& uid : {uid_, other}) {
    ASSERT_EQ(script(uid, "script.answer", "key_down=1"), 0);
    ASSERT_EQ(script(uid, "script.delay", "key_down=1700"), 0);
  }
  struct Case {
    const char* name;
    const std::string& uid;
    std::vector<guint> keys;
    std::vector<int> answers;
  };
  const Case cases[] = {
      {"past the caller's deadline", uid_, {0x41u}, {0}},
      {"another identity: the service's bound", other, {0x42u}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_downs_at_once(caller_, c.uid, c.keys), c.answers);
  }
  // Two keys at once, each 1 s: the second waits the first out, and is in
  // time by its wait from the first one's end.
  ASSERT_EQ(script(uid_, "script.delay", "key_down=1000"), 0);
  EXPECT_EQ(key_downs_at_once(caller_, uid_, {0x43u, 0x44u}), (std::vector<int>{1, 1}));
  EXPECT_EQ(count_records("\tkey_down\t68"), 1u);
}

TEST_P(ServiceTest, AnswersRectanglesAndRenderDataByTheReplyConventions) {
  struct tagRect {
    const char* rect;
    int answer;
    int x, y, w, h;
  } rects[] = {{"1,2,30,40", 0, 1, 2, 30, 40},
               {"1,2,0,40", 0, 0, 0, 0, 0},
               {"1,2,30,40", -2, -1, -1, -1, -1}};
  for (const auto& r : rects) {
    script(uid_, "script.rect", r.rect);
    script(uid_, "script.answer", "acquire_window_rect=" + std::to_string(r.answer));
    GVariant* reply =
        caller_.call("AcquireWindowRect", g_variant_new("(ss)", uid_.c_str(), "status"));
    ASSERT_NE(reply, nullptr);
    gint x, y, w, h, ret;
    g_variant_get(reply, "(iiiii)", &x, &y, &w, &h, &ret);
    EXPECT_EQ(std::vector<int>({x, y, w, h, ret}), std::vector<int>({r.x, r.y, r.w, r.h, r.answer}))
        << r.rect << " " << r.answer;
    g_variant_unref(reply);
  }
  struct tagRender {
    const char* render;
    int answer;
    std::string data;
    int w, h, size;
  } renders[] = {{"2,1,4,abcd", 0, "abcd", 2, 1, 4},
                 {"none", 0, std::string(1, '\0'), 0, 0, 1},
                 {"2,1,4,abcd", -1, std::string(1, '\0'), -1, -1, 1}};
  for (const auto& r : renders) {
    script(uid_, "script.render", r.render);
    script(uid_, "script.answer", "acquire_render_data=" + std::to_string(r.answer));
    GVariant* reply =
        caller_.call("AcquireRenderData", g_variant_new("(ss)", uid_.c_str(), "status"));
    ASSERT_NE(reply, nullptr);
    GVariant* data = nullptr;
    gint w, h, size, ret;
    g_variant_get(reply, "(@ayiiii)", &data, &w, &h, &size, &ret);
    gsize n = 0;
    const char* bytes = static_cast<const char*>(g_variant_get_fixed_array(data, &n, 1));
    EXPECT_EQ(std::string(bytes, n), r.data) << r.render;
    EXPECT_EQ(std::vector<int>({w, h, size, ret}), std::vector<int>({r.w, r.h, r.size, r.answer}));
    g_variant_unref(data);
    g_variant_unref(reply);
  }
}

TEST_P(ServiceTest, AnswersTheWorkareaAsItsTransportDoes) {
  std::string error;
  GVariant* reply =
      caller_.call("AcquireWorkarea", g_variant_new("(sii)", uid_.c_str(), 10, 10), &error);
  if (!is_qt()) {
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(error.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << error;
    EXPECT_NE(error.find("Method AcquireWorkarea is not implemented on interface com.vexa.panel"),
              std::string::npos)
        << error;
    return;
  }
  ASSERT_NE(reply, nullptr) << error;
  gint x, y, w, h, ret;
  g_variant_get(reply, "(iiiii)", &x, &y, &w, &h, &ret);
  EXPECT_EQ(ret, 0);  // the offscreen platform has one screen
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  g_variant_unref(reply);
  EXPECT_EQ(count_records("acquire_workarea"), 0u);  // not a panel's question
}

TEST_P(ServiceTest, RelaysEventsAsSignalsOfTheIdentity) {
  BusCaller monitor;  // listens on the bus, never calls with the identity
  // A call of its own makes sure its subscription is in place.
  std::string watcher = signed_identity("watcher#im.module=fcitx5|im.name=vexa");
  monitor.call_ret("CheckWindowVirtual", g_variant_new("(s)", watcher.c_str()));
  script(uid_, "script.emit", "1025:你好");
  script(uid_, "script.emit", "1026");
  script(uid_, "script.emit", "1036:ignored");
  ASSERT_TRUE(caller_.wait_signals(2));
  caller_.pump(std::chrono::milliseconds(200));
  auto signals = caller_.signals();
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].name, "Commit");
  EXPECT_EQ(signals[0].uid, kFcitx5);
  EXPECT_EQ(signals[0].data, std::string("你好") + '\0');
  EXPECT_EQ(signals[0].size, 7u);
  EXPECT_EQ(signals[1].name, "Close");
  EXPECT_EQ(signals[1].size, 0u);
  EXPECT_EQ(signals[1].data, is_qt() ? std::string() : std::string(1, '\0'));
  // Every signal goes to the identity's callers only: typed text, and where
  // its windows are and how large.
  const char* events[] = {"1035:ni", "1027:cand", "1029:cand", "1031:cand", "1033:cand"};
  for (const char* event : events) script(uid_, "script.emit", event);
  ASSERT_TRUE(caller_.wait_signals(2 + std::size(events)));
  EXPECT_EQ(caller_.signals()[2].name, "Preedit");
  EXPECT_EQ(caller_.signals()[3].name, "CreateRealWindow");
  EXPECT_EQ(caller_.signals()[5].name, "SizeChanged");
  // The monitor's first signal is one of its own identity: sent after all of
  // the above, on the same connection of the service.
  monitor.call_ret("RewriteEngineStat",
                   g_variant_new("(sssb)", watcher.c_str(), "script.emit", "1029:own", 0));
  ASSERT_TRUE(monitor.wait_signals(1));
  EXPECT_EQ(monitor.signals()[0].name, "ShowWindow");
  EXPECT_EQ(monitor.signals()[0].data, std::string("own") + '\0');
}

TEST_P(ServiceTest, KeepsOnePanelPerIdentityAndFallsBackForRefusedOnes) {
  caller_.call_ret("KeyDown", g_variant_new("(su)", uid_.c_str(), 65u));
  caller_.call_ret("KeyDown", g_variant_new("(su)", uid_.c_str(), 66u));
  EXPECT_EQ(count_records(kFcitx5 + "\tinstall\t0"), 1u);
  EXPECT_EQ(count_records(kFcitx5 + "\tcreate_windows"), 1u);

  std::string refused = signed_identity("tester#im.module=fcitx5|im.name=vexa|refuse=1");
  EXPECT_EQ(caller_.call_ret("Show", g_variant_new("(ss)", refused.c_str(), "status")), -2);
  EXPECT_EQ(caller_.call_ret("KeyDown", g_variant_new("(su)", refused.c_str(), 65u)), 0);
  EXPECT_EQ(count_records("refuse=1\trefused"), 2u);  // asked again on the next call
  // An identity without a valid signature is refused too.
  EXPECT_EQ(caller_.call_ret("Show", g_variant_new("(ss)", kFcitx5.c_str(), "status")), -2);
}

// The GDBus service answers an identity's first read before it makes the
// identity's windows, which it makes next, unasked, and before any other
// call; a first call of another kind finds them made.
TEST_P(ServiceTest, MakesTheWindowsOfAFirstReadAfterItsAnswer) {
  const std::string reader = "reader#im.module=fcitx5|im.name=vexa";
  const std::string signed_reader = signed_identity(reader);
  GVariant* reply = caller_.call("AcquireEngineStat",
                                 g_variant_new("(ss)", signed_reader.c_str(), "supported_modals"));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // safety net
  while (count_records(reader + "\tcreate_windows") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    caller_.pump(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count_records(reader + "\tcreate_windows"), 1u) << "made without another call";
  EXPECT_EQ(caller_.call_ret("Show", g_variant_new("(ss)", signed_reader.c_str(), "status")), 0);
  std::vector<std::string> order;
  for (const auto& line : record_lines()) {
    if (line.rfind(reader + "\t", 0) != 0) continue;
    const std::string operation = line.substr(reader.size() + 1);
    if (operation.rfind("create_windows", 0) == 0 ||
        operation.rfind("acquire_engine_stat", 0) == 0 || operation.rfind("show", 0) == 0) {
      order.push_back(operation.substr(0, operation.find('\t')));
    }
  }
  const std::vector<std::string> read_first = {"acquire_engine_stat", "create_windows", "show"};
  const std::vector<std::string> windows_first = {"create_windows", "acquire_engine_stat", "show"};
  EXPECT_EQ(order, is_qt() ? windows_first : read_first);

  // Made on the identity's own lane, before its next call: another
  // identity's calls go on beside it.
  const std::string other = "other#im.module=fcitx5|im.name=vexa";
  const std::string signed_other = signed_identity(other);
  reply = caller_.call("AcquireEngineStat", g_variant_new("(ss)", signed_other.c_str(), "k"));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_EQ(caller_.call_ret("KeyDown", g_variant_new("(su)", uid_.c_str(), 65u)), 0);
  EXPECT_EQ(caller_.call_ret("Show", g_variant_new("(ss)", signed_other.c_str(), "status")), 0);
  EXPECT_EQ(count_records(other + "\tcreate_windows"), 1u);
  EXPECT_EQ(count_records(kFcitx5 + "\tcreate_windows"), 1u);
}

// Live panels stay under the bound whatever the number of identities, and
// the service starts no thread for any of them; a released panel asked for
// again is set up as at first use.
TEST_P(ServiceTest, ManyIdentitiesKeepAtMostTheBoundOfPanels) {
  constexpr int kIdentities = 1000;
  size_t threads = 0;
  for (int i = 0; i < kIdentities; ++i) {
    std::string uid = signed_identity("u" + std::to_string(i) + "#im.module=fcitx5|im.name=vexa");
    ASSERT_EQ(caller_.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 65u)), 0) << i;
    if (i == 0) threads = thread_count(service_->pid());
  }
  // Threads of the start that end on their own may still run at the first
  // call: the count may fall, and grow only by the lanes' idle workers
  // (kept for the next calls, never one per identity).
  constexpr size_t kIdleLaneWorkers = 4;
  EXPECT_LE(thread_count(service_->pid()), threads + kIdleLaneWorkers);
  EXPECT_EQ(count_records("\tcreated"), static_cast<size_t>(kIdentities));
  EXPECT_LE(count_records("\tcreated") - count_records("\tdestroyed"), 16u);
  std::string first = signed_identity("u0#im.module=fcitx5|im.name=vexa");
  caller_.call_ret("KeyDown", g_variant_new("(su)", first.c_str(), 65u));
  EXPECT_EQ(count_records("u0#im.module=fcitx5|im.name=vexa\tinstall\t0"), 2u);
  EXPECT_EQ(count_records("u0#im.module=fcitx5|im.name=vexa\tcreate_windows"), 2u);
}

// A panel lives until the process ends: what one connection set in it
// holds on the next, after the first left the bus, and its signals go to the
// connection that calls now.
TEST_P(ServiceTest, APanelOutlivesTheConnectionsThatUsedIt) {
  const std::string identity = "kept#im.module=fcitx5|im.name=vexa";
  const std::string kept = signed_identity(identity);
  std::string first_name;
  {
    BusCaller first;
    first_name = g_dbus_connection_get_unique_name(first.connection());
    ASSERT_EQ(first.call_ret("Mode", g_variant_new("(sss)", kept.c_str(), "chinese", "zh")), 0);
    ASSERT_EQ(first.call_ret("RewriteEngineStat", g_variant_new("(sssb)", kept.c_str(),
                                                                "script.value", "set before", 0)),
              0);
  }
  // Gone from the bus: the service is told before it reads a later call.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // safety net
  for (bool owned = true; owned && std::chrono::steady_clock::now() < deadline;) {
    GVariant* reply = g_dbus_connection_call_sync(
        caller_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", first_name.c_str()),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    owned = has;
    if (owned) caller_.pump(std::chrono::milliseconds(10));
  }
  GVariant* reply = caller_.call("AcquireEngineStat", g_variant_new("(ss)", kept.c_str(), "mode"));
  ASSERT_NE(reply, nullptr);
  const gchar* value = nullptr;
  gint32 ret = -1;
  g_variant_get(reply, "(&si)", &value, &ret);
  EXPECT_EQ(std::string(value), "set before");
  EXPECT_EQ(ret, 0);
  g_variant_unref(reply);
  script(kept, "script.emit", "1025:after");
  ASSERT_TRUE(caller_.wait_signals(1));
  EXPECT_EQ(caller_.signals()[0].data, std::string("after") + '\0');
  EXPECT_EQ(count_records(identity + "\tcreated"), 1u);
  EXPECT_EQ(count_records(identity + "\tinstall\t0"), 1u);
  EXPECT_EQ(count_records(identity + "\tdestroyed"), 0u);
  EXPECT_EQ(count_records(identity + "\tmode\tchinese\tzh"), 1u);
}

TEST_P(ServiceTest, RefusesCallersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  std::string out =
      run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "/usr/bin/dbus-send", "--print-reply", "--dest=com.vexa.panel",
                   "/com/vexa/panel", "com.vexa.panel.KeyDown", "string:" + uid_, "uint32:65"});
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
  EXPECT_EQ(count_records("\tkey_down"), 0u);
}

// A setting that is not UTF-8 (written through another transport) reaches a
// reply as a valid string, even where a GLib critical would end the service.
TEST_P(ServiceTest, SettingsThatAreNotUtf8AnswerValidStrings) {
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->wait_exit(), 0) << service_->output();
  ASSERT_TRUE(caller_.wait_for_no_service());
  service_ = std::make_unique<ServiceProcess>(
      plugin(), ini_, std::map<std::string, std::string>{{"G_DEBUG", "fatal-criticals"}});
  ASSERT_TRUE(caller_.wait_for_service()) << service_->output();
  for (const char* hex : {"61ff62", "c0af", "e4bd", "eda080"}) {
    std::string bytes = hex;
    ASSERT_EQ(script(uid_, "script.value.hex", bytes), 0) << service_->output();
    GVariant* reply = caller_.call("AcquireEngineStat", g_variant_new("(ss)", uid_.c_str(), "k"));
    ASSERT_NE(reply, nullptr) << hex << service_->output();
    const gchar* value = nullptr;
    gint ret = -9;
    g_variant_get(reply, "(&si)", &value, &ret);
    EXPECT_TRUE(g_utf8_validate(value, -1, nullptr)) << hex;
    EXPECT_EQ(ret, 0);
    g_variant_unref(reply);
  }
  EXPECT_EQ(service_->output().find("CRITICAL"), std::string::npos) << service_->output();
}

TEST_P(ServiceTest, StopsInOrderOnSigtermUnderLoad) {
  std::atomic<bool> stop{false};
  auto hammer = [&] {
    BusCaller own;
    while (!stop) {
      std::string error;
      if (own.call_ret("KeyDown", g_variant_new("(su)", uid_.c_str(), 65u), &error) == INT_MIN) {
        break;
      }
    }
  };
  std::thread a(hammer), b(hammer);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_records("\tkey_down") < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  service_->signal(SIGTERM);
  service_->signal(SIGTERM);
  int status = service_->wait_exit();
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(status, 0) << service_->output();
  // No call reached the panel after it was destroyed.
  auto lines = record_lines();
  size_t destroyed = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\tdestroyed") != std::string::npos) destroyed = i;
  }
  if (!is_qt()) {
    ASSERT_LT(destroyed, lines.size());
    EXPECT_EQ(destroyed, lines.size() - 1) << lines.back();
  }
}

// Key presses sent without waiting, each with its D-Bus serial; their
// answers are dispatched by the context this pushes.
class KeySender {
 public:
  explicit KeySender(GDBusConnection* connection) : connection_(connection) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
  }
  ~KeySender() {
    // What has not been answered yet is answered into a context nobody runs.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  guint32 send(const std::string& uid, guint key) {
    return send_call("KeyDown", g_variant_new("(su)", uid.c_str(), key), key);
  }
  // Any call answered by an int, its answer kept under `tag`.
  guint32 send_call(const char* method, GVariant* body, guint tag) {
    GDBusMessage* message = g_dbus_message_new_method_call("com.vexa.panel", "/com/vexa/panel",
                                                           "com.vexa.panel", method);
    g_dbus_message_set_body(message, body);
    const guint key = tag;
    guint32 serial = 0;
    g_dbus_connection_send_message_with_reply(
        connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 120000, &serial, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<std::pair<KeySender*, guint>*>(data);
          GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
              G_DBUS_CONNECTION(source), result, nullptr);
          gint ret = INT_MIN;
          if (reply != nullptr &&
              g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            g_variant_get(g_dbus_message_get_body(reply), "(i)", &ret);
          }
          if (reply != nullptr) g_object_unref(reply);
          answer->first->answers_[answer->second] = ret;
          delete answer;
        },
        new std::pair<KeySender*, guint>(this, key));
    g_object_unref(message);
    return serial;
  }
  // Runs the answers' context until `done` holds (safety net 60 s).
  template <class Done>
  bool wait(Done&& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  const std::map<guint, int>& answers() const { return answers_; }

 private:
  GDBusConnection* connection_;
  GMainContext* context_ = nullptr;
  std::map<guint, int> answers_;
};

// A key whose engine does not answer holds neither the service's bus side
// nor another identity. Its caller's drop note is answered beside it: 1 for
// the key that runs (it is the input method's and is applied when it ends),
// 0 for the key behind it, which never runs then; asked again, the same. The
// other identity's key is answered meanwhile.
TEST_P(ServiceTest, DropNotesAreAnsweredBesideTheKeysTheyName) {
  const std::string gate = std::string(getenv("XDG_RUNTIME_DIR")) + "/key-gate";
  (void)unlink(gate.c_str());  // the other plug-in's run
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  ASSERT_EQ(script(uid_, "script.answer", "key_down=1"), 0);
  ASSERT_EQ(script(uid_, "script.gate", "key_down=" + gate), 0);
  KeySender keys(caller_.connection());
  const guint32 running = keys.send(uid_, 0x41u);
  const guint32 waiting = keys.send(uid_, 0x42u);
  ASSERT_TRUE(keys.wait([] { return count_records("\tkey_down\t65") == 1; }));
  auto drop = [this](guint32 serial) {
    return caller_.call_ret(
        "RewriteEngineStat",
        g_variant_new("(sssb)", uid_.c_str(), "__drop_key__", std::to_string(serial).c_str(), 1));
  };
  const std::string other = signed_identity("other#im.module=fcitx4|im.name=vexa");
  EXPECT_EQ(caller_.call_ret("KeyDown", g_variant_new("(su)", other.c_str(), 0x43u)), 0);
  EXPECT_EQ(drop(waiting), 0);
  EXPECT_EQ(drop(running), 1);
  // A front-end that gave up on the composition has it dropped: after the
  // key that runs, when the panel answers again.
  constexpr guint kClearTag = 0xc1ea;
  keys.send_call("RewriteEngineStat", g_variant_new("(sssb)", uid_.c_str(), "__clear__", "", 1),
                 kClearTag);
  EXPECT_EQ(caller_.call_ret("KeyUp", g_variant_new("(su)", other.c_str(), 0x43u)), 0);
  EXPECT_EQ(count_records("\t__clear__"), 0u) << "behind the key that runs";
  EXPECT_TRUE(keys.answers().empty()) << "the first key still runs";
  const int fd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);  // the key goes on
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(keys.wait([&] { return keys.answers().size() == 3; }));
  EXPECT_EQ(keys.answers().at(0x41u), 1);
  EXPECT_EQ(keys.answers().at(0x42u), 0);
  EXPECT_EQ(count_records("\tkey_down\t66"), 0u) << "dropped before it began";
  EXPECT_EQ(count_records("\t__clear__"), 1u);
  EXPECT_EQ(drop(running), 1);
  EXPECT_EQ(drop(waiting), 0);
  // Not dropped: applied and answered.
  EXPECT_EQ(caller_.call_ret("KeyDown", g_variant_new("(su)", uid_.c_str(), 0x44u)), 1);
}

INSTANTIATE_TEST_SUITE_P(Plugins, ServiceTest, ::testing::Values("gdbus", "qdbus"));

}  // namespace
}  // namespace vexa::test_panel
