// Engine processors started by the spawner (the real host and plug-in, the
// in-process engine with the fake engine module), driven through the
// generated client and by raw protocol messages.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "InputServiceEngine.h"
#include "engine_service.h"
#include "service_harness.h"
#include "vexa/utility/engine_processor.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/thrift_setup.h"

namespace {

namespace fs = std::filesystem;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using is::engine::thrift::InputServiceEngineClient;

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fake_log() { return env("VEXA_TEST_SCRATCH") + "/fake.log"; }

// The staged application: host, plug-in, inner client, fake module; the
// engine INI with its module declaration beside it.
std::string stage() {
  static std::string ini;
  if (!ini.empty()) return ini;
  ini = vexa::test_service::stage_application(
      ENGINE_SERVICE_HOST, fs::path(ENGINE_SERVICE_THRIFT).parent_path(),
      {"libvexa-engine-service-thrift.so"}, "engine.ini",
      std::string("[runtime]\ntype = inner\n[client]\ninner = ") + INNER_CLIENT +
          "\n[thrift]\nsocket_tcp_host_cc = localhost\nsocket_tcp_port_cc = 19090\n");
  fs::create_directories(fs::path(ini).parent_path() / "module.d");
  std::ofstream(fs::path(ini).parent_path() / "module.d" / "10-fake.conf")
      << "[module.d]\nname = fake\nlibrary = libvexa-engine-fake.so\nmodal = "
         "kb_en_26key:English@en_us:English\n";
  setenv("VEXA_FAKE_ENGINE_MODES", "kb_en_26key:English@en_us:English", 1);
  setenv("VEXA_FAKE_ENGINE_LOG", fake_log().c_str(), 1);
  setenv("VEXA_FAKE_ENGINE_EVENT", "77", 1);
  fs::create_directories(env("XDG_RUNTIME_DIR"));
  return ini;
}

std::string host() { return env("VEXA_APP_DIR") + "/bin/vexa-engine-service"; }

int next_uid = 0;
std::string fresh_uid() {
  return "uid-" + std::to_string(getpid()) + "-" + std::to_string(++next_uid);
}

struct Processor {
  vexa::helper::SpawnedProcessor p;
  int code = -1;
  // `ready_ms`: a wide net for loaded and sanitizer runs by default.
  Processor(const std::string& uid, const std::string& exe = host(), int ready_ms = 60000) {
    vexa::helper::SpawnOptions options;
    options.executable = exe;
    options.ready_ms = ready_ms;
    code = vexa::helper::spawn_engine_processor(stage(), uid, p, options);
  }
  // Exit status (128 + signal), -1 when it does not end within the net.
  int wait_exit() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      const pid_t r = waitpid(p.pid, &status, WNOHANG);
      if (r == p.pid) {
        p.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  ~Processor() {
    if (p.pid > 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, nullptr, 0);
    }
    if (p.pidfd >= 0) close(p.pidfd);
  }
};

struct Connection {
  vexa::helper::ThriftTransport transport;
  vexa::helper::ThriftProtocol protocol;
  std::unique_ptr<InputServiceEngineClient> client;
  explicit Connection(const std::string& uid) {
    vexa::helper::tagThriftConfigure config;
    is::engine::thrift::ProcessorEndpoint(uid, config);
    config.recv_timeout_ms = 30000;
    if (vexa::helper::ThriftClientInitialization(config, transport, protocol) == 0)
      client = std::make_unique<InputServiceEngineClient>(protocol);
  }
};

TEST(EngineProcessor, ServesItsIdentityAndRefusesAnother) {
  const std::string uid = fresh_uid();
  Processor proc(uid);
  ASSERT_EQ(proc.code, 0);
  Connection c(uid);
  ASSERT_TRUE(c.client);
  ASSERT_EQ(c.client->set_mode(uid, "kb_en_26key", "en_us"), 0);
  const std::string before = read_text(fake_log());
  // One character off, and one character more: refused, engine untouched.
  for (const std::string& other : {uid.substr(0, uid.size() - 1) + "x", uid + "1"}) {
    EXPECT_EQ(c.client->set_mode(other, "kb_en_26key", "en_us"), -99);
    EXPECT_EQ(c.client->clear(other), -99);
    std::vector<int32_t> out;
    c.client->push_chars(out, other, {'a'});
    EXPECT_TRUE(out.empty());
    is::engine::thrift::Result r;
    c.client->acquire_result(r, other);
    EXPECT_TRUE(r.candidates.empty() && r.composition.empty() && r.status == 0);
  }
  EXPECT_EQ(read_text(fake_log()), before);
  // set_values answers the engine's one code as a one-element list.
  std::vector<int32_t> codes;
  c.client->set_values(codes, uid, {{"timeout_aquire_event", "1"}});
  EXPECT_EQ(codes.size(), 1u);
  // Destroy answers the engine's value and ends the processor with 0.
  EXPECT_EQ(c.client->destroy(uid), 0);
  EXPECT_EQ(proc.wait_exit(), 0);
}

TEST(EngineProcessor, EventsComeInOnePollWhileCallsAreAnswered) {
  const std::string uid = fresh_uid();
  Processor proc(uid);
  ASSERT_EQ(proc.code, 0);
  Connection calls(uid), events(uid);
  ASSERT_TRUE(calls.client && events.client);
  ASSERT_EQ(calls.client->set_mode(uid, "kb_en_26key", "en_us"), 0);
  std::vector<int32_t> out;
  calls.client->push_chars(out, uid, {'a'});
  calls.client->push_chars(out, uid, {'b'});
  std::vector<is::engine::thrift::Event> got;
  events.client->acquire_event(got, uid);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, 77);
  EXPECT_EQ(got[1].event, 77);
  // A poll under way does not hold calls up; its end is the event.
  std::thread poll([&] {
    std::vector<is::engine::thrift::Event> later;
    events.client->acquire_event(later, uid);
    EXPECT_EQ(later.size(), 1u);
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(calls.client->page_down(uid) <= 0, true);
  calls.client->push_chars(out, uid, {'c'});
  poll.join();
  EXPECT_EQ(calls.client->destroy(uid), 0);
  EXPECT_EQ(proc.wait_exit(), 0);
}

TEST(EngineProcessor, SeveralEventsOfOnePushWithTheirBytes) {
  setenv("VEXA_FAKE_ENGINE_EVENTS_PER_PUSH", "3", 1);
  const std::string uid = fresh_uid();
  Processor proc(uid);
  unsetenv("VEXA_FAKE_ENGINE_EVENTS_PER_PUSH");
  ASSERT_EQ(proc.code, 0);
  Connection c(uid);
  ASSERT_TRUE(c.client);
  ASSERT_EQ(c.client->set_mode(uid, "kb_en_26key", "en_us"), 0);
  std::vector<int32_t> out;
  c.client->push_chars(out, uid, {'a'});
  std::vector<is::engine::thrift::Event> got;
  c.client->acquire_event(got, uid);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "a");
  EXPECT_EQ(got[1].data, std::string("a\0"
                                     "1",
                                     3));
  EXPECT_EQ(got[2].data, std::string("a\0"
                                     "2",
                                     3));
  EXPECT_EQ(c.client->destroy(uid), 0);
  EXPECT_EQ(proc.wait_exit(), 0);
}

TEST(EngineProcessor, RawProtocol) {
  const std::string uid = fresh_uid();
  Processor proc(uid);
  ASSERT_EQ(proc.code, 0);
  Connection c(uid);
  ASSERT_TRUE(c.client);
  auto& p = *c.protocol;
  // An unknown method: answered with the unknown-method exception.
  p.writeMessageBegin("no_such_method", TMessageType::T_CALL, 7);
  p.writeStructBegin("x");
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  p.getTransport()->flush();
  std::string name;
  TMessageType type;
  int32_t seq = 0;
  p.readMessageBegin(name, type, seq);
  EXPECT_EQ(type, TMessageType::T_EXCEPTION);
  EXPECT_EQ(seq, 7);
  apache::thrift::TApplicationException e;
  e.read(&p);
  p.readMessageEnd();
  EXPECT_EQ(e.getType(), apache::thrift::TApplicationException::UNKNOWN_METHOD);
  EXPECT_STREQ(e.what(), "Invalid method name: 'no_such_method'");
  // The next request is served. set_mode with an unknown field (id 9, a
  // string), language with the wrong wire type, and no mode: the handler
  // sees empty strings and the uid.
  p.writeMessageBegin("set_mode", TMessageType::T_CALL, 3);
  p.writeStructBegin("a");
  p.writeFieldBegin("uid", apache::thrift::protocol::T_STRING, 1);
  p.writeString(uid);
  p.writeFieldEnd();
  p.writeFieldBegin("junk", apache::thrift::protocol::T_STRING, 9);
  p.writeString("junk");
  p.writeFieldEnd();
  p.writeFieldBegin("language", apache::thrift::protocol::T_I32, 3);
  p.writeI32(5);
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  p.getTransport()->flush();
  p.readMessageBegin(name, type, seq);
  EXPECT_EQ(name, "set_mode");
  EXPECT_EQ(type, TMessageType::T_REPLY);
  EXPECT_EQ(seq, 3);
  is::engine::thrift::InputServiceEngine_set_mode_presult r;
  int32_t code = 1;
  r.success = &code;
  r.read(&p);
  p.readMessageEnd();
  EXPECT_TRUE(r.__isset.success);
  ASSERT_EQ(c.client->set_mode(uid, "kb_en_26key", "en_us"), 0);
  // CandidateType 7 travels to the engine; voice bytes 0-255 arrive.
  EXPECT_LE(
      c.client->select_candidate(uid, static_cast<is::engine::thrift::CandidateType::type>(7), 0),
      0);
  std::string voice;
  for (int b = 0; b < 256; ++b) voice.push_back(static_cast<char>(b));
  (void)c.client->push_voice_data(uid, voice, true);
  const std::string log = read_text(fake_log());
  EXPECT_NE(log.find("select_candidate 7 0\n"), std::string::npos);
  EXPECT_NE(log.find("push_voice_data 256 last\n"), std::string::npos);
  // Nothing queued: an empty list once the wait bound has passed.
  std::vector<is::engine::thrift::Event> none;
  c.client->acquire_event(none, uid);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(c.client->destroy(uid), 0);
  EXPECT_EQ(proc.wait_exit(), 0);
}

TEST(EngineProcessor, TcpConfigStillServesOnTheAbstractSocketOnly) {
  const std::string uid = fresh_uid();
  Processor proc(uid);
  ASSERT_EQ(proc.code, 0);
  vexa::helper::tagThriftConfigure tcp;
  tcp.socket_tcp_host_cc = "localhost";
  tcp.socket_tcp_port_cc = 19090;
  vexa::helper::ThriftTransport t;
  vexa::helper::ThriftProtocol pr;
  EXPECT_NE(vexa::helper::ThriftClientInitialization(tcp, t, pr), 0);
  Connection c(uid);
  ASSERT_TRUE(c.client);
  EXPECT_EQ(c.client->destroy(uid), -2);  // no module open: the engine's -2
  EXPECT_EQ(proc.wait_exit(), 0);
}

// Every start of an identity's processor listens on a name of its own, which
// names it in this process from then on; nothing still on an earlier name
// (an earlier processor, or what it left) takes the calls.
TEST(EngineProcessor, EachStartListensOnANameOfItsOwn) {
  const std::string uid = fresh_uid();
  std::string sid;
  ASSERT_EQ(vexa::helper::uid2sid(uid, sid), 0);
  Processor first(uid);
  ASSERT_EQ(first.code, 0);
  const std::string first_name = is::engine::thrift::ProcessorSocketName(uid);
  EXPECT_EQ(first.p.token.size(), 32u);
  EXPECT_EQ(first_name, vexa::helper::engine_processor_socket(sid, first.p.token).name);
  Processor second(uid);
  ASSERT_EQ(second.code, 0) << "the earlier one holds nothing of the new name";
  EXPECT_NE(second.p.token, first.p.token);
  EXPECT_NE(is::engine::thrift::ProcessorSocketName(uid), first_name);
  Connection c(uid);
  ASSERT_TRUE(c.client);
  EXPECT_EQ(c.client->destroy(uid), -2);  // no module open: the engine's -2
  EXPECT_EQ(second.wait_exit(), 0) << "the call reached the newest processor";
}

// True once the process pinned by `pidfd` has ended (safety net 60 s).
bool ends(int pidfd) {
  pollfd pfd{pidfd, POLLIN, 0};
  return poll(&pfd, 1, 60000) == 1;
}

TEST(EngineProcessor, OutlivesTheCallersThreadButNotItsSupervisor) {
  // The thread that asked for it ends: the processor stays (the spawner's
  // thread forked it).
  const std::string uid = fresh_uid();
  std::unique_ptr<Processor> proc;
  std::thread caller([&] { proc = std::make_unique<Processor>(uid); });
  caller.join();
  ASSERT_EQ(proc->code, 0);
  Connection c(uid);
  ASSERT_TRUE(c.client);
  EXPECT_EQ(c.client->clear(uid), c.client->clear(uid));
  EXPECT_EQ(kill(proc->p.pid, 0), 0);

  // The supervisor is SIGKILLed: its processor ends.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string probe_host = host(), probe_ini = stage(), probe_uid = fresh_uid();
  const pid_t supervisor = fork();
  if (supervisor == 0) {
    dup2(out[1], 1);
    execl(SPAWN_PROBE, SPAWN_PROBE, probe_host.c_str(), probe_ini.c_str(), probe_uid.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char text[32] = {};
  ASSERT_GT(read(out[0], text, sizeof(text) - 1), 0);
  close(out[0]);
  const pid_t child = static_cast<pid_t>(std::atoi(text));
  ASSERT_GT(child, 0);
  const int pidfd = vexa::helper::pidfd_open_process(child);
  ASSERT_GE(pidfd, 0);
  kill(supervisor, SIGKILL);
  waitpid(supervisor, nullptr, 0);
  EXPECT_TRUE(ends(pidfd));
  close(pidfd);
}

// Exit status of the host run with `args` and ISE_NODE set.
int run_host(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = host();
  argv.push_back(exe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("ISE_NODE", "", 1);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  unsetenv("ISE_NODE");
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EngineProcessor, HostExitStatus) {
  (void)stage();
  EXPECT_EQ(run_host({}), 2);                          // no type
  EXPECT_EQ(run_host({"--type=thrift", "extra"}), 2);  // unknown argument
  EXPECT_EQ(run_host({"--type=../thrift"}), 2);        // not a plug-in type
  EXPECT_EQ(run_host({"--type=gdbus"}), 2);            // plug-in not installed
  EXPECT_EQ(run_host({"ISE_NODE", "--ini=/nonexistent.ini", "--uid=u", "--type=thrift"}),
            255);  // -1: the INI cannot be loaded
}

TEST(EngineProcessor, ExecFailureEndsWith127) {
  Processor proc(fresh_uid(), "/nonexistent/vexa-engine-service");
  EXPECT_EQ(proc.code, -1);
  EXPECT_EQ(proc.p.exit_status, 127);
  EXPECT_FALSE(proc.p.killed) << "it ended by itself";
}

// A host that never reports is killed once the wait is over (however slowly
// it starts, it never reports); one that ends before it reports is reaped.
// When it had bound its socket name, the socket file goes with it.
TEST(EngineProcessor, ASilentProcessorIsKilledAfterTheWait) {
  const std::string scratch = env("VEXA_TEST_SCRATCH");
  const std::string silent = scratch + "/silent-host";
  std::ofstream(silent) << "#!/bin/sh\nexec sleep 600\n";
  // Listens on the name VEXA_TEST_BIND gives, says so, ends with 3 without
  // a word (the file stays: nothing removes it on the way out).
  const std::string binding = scratch + "/binding-host";
  std::ofstream(binding) << "#!/usr/bin/python3\nimport os, socket\n"
                            "path = os.environ['VEXA_TEST_BIND']\n"
                            "os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)\n"
                            "s = socket.socket(socket.AF_UNIX)\ns.bind(path)\ns.listen(1)\n"
                            "open(os.environ['VEXA_TEST_BOUND'], 'w').close()\nos._exit(3)\n";
  struct Case {
    const std::string& host;
    int ready_ms;
    bool binds;
    int exit_status;
  };
  std::string last_token;
  for (const Case& c : {Case{silent, 100, false, 128 + SIGKILL}, Case{binding, 60000, true, 3}}) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(chmod(c.host.c_str(), 0755), 0);
    const std::string uid = fresh_uid();
    std::string sid;
    ASSERT_EQ(vexa::helper::uid2sid(uid, sid), 0);
    std::string bound;
    if (c.binds) {
      // The name of the next start: the one after the last start's.
      const std::string base = vexa::helper::engine_socket_token();
      uint64_t start = 1;
      while (start < 100000 &&
             vexa::helper::engine_processor_start_token(base, start) != last_token)
        ++start;
      const std::string token = vexa::helper::engine_processor_start_token(base, start + 1);
      const vexa::helper::ProcessorSocket socket =
          vexa::helper::engine_processor_socket(sid, token);
      ASSERT_FALSE(socket.abstract) << "the runtime folder is too long for socket paths";
      bound = socket.name;
      setenv("VEXA_TEST_BIND", bound.c_str(), 1);
      setenv("VEXA_TEST_BOUND", (scratch + "/bound").c_str(), 1);
      fs::remove(scratch + "/bound");
    }
    Processor proc(uid, c.host, c.ready_ms);
    unsetenv("VEXA_TEST_BIND");
    unsetenv("VEXA_TEST_BOUND");
    last_token = proc.p.token;
    EXPECT_EQ(proc.code, -1);
    EXPECT_EQ(proc.p.exit_status, c.exit_status);
    EXPECT_EQ(proc.p.killed, !c.binds);
    if (c.binds) {
      EXPECT_TRUE(fs::exists(scratch + "/bound")) << "it listened before it ended";
      EXPECT_FALSE(fs::exists(fs::symlink_status(bound))) << "its socket file is gone: " << bound;
    }
  }
}

TEST(EngineProcessor, ListenDelayIsWaitedFor) {
  setenv("VEXA_ENGINE_NODE_LISTEN_DELAY_MS", "300", 1);
  const std::string uid = fresh_uid();
  Processor proc(uid);
  unsetenv("VEXA_ENGINE_NODE_LISTEN_DELAY_MS");
  ASSERT_EQ(proc.code, 0);
  Connection c(uid);  // listens once ready
  ASSERT_TRUE(c.client);
  EXPECT_EQ(c.client->destroy(uid), -2);  // no module open: the engine's -2
  EXPECT_EQ(proc.wait_exit(), 0);
}

TEST(EngineProcessor, ChildEnvironmentDescriptorsAndMask) {
  setenv("ISE_NODE", "0", 1);
  const std::string uid = fresh_uid() + "#name=x";
  Processor proc(uid + "|signature=abc");
  unsetenv("ISE_NODE");
  ASSERT_EQ(proc.code, 0);
  const std::string base = "/proc/" + std::to_string(proc.p.pid);
  // The identity goes out without its signature pair.
  const std::string cmdline = read_text(base + "/cmdline");
  EXPECT_NE(cmdline.find("--uid=" + uid + std::string(1, '\0')), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("signature"), std::string::npos);
  const std::string environ_text = read_text(base + "/environ");
  EXPECT_NE(environ_text.find("ISE_NODE=true"), std::string::npos);
  EXPECT_EQ(environ_text.find("ISE_NODE=0"), std::string::npos);
  EXPECT_EQ(environ_text.find("ISE_NODE="), environ_text.rfind("ISE_NODE="));
  const std::string status = read_text(base + "/status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos);
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos);
  // Descriptors: 0-2, and sockets only (listener, the server's own).
  for (const auto& entry : fs::directory_iterator(base + "/fd")) {
    const int fd = std::stoi(entry.path().filename());
    if (fd <= 2) continue;
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0 ||
                target.rfind("pipe:", 0) == 0)
        << fd << " -> " << target;
  }
  Connection c(uid);
  ASSERT_TRUE(c.client);
  EXPECT_EQ(c.client->destroy(uid), -2);  // no module open: the engine's -2
  EXPECT_EQ(proc.wait_exit(), 0);
}

}  // namespace
