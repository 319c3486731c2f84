// The Thrift engine client against real engine processors (the spawner, the
// fake engine module): operations, INI choice, recovery and failures.
#include <spawn.h>
#include <sys/stat.h>

#include <array>
#include <exception>

#include "engine_test_util.h"
#include "vexa/engine/remote_engine.h"
#include "vexa/utility/identity.h"

extern char** environ;

namespace vexa::test_engine {
namespace {

using is::engine::IEngine;

// A caller never sees an exception: one reaching std::terminate fails loudly.
[[noreturn]] void Terminated() {
  std::fputs("std::terminate reached: an exception escaped the client\n", stderr);
  std::_Exit(3);
}

std::string stage() {
  static const std::string ini = [] {
    std::set_terminate(&Terminated);
    return stage_engine("engine.ini", "");
  }();
  return ini;
}

// An INI of the same application whose [thrift] names `endpoint`.
std::string ini_with(const std::string& name, const std::string& endpoint) {
  (void)stage();
  const std::string ini = env("VEXA_APP_DIR") + "/etc/" + name;
  std::ofstream(ini) << "[runtime]\ntype = inner\n[client]\ninner = " << INNER_CLIENT
                     << "\n[thrift]\n"
                     << endpoint;
  return ini;
}

std::string abstract_endpoint(const std::string& name) {
  return "socket_u_domain_cc = " + name + "\nabstract_namespace = true\n";
}

struct Engine {
  IEngine* e;
  Engine(const std::string& ini, const std::string& uid)
      : e(acquire_engine_client(ini.c_str(), uid.c_str())) {}
  ~Engine() { destroy_engine_client(e); }
  IEngine* operator->() const { return e; }
};

// What the engine answers clear() before a mode is set: the call got there.
constexpr int kReached = -2;

std::string forced(const char* prefix = "uid") {
  return fresh_uid(prefix) + "#unix_domain=force.sid";
}

TEST(ThriftEngineClient, OperationsReachTheProcessor) {
  const std::string ini = stage();
  const std::string uid = forced();
  setenv("VEXA_FAKE_ENGINE_EVENTS_PER_PUSH", "3", 1);
  Processor proc(ini, uid);
  unsetenv("VEXA_FAKE_ENGINE_EVENTS_PER_PUSH");
  ASSERT_EQ(proc.code, 0);
  Engine engine(ini, uid);
  ASSERT_NE(engine.e, nullptr);
  EventRecorder events;
  events.install(engine.e);

  // No mode yet: the engine's status comes back; page size is the caller's.
  is::engine::tagResult result;
  result.page_size = 7;
  result.commit = "old";
  EXPECT_EQ(engine->acquire_result(result), -2);
  EXPECT_EQ(result.page_size, 7);
  ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);

  std::vector<int> out{42};
  EXPECT_EQ(engine->push_chars({'a'}, out), 0);
  EXPECT_EQ(out.front(), 42);
  const auto got = events.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  const std::string payloads[] = {"a",
                                  std::string("a\0"
                                              "1",
                                              3),
                                  std::string("a\0"
                                              "2",
                                              3)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].code, 77);
    EXPECT_EQ(got[i].data, payloads[i]);
    EXPECT_EQ(got[i].thread, got[0].thread);
  }
  EXPECT_NE(got[0].thread, std::this_thread::get_id());

  EXPECT_EQ(engine->acquire_result(result), 0);
  EXPECT_EQ(result.composition, "a");
  EXPECT_EQ(result.commit, "");
  EXPECT_EQ(result.page_size, 7);

  EXPECT_EQ(engine->push_coordinates({{1, 2}, {-1, 0}}, out), 0);
  EXPECT_EQ(out.front(), 42);
  EXPECT_EQ(engine->set_values({{"k", "v"}}), 0);
  std::map<std::string, std::string> info{{"current_mode", "mine"}};
  EXPECT_EQ(engine->acquire_information({"current_mode", "modes", "k"}, info), 0);
  EXPECT_EQ(info["current_mode"], "mine");
  EXPECT_EQ(info["k"], "v");
  EXPECT_FALSE(info["modes"].empty());

  EXPECT_EQ(engine->push_voice_data(nullptr, 0, false), 0);
  std::array<unsigned char, 256> voice;
  for (int b = 0; b < 256; ++b) voice[b] = static_cast<unsigned char>(b);
  EXPECT_EQ(engine->push_voice_data(voice.data(), 256, true), 1);
  EXPECT_LE(engine->select_candidate(is::engine::t_candidate_type::pinyin, 3), 0);
  EXPECT_EQ(engine->page_down(), 0);
  EXPECT_EQ(engine->page_up(), 0);
  EXPECT_EQ(engine->clear(), 0);
  const std::string log = read_text(fake_log());
  for (const char* line : {"push_coordinates 1,2 -1,0\n", "push_voice_data 0\n",
                           "push_voice_data 256 last\n", "select_candidate 1 3\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(engine->destroy(), 0);
}

TEST(ThriftEngineClient, IniOfTheInputMethodAndForcedSession) {
  struct Case {
    std::string comment;
    bool rule_ok;
    bool im_ini;  // the input method's ise.ini, else the passed INI
  };
  const Case cases[] = {
      {"im.module=m|im.name=n", true, true},
      {"im.module=..|im.name=n", false, false},
      {"im.module=a/b|im.name=n", false, false},
      {"im.module=|im.name=n", false, false},
      {"im.module=m", true, false},
      {"", true, false},
  };
  const std::string passed = stage();
  const std::string im = env("VEXA_APP_DIR") + "/etc/modules/im/m/n/ise.ini";
  for (const Case& c : cases) {
    std::string out;
    const std::string uid = "u#" + c.comment;
    EXPECT_EQ(is::engine::engine_ini_path(passed, uid, out), c.rule_ok) << c.comment;
    EXPECT_EQ(out, c.im_ini ? im : passed) << c.comment;
  }

  // The client reads that file: the input method's names a processor, the
  // passed one a peer that answers garbage.
  const std::string garbage_name = fresh_uid("garbage");
  GarbagePeer garbage(garbage_name);
  const std::string garbage_ini = ini_with("garbage.ini", abstract_endpoint(garbage_name));
  const std::string good = fresh_uid("im") + "#im.module=m|im.name=n";
  fs::create_directories(fs::path(im).parent_path());
  Processor proc(passed, good);
  ASSERT_EQ(proc.code, 0);
  vexa::helper::tagThriftConfigure good_endpoint;
  is::engine::thrift::ProcessorEndpoint(good, good_endpoint);
  std::ofstream(im) << "[thrift]\nsocket_u_domain_cc = " << good_endpoint.socket_u_domain_cc
                    << "\nabstract_namespace = "
                    << (good_endpoint.abstract_namespace ? "true" : "false") << "\n";
  add_fake_module(im);
  {
    Engine engine(garbage_ini, good);
    EXPECT_EQ(engine->clear(), kReached);
  }
  for (const Case& c : cases) {
    if (c.im_ini) continue;
    Engine engine(garbage_ini, fresh_uid("bad") + "#" + c.comment);
    EXPECT_EQ(engine->clear(), -102) << c.comment;
  }

  // force.sid beats any [thrift] endpoint; other unix_domain values change nothing.
  const std::string tcp_ini =
      ini_with("tcp.ini", "socket_tcp_host_cc = 127.0.0.1\nsocket_tcp_port_cc = 1\n");
  const std::string uid = forced();
  Processor direct(passed, uid);
  ASSERT_EQ(direct.code, 0);
  {
    Engine engine(tcp_ini, uid);
    EXPECT_EQ(engine->clear(), kReached);
  }
  for (const char* value : {"force.sidx", "FORCE.SID", "", "force"}) {
    Engine engine(garbage_ini, fresh_uid() + "#unix_domain=" + value);
    EXPECT_EQ(engine->clear(), -102) << value;
  }
}

// Events the identity's engine raised before this client had a handler (its
// first poll takes them at once) reach the first handler installed, in order
// and before the later ones; none is raised twice.
TEST(ThriftEngineClient, EventsBeforeTheFirstHandlerReachIt) {
  const std::string ini = stage();
  const std::string uid = forced();
  const std::string log = env("VEXA_TEST_SCRATCH") + "/held-events.log";
  fs::remove(log);
  setenv("VEXA_THRIFT_CONN_EVENT_LOG", log.c_str(), 1);
  Processor proc(ini, uid);
  unsetenv("VEXA_THRIFT_CONN_EVENT_LOG");
  ASSERT_EQ(proc.code, 0);
  {
    // Another caller of the identity: two events wait in the processor.
    vexa::helper::tagThriftConfigure config;
    is::engine::thrift::ProcessorEndpoint(uid, config);
    vexa::helper::ThriftTransport transport;
    vexa::helper::ThriftProtocol protocol;
    ASSERT_EQ(vexa::helper::ThriftClientInitialization(config, transport, protocol), 0);
    is::engine::thrift::InputServiceEngineClient other(protocol);
    ASSERT_EQ(other.set_mode(uid, "kb_en_26key", "en_us"), 0);
    std::vector<int32_t> out;
    other.push_chars(out, uid, {'a'});
    other.push_chars(out, uid, {'b'});
  }
  Engine engine(ini, uid);
  ASSERT_NE(engine.e, nullptr);
  // The client's first poll has taken them (the processor logs its answer).
  bool polled = false;
  for (int i = 0; i < 6000 && !polled; ++i) {
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);)
      polled |= line.find("event=rpc_leave") != std::string::npos &&
                line.find("method=acquire_event") != std::string::npos;
    if (!polled) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(polled) << read_text(log);
  EventRecorder events;
  events.install(engine.e);
  std::vector<int> out;
  ASSERT_EQ(engine->push_chars({'c'}, out), 0);
  const auto got = events.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "a");
  EXPECT_EQ(got[1].data, "ab");
  EXPECT_EQ(got[2].data, "abc");
  EXPECT_EQ(events.size(), 3u);
}

TEST(ThriftEngineClient, AbsentKilledAndRestartedProcessor) {
  const std::string ini = stage();
  const std::string uid = forced();
  Engine engine(ini, uid);
  ASSERT_NE(engine.e, nullptr);
  EventRecorder events;
  events.install(engine.e);
  EXPECT_EQ(engine->set_mode("kb_en_26key", "en_us"), -100);

  // Started later: the same engine gets there, events too.
  auto proc = std::make_unique<Processor>(ini, uid);
  ASSERT_EQ(proc->code, 0);
  EXPECT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
  std::vector<int> out;
  EXPECT_EQ(engine->push_chars({'a'}, out), 0);
  EXPECT_EQ(events.wait_for(1).size(), 1u);

  // Killed: one transport failure, readable; then not connected.
  proc->kill_now();
  EXPECT_EQ(engine->clear(), -101);
  is::engine::tagTransportError error;
  auto* remote = dynamic_cast<is::engine::IRemoteEngine*>(engine.e);
  ASSERT_NE(remote, nullptr);
  ASSERT_TRUE(remote->last_transport_error(error));
  EXPECT_FALSE(error.text.empty());
  EXPECT_EQ(engine->clear(), -100);

  // Restarted: calls and events resume.
  proc = std::make_unique<Processor>(ini, uid);
  ASSERT_EQ(proc->code, 0);
  EXPECT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
  EXPECT_EQ(engine->push_chars({'b'}, out), 0);
  EXPECT_EQ(events.wait_for(2).size(), 2u);

  // Restarts leave descriptors and threads as they were.
  const int fds = fd_count(), threads = thread_count();
  for (int i = 0; i < 50; ++i) {
    proc->kill_now();
    // -101 when the call found the connection broken, -100 when the client
    // had seen it go (its event connection may notice first) and reopening
    // failed.
    EXPECT_LE(engine->clear(), -100);
    proc = std::make_unique<Processor>(ini, uid);
    ASSERT_EQ(proc->code, 0);
    EXPECT_EQ(engine->clear(), kReached);
  }
  EXPECT_LE(fd_count(), fds + 2);
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
  EXPECT_EQ(engine->push_chars({'c'}, out), 0);
  EXPECT_EQ(events.wait_for(3).size(), 3u);
}

TEST(ThriftEngineClient, GarbageAnswersAreAProtocolError) {
  (void)stage();
  const std::string uid = forced();
  vexa::helper::tagThriftConfigure taken;
  is::engine::thrift::ProcessorEndpoint(uid, taken);
  GarbagePeer garbage(taken.socket_u_domain_cc, taken.abstract_namespace);
  Engine engine(stage(), uid);
  is::engine::tagResult result;
  result.composition = "kept";
  EXPECT_EQ(engine->acquire_result(result), -102);
  EXPECT_EQ(result.composition, "kept");
  std::vector<int> out{1};
  EXPECT_EQ(engine->push_chars({'a'}, out), -102);
  EXPECT_EQ(out, std::vector<int>{1});
  EXPECT_GE(garbage.connections(), 2);
}

// A copy of the listener that another user can execute.
std::string reachable_listener() {
  char folder[] = "/tmp/vexa-listener-XXXXXX";
  if (mkdtemp(folder) == nullptr) return FOREIGN_LISTENER;
  chmod(folder, 0755);
  const std::string copy = std::string(folder) + "/listener";
  fs::copy_file(FOREIGN_LISTENER, copy);
  chmod(copy.c_str(), 0755);
  return copy;
}

// The foreign listener run as uid 65534 on the abstract `name`, until
// received() closes its input and reads how many bytes it got.
class ForeignListener {
 public:
  explicit ForeignListener(const std::string& name) : program_(reachable_listener()) {
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups",   program_,        name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const bool spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (!spawned) pid_ = -1;
    std::string text;
    char c;
    while (pid_ > 0 && text.find('\n') == std::string::npos && read(output_, &c, 1) == 1) text += c;
    ready_ = text == "ready\n";
  }
  ~ForeignListener() {
    (void)received();
    fs::remove_all(fs::path(program_).parent_path());
  }
  bool ready() const { return ready_; }
  // "received <bytes>\n" once it ended.
  std::string received() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    std::string text;
    char c;
    while (output_ >= 0 && read(output_, &c, 1) == 1) text += c;
    if (output_ >= 0) close(output_);
    output_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  bool ready_ = false;
};

#define REQUIRE_ANOTHER_USER()                                 \
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) \
  GTEST_SKIP() << "needs root and setpriv to run a listener as another user"

// Another user listening on the name a processor would once have had (the
// abstract "is_engine_uxd_" + sid, which anybody could compute) takes
// nothing: the processor listens in this user's private folder under a name
// nobody can foresee, and the engine serves.
TEST(ThriftEngineClient, AForeignListenerOnTheOldNameTakesNothing) {
  REQUIRE_ANOTHER_USER();
  const std::string uid = forced();
  std::string sid;
  ASSERT_EQ(vexa::helper::uid2sid(uid, sid), 0);
  ForeignListener squatter("is_engine_uxd_" + sid);
  if (!squatter.ready()) GTEST_SKIP() << "the listener cannot run as another user here";
  {
    const std::string ini = stage();
    Processor proc(ini, uid);
    ASSERT_EQ(proc.code, 0);
    Engine engine(ini, uid);
    EXPECT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
    EXPECT_EQ(engine->clear(), 0);
  }
  EXPECT_EQ(squatter.received(), "received 0\n");
}

// Without a runtime folder the names are abstract, so anybody may bind one
// that is free. Another user who takes a processor's name once it ended
// holds nothing: the processor started next listens under a new name, the
// same client follows it and types on, and nothing reaches the squatter.
TEST(ThriftEngineClient, ASquatterOnAnEndedProcessorsNameTakesNothing) {
  REQUIRE_ANOTHER_USER();
  const std::string runtime = env("XDG_RUNTIME_DIR");
  unsetenv("XDG_RUNTIME_DIR");
  struct Restore {
    std::string runtime;
    ~Restore() { setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); }
  } restore{runtime};
  const std::string ini = stage();
  const std::string uid = forced();
  auto proc = std::make_unique<Processor>(ini, uid);
  ASSERT_EQ(proc->code, 0);
  const std::string old_name = is::engine::thrift::ProcessorSocketName(uid);
  Engine engine(ini, uid);
  ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
  std::vector<int> out;
  ASSERT_EQ(engine->push_chars({'n'}, out), 0);
  proc->kill_now();
  ForeignListener squatter(old_name);
  if (!squatter.ready()) GTEST_SKIP() << "the listener cannot run as another user here";
  EXPECT_LE(engine->clear(), -100) << "the processor is gone";
  proc = std::make_unique<Processor>(ini, uid);
  ASSERT_EQ(proc->code, 0);
  EXPECT_NE(is::engine::thrift::ProcessorSocketName(uid), old_name);
  EXPECT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
  for (char letter : std::string("ni")) EXPECT_EQ(engine->push_chars({letter}, out), 0);
  is::engine::tagResult result;
  ASSERT_EQ(engine->acquire_result(result), 0);
  EXPECT_EQ(result.composition, "ni");
  EXPECT_EQ(squatter.received(), "received 0\n");
}

TEST(ThriftEngineClient, InstancesByIniAndIdentity) {
  const std::string ini = stage();
  const std::string uid = fresh_uid();
  IEngine* a = acquire_engine_client(ini.c_str(), uid.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(acquire_engine_client(ini.c_str(), uid.c_str()), a);
  const std::string spelled = fs::path(ini).parent_path().string() + "/./engine.ini";
  IEngine* b = acquire_engine_client(spelled.c_str(), uid.c_str());
  EXPECT_NE(b, a);
  EXPECT_EQ(acquire_engine_client(nullptr, uid.c_str()), nullptr);
  EXPECT_EQ(acquire_engine_client(ini.c_str(), ""), nullptr);
  int not_an_engine = 0;
  destroy_engine_client(reinterpret_cast<IEngine*>(&not_an_engine));  // ignored
  destroy_engine_client(nullptr);
  destroy_engine_client(b);
  destroy_engine_client(a);
  IEngine* again = acquire_engine_client(ini.c_str(), uid.c_str());
  EXPECT_NE(again, nullptr);
  destroy_engine_client(again);
}

}  // namespace
}  // namespace vexa::test_engine
