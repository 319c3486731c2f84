#include "vexa/utility/engine_processor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sha256.h"
#include "vexa/utility/identity.h"

extern char** environ;

namespace vexa::helper {

namespace {

constexpr int kChildReadyFd = 3;
constexpr size_t kPathMax = 16384;

// Everything the child needs, built before it starts.
struct Request {
  std::string executable;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int ready_ms = kProcessorReadyMs;
  SpawnedProcessor result;
  int ready_fd = -1;  // the read end of the ready pipe, once started
  bool done = false;
};

std::string SelfExecutable() {
  std::vector<char> buffer(kPathMax);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), kPathMax - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> ChildEnvironment(const std::string& token) {
  std::vector<std::string> env;
  bool node = false;
  const std::string ready_prefix = std::string(kProcessorReadyFdVariable) + "=";
  const std::string token_prefix = std::string(kSocketTokenVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (text.rfind("ISE_NODE=", 0) == 0) {
      text = "ISE_NODE=true";
      node = true;
    } else if (text.rfind(ready_prefix, 0) == 0 || text.rfind(token_prefix, 0) == 0) {
      continue;
    }
    env.push_back(std::move(text));
  }
  if (!node) env.emplace_back("ISE_NODE=true");
  env.push_back(token_prefix + token);
  env.push_back(ready_prefix + std::to_string(kChildReadyFd));
  return env;
}

std::string HexOf(const unsigned char* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

bool IsToken(const char* text) {
  if (text == nullptr || std::strlen(text) != 32) return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

std::string DrawToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source: still unique for the session, if guessable.
      const unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                                static_cast<unsigned long>(time(nullptr));
      for (size_t i = got; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<unsigned char>(mix >> (8 * (i % 8)));
      got = sizeof(bytes);
    }
  }
  return HexOf(bytes, sizeof(bytes));
}

// What the child runs with, prepared by the parent.
struct ChildArgs {
  pid_t parent;
  int ready_fd;
  const char* path;
  char* const* argv;
  char* const* envp;
};

// Child side between clone and execve. It shares the parent's memory until
// execve (the spawner thread waits meanwhile), with its own descriptor table
// and signal handlers: only system calls, no allocation, nothing that writes
// the parent's memory.
// Not instrumented by the sanitizers: their run-time keeps per-thread stack
// records that the child's own stack is not part of.
#define VEXA_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] VEXA_CHILD_SIDE void RunChild(pid_t parent, int ready_fd, const char* path,
                                           char* const* argv, char* const* envp) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  if (setpgid(0, 0) != 0) _exit(127);
  sigset_t empty;
  sigemptyset(&empty);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)sigaction(sig, &dfl, nullptr);
  }
  if (ready_fd == kChildReadyFd) {
    if (fcntl(ready_fd, F_SETFD, 0) != 0) _exit(127);
  } else if (dup2(ready_fd, kChildReadyFd) != kChildReadyFd) {
    _exit(127);
  }
  if (syscall(SYS_close_range, kChildReadyFd + 1, ~0U, 0) != 0) {
    for (int fd = kChildReadyFd + 1; fd < 65536; ++fd) (void)close(fd);
  }
  (void)sigprocmask(SIG_SETMASK, &empty, nullptr);
  execve(path, argv, envp);
  _exit(127);
}

#if !defined(__SANITIZE_THREAD__)
VEXA_CHILD_SIDE int ChildMain(void* data) {
  const auto* a = static_cast<const ChildArgs*>(data);
  RunChild(a->parent, a->ready_fd, a->path, a->argv, a->envp);
}

// The child's stack while it shares our memory (it leaves it at execve).
constexpr size_t kChildStackBytes = 256 * 1024;
#endif

void Reap(SpawnedProcessor& p) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(p.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == p.pid) p.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the ready byte; false on EOF, error or time-out.
bool WaitReady(int fd, int ready_ms) {
  pollfd pfd{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&pfd, 1, ready_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  char byte = 0;
  ssize_t got;
  do {
    got = read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// Starts the child; the caller waits for it to report, so that one
// processor's start never holds another's. The child is made like vfork
// (CLONE_VM | CLONE_VFORK): the process's page tables are not copied, which
// with fork stalls every other thread of the process (an identity's calls
// included) for tens of milliseconds on a busy machine; only this thread waits
// until the child has called execve.
void Spawn(Request& request) {
  std::vector<char*> argv;  // argv[0] is the word "ISE_NODE"
  for (auto& a : request.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : request.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's interceptors would run in a child that shares our
  // memory and our thread's records (the descriptors it closes, its clocks):
  // its builds fork.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) RunChild(parent, pipe_fds[1], request.executable.c_str(), argv.data(), envp.data());
#else
  void* stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return;
  }
  ChildArgs args{getpid(), pipe_fds[1], request.executable.c_str(), argv.data(), envp.data()};
  const pid_t pid = clone(&ChildMain, static_cast<char*>(stack) + kChildStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  munmap(stack, kChildStackBytes);
#endif
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return;
  }
  SpawnedProcessor& p = request.result;
  p.pid = pid;
  p.pidfd = pidfd_open_process(pid);
  request.ready_fd = pipe_fds[0];
}

// On the caller's thread: 0 once the started child reports that it serves;
// else -1 with the child killed and reaped.
int AwaitReady(Request& request) {
  SpawnedProcessor& p = request.result;
  if (request.ready_fd < 0) return -1;
  const bool ready = WaitReady(request.ready_fd, request.ready_ms);
  close(request.ready_fd);
  request.ready_fd = -1;
  if (ready) return 0;
  const bool sent = p.pidfd >= 0 ? pidfd_signal(p.pidfd, SIGKILL) : kill(p.pid, SIGKILL) == 0;
  (void)signal_processor_group(p.pid, SIGKILL);  // not reaped yet
  Reap(p);
  // The signal reaches a child that is already ending too (its ready pipe
  // closes as it exits): only one that our signal ended was killed.
  p.killed = sent && p.exit_status == 128 + SIGKILL;
  if (p.pidfd >= 0) close(p.pidfd);
  p.pidfd = -1;
  return -1;
}

// The one spawner thread: lives until the process exits (joined by the
// static destructor), with every signal blocked so that no handler of the
// process runs on it.
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner spawner;
    return spawner;
  }

  void Run(Request& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) Start();
    queue_.push_back(&request);
    cv_.notify_all();
    cv_.wait(lock, [&] { return request.done; });
  }

  ~Spawner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Start() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Spawn(*request);
      lock.lock();
      request->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;  // guarded by mutex_
  bool stop_ = false;           // guarded by mutex_
  std::thread thread_;
};

const char* g_exit_role = "";

// The start of the socket file names of this session's processors: "e",
// then the session part and "." when there is one.
std::string SessionSocketPrefix();

}  // namespace

const std::string& engine_socket_token() {
  static const std::string token = [] {
    const char* inherited = std::getenv(kSocketTokenVariable);
    return IsToken(inherited) ? std::string(inherited) : DrawToken();
  }();
  return token;
}

namespace {

// The token of each sid's processor now running, for the processors this
// process started (one per sid at a time).
std::mutex g_started_mutex;
std::map<std::string, std::string> g_started;  // sid -> token; guarded by g_started_mutex
std::atomic<uint64_t> g_starts{0};

}  // namespace

std::string engine_processor_start_token(const std::string& base, uint64_t start) {
  const std::string seed = base + "#" + std::to_string(start);
  const internal::Sha256Digest digest = internal::Sha256(seed.data(), seed.size());
  return HexOf(digest.data(), 16);
}

ProcessorSocket engine_processor_socket(const std::string& sid) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(g_started_mutex);
    auto found = g_started.find(sid);
    if (found != g_started.end()) token = found->second;
  }
  return engine_processor_socket(sid, token.empty() ? engine_socket_token() : token);
}

std::string engine_session_part() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::string();
  std::string session(address);
  // The guid names the bus whatever address form a process was given.
  const size_t guid = session.find("guid=");
  if (guid != std::string::npos && (guid == 0 || session[guid - 1] == ',' ||
                                    session[guid - 1] == ':' || session[guid - 1] == ';')) {
    session = session.substr(guid + 5);
    session = session.substr(0, session.find_first_of(",;"));
  }
  const internal::Sha256Digest digest = internal::Sha256(session.data(), session.size());
  return HexOf(digest.data(), 4);
}

namespace {
std::string SessionSocketPrefix() {
  const std::string session = engine_session_part();
  return session.empty() ? std::string("e") : "e" + session + ".";
}
}  // namespace

std::string engine_service_socket_name(const std::string& configured) {
  const std::string part = engine_session_part();
  if (configured.empty() || part.empty()) return configured;
  const std::string named = configured + "." + part;
  // The length the socket address will have (the runtime folder put in).
  std::string expanded = named;
  for (const char* variable : {"${XDG_RUNTIME_DIR}", "$XDG_RUNTIME_DIR"}) {
    if (expanded.rfind(variable, 0) != 0) continue;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    expanded = std::string(runtime != nullptr ? runtime : "") +
               expanded.substr(std::char_traits<char>::length(variable));
    break;
  }
  return expanded.size() < sizeof(sockaddr_un::sun_path) ? named : configured;
}

namespace {
void ForgetStart(const std::string& sid, const std::string& token) {
  std::lock_guard<std::mutex> lock(g_started_mutex);
  auto found = g_started.find(sid);
  if (found != g_started.end() && found->second == token) g_started.erase(found);
}
}  // namespace

void retire_engine_processor_socket(const std::string& sid, const std::string& token) {
  if (sid.empty() || token.empty()) return;
  ForgetStart(sid, token);
  const ProcessorSocket socket = engine_processor_socket(sid, token);
  if (socket.abstract) return;
  // Only a socket: nothing else is ever made under this name.
  struct stat st {};
  if (lstat(socket.name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    (void)unlink(socket.name.c_str());
}

ProcessorSocket engine_processor_socket(const std::string& sid, const std::string& token) {
  // 128 bits of the digest of token and sid: short enough for any runtime
  // folder of a sane length, and nothing another session can foresee.
  const std::string seed = token + "/" + sid;
  const internal::Sha256Digest digest = internal::Sha256(seed.data(), seed.size());
  const std::string part = HexOf(digest.data(), 16);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    ProcessorSocket socket{std::string(runtime) + "/vexa/" + SessionSocketPrefix() + part, false};
    if (socket.name.size() < sizeof(sockaddr_un::sun_path)) return socket;
  }
  return {"is_engine_uxd_" + part, true};
}

namespace {

// Removes the socket file `name` of `folder` (open as `dir_fd`) when it is a
// socket of this user on which nothing listens: a listener answers (or has
// its backlog full); a file nobody listens on is refused at once. True when
// removed.
bool RemoveIfNobodyListens(int dir_fd, const std::string& folder, const std::string& name) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != getuid())
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = folder + "/" + name;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const bool refused =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      errno == ECONNREFUSED;
  close(probe);
  struct stat again {};
  if (!refused || fstatat(dir_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      again.st_ino != st.st_ino || again.st_dev != st.st_dev)
    return false;
  return unlinkat(dir_fd, name.c_str(), 0) == 0;
}

// The socket file of the start `token` of `sid` when nothing listens on it
// (a processor killed after it bound its name, before it reported).
void RemoveDeadStartSocket(const std::string& sid, const std::string& token) {
  const ProcessorSocket socket = engine_processor_socket(sid, token);
  const size_t slash = socket.name.rfind('/');
  if (socket.abstract || slash == std::string::npos || slash == 0) return;
  const std::string folder = socket.name.substr(0, slash);
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  (void)RemoveIfNobodyListens(dir_fd, folder, socket.name.substr(slash + 1));
  close(dir_fd);
}

}  // namespace

int remove_stale_engine_processor_sockets() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return 0;
  const std::string folder = std::string(runtime) + "/vexa";
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  struct stat dir_st {};
  // Only this user's private folder.
  if (fstat(dir_fd, &dir_st) != 0 || dir_st.st_uid != getuid() || (dir_st.st_mode & 077) != 0) {
    close(dir_fd);
    return 0;
  }
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return 0;
  }
  const std::string prefix = SessionSocketPrefix();
  int removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 32 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
      continue;
    if (RemoveIfNobodyListens(dir_fd, folder, name)) ++removed;
  }
  closedir(dir);
  return removed;
}

int retire_started_engine_processor_sockets() {
  std::map<std::string, std::string> started;
  {
    std::lock_guard<std::mutex> lock(g_started_mutex);
    started.swap(g_started);
  }
  int removed = 0;
  for (const auto& [sid, token] : started) {
    const ProcessorSocket socket = engine_processor_socket(sid, token);
    if (socket.abstract) continue;
    // Only a socket: nothing else is ever made under this name.
    struct stat st {};
    if (lstat(socket.name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        unlink(socket.name.c_str()) == 0)
      ++removed;
  }
  return removed;
}

int spawn_engine_processor(const std::string& ini, const std::string& identity,
                           SpawnedProcessor& out, const SpawnOptions& options) {
  Request request;
  request.executable = options.executable.empty() ? SelfExecutable() : options.executable;
  if (request.executable.empty()) return -1;
  request.args = {"ISE_NODE", "--ini=" + ini, "--uid=" + strip_identity_signature(identity),
                  "--type=thrift"};
  // A name of its own for every start: whatever still holds an earlier
  // processor's name (a child it left, a squatter) holds nothing of this one.
  std::string sid;
  if (uid2sid(identity, sid) != 0) return -1;
  const std::string token = engine_processor_start_token(engine_socket_token(), ++g_starts);
  {
    std::lock_guard<std::mutex> lock(g_started_mutex);
    g_started[sid] = token;
  }
  request.env = ChildEnvironment(token);
  request.ready_ms = options.ready_ms;
  Spawner::Instance().Run(request);
  const int code = AwaitReady(request);
  out = request.result;
  out.sid = sid;
  out.token = token;
  if (code != 0) {
    ForgetStart(sid, token);
    // The processor is killed and reaped, its group too: when it bound its
    // name before the wait was over, the file goes; whatever else holds the
    // name (a file, a listener) stays.
    RemoveDeadStartSocket(sid, token);
  }
  return code;
}

int pidfd_open_process(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool pidfd_signal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

bool signal_processor_group(pid_t pid, int signal) { return pid > 1 && kill(-pid, signal) == 0; }

bool signal_processor_group(int pidfd, pid_t pid, int signal) {
  if (pidfd < 0) return false;
  siginfo_t info{};
  // Alive (si_pid 0) or a zombie: the group number is still the processor's.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return signal_processor_group(pid, signal);
}

void install_exit_diagnostics(const char* role) { g_exit_role = role ? role : ""; }

void log_exit_diagnostics(const char* label, int code) {
  std::fprintf(stderr, "vexa exit: role [%s] pid [%d] label [%s] code [%d]\n", g_exit_role,
               static_cast<int>(getpid()), label ? label : "", code);
}

}  // namespace vexa::helper
