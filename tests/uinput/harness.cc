/*
 * Runs the uinput service as a child process on a private message bus and lets tests call it and
 * read what it did. The order matters: SystemBus starts the bus in a temporary folder, its address
 * goes into the environment of ServiceProcess, and calls through Caller or CallWithGdbus make
 * sense once WaitUntilServing has returned true. The service's messages and the shim's device log
 * are files in the service's folder, and waiting for them means watching that folder instead of
 * sleeping. Setup that fails throws, while a wait that runs out returns false or -1.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "secret.h"
#include "token.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vexa::uinput::testing {

namespace {

std::string Scratch() {
  const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
  return scratch != nullptr ? scratch : std::filesystem::temp_directory_path().string();
}

std::string Folder(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Waits for `done`, woken by changes in the folder of `path`; ends early (false)
// when `stop_fd` becomes readable.
bool WaitFor(const std::string& path, const std::function<bool(const std::string&)>& done,
             int stop_fd, std::chrono::milliseconds limit) {
  // Non-blocking, because the drain loop below reads until nothing is left and would otherwise
  // hang on its last read.
  const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notify < 0) throw std::runtime_error("inotify_init1");
  // Watches the folder, since the file may not exist yet or may be replaced by a rename. The watch
  // is set before the first look at the file, so a change between that look and the poll is queued
  // and not lost.
  inotify_add_watch(notify, Folder(path).c_str(),
                    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = false;
  // The condition is tested before the time, so even a limit of zero gets one look at the file.
  while (!(met = done(ReadFile(path)))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{notify, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Without a stop descriptor only the first entry is polled and the second keeps revents 0. An
    // interrupted poll goes round again with the time that remains.
    if (poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    if (fds[1].revents != 0) {
      // The process may have written its last lines just before it ended, so the file is read once
      // more before giving up.
      met = done(ReadFile(path));
      break;
    }
    std::array<char, 4096> drain;
    // What the events say is not needed, but unread ones would make each following poll return at
    // once.
    while (read(notify, drain.data(), drain.size()) > 0) {
    }
  }
  close(notify);
  return met;
}

// The descriptor becomes readable when the process ends, so one poll can wait for both a file
// change and an exit.
int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// null at the end marks the end of the list for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The environment of this process without `drop`, followed by `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || key == d;
    // An entry in extra replaces an inherited one of the same name, so the child does not see
    // both: with "LC_ALL=C" in extra, an inherited LC_ALL is left out.
    for (const auto& x : extra) dropped = dropped || x.substr(0, x.find('=')) == key;
    if (!dropped) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts args[0] with no input and with both output streams going to out_fd. It is taken as a path
// and not looked up in PATH. The lists are passed by value because Pointers needs strings it can
// point into.
pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 stay open in the new program, while out_fd itself closes there
  // because its callers open it with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  pid_t pid = -1;
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number and does not report it through errno.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void RunScript(const std::vector<std::string>& args) {
  if (RunProgram(args).status != 0) throw std::runtime_error("failed: " + args[0]);
}

}  // namespace

std::string DefaultToken(int64_t minute) { return TokenForMinute(kDefaultSecret, minute); }

// A file that is missing reads as empty, which WaitFor relies on while a log has not been created
// yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old text or the whole new one, never a part.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + temp);
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // it is set again here.
  fchmod(fd, mode);
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path);
}

// A newline at the end adds no empty line: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds limit) {
  return WaitFor(path, done, -1, limit);
}

PublicFolder::PublicFolder() {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // letters.
  char name[] = "/tmp/vexa-uinput-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
  // mkdtemp gives access to the owner alone; processes started as another user, as with AsNobody,
  // must be able to enter too.
  chmod(name, 0755);
  path_ = name;
}

PublicFolder::~PublicFolder() {
  // With an error code remove_all does not throw for file errors, which a destructor must not let
  // out.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The policy has to be in its folder before the script starts the bus with that folder. The
// address names the socket inside dir_.
SystemBus::SystemBus(const std::string& policy) {
  const std::string policies = folder_.path() + "/policy";
  std::filesystem::create_directory(policies);
  chmod(policies.c_str(), 0755);
  WriteFile(policies + "/com.vexa.uinput.conf", policy);
  dir_ = folder_.path() + "/bus";
  RunScript({"/bin/sh", VEXA_TEST_BUS_SCRIPT, "start", dir_, policies});
  address_ = "unix:path=" + dir_ + "/bus";
}

// Runs before the member folder_ is destroyed, so the bus is stopped while its files still exist.
// A failing script is ignored here, whereas the constructor throws.
SystemBus::~SystemBus() { RunProgram({"/bin/sh", VEXA_TEST_BUS_SCRIPT, "stop", dir_}); }

std::string ServiceProgram() { return VEXA_UINPUT_PROGRAM; }

// Copies the program, the shim and the libraries they load from the build tree into one folder,
// and points the options at the copies. Call it before the options go to ServiceProcess.
void UseCopiesIn(const std::string& folder, ServiceOptions& options) {
  namespace fs = std::filesystem;
  // The slash at the end keeps a neighbouring folder whose name merely starts the same from
  // matching.
  const std::string build = VEXA_TEST_BUILD_DIR + std::string("/");
  auto copy = [&](const std::string& from) {
    const std::string to = folder + "/" + fs::path(from).filename().string();
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
    return to;
  };
  options.program = copy(VEXA_UINPUT_PROGRAM);
  options.shim_library = copy(VEXA_UINPUT_SHIM);
  // What the loader finds in the build tree ("name => path (address)").
  for (const std::string& file :
       {std::string(VEXA_UINPUT_PROGRAM), std::string(VEXA_UINPUT_SHIM)}) {
    const ProgramRun ldd = RunProgram({"/usr/bin/ldd", file});
    if (ldd.status != 0) throw std::runtime_error("ldd " + file + ": " + ldd.output);
    for (const std::string& line : Lines(ldd.output)) {
      const auto arrow = line.find("=> ");
      // Lines without an arrow name no file that was looked up.
      if (arrow == std::string::npos) continue;
      // The path starts three characters after the arrow and ends before " (": "libx.so =>
      // /b/libx.so (0x7f)" gives "/b/libx.so". For "=> not found" the length runs past the end,
      // substr cuts it, and the text does not match the build folder.
      const std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
      if (path.rfind(build, 0) == 0) copy(path);
    }
  }
  options.env.push_back("LD_LIBRARY_PATH=" + folder);
}

std::string ShippedPolicy() { return ReadFile(VEXA_UINPUT_POLICY); }

// Puts a numeric group in place of the named one, so 1001 gives group="1001". Only the first
// occurrence is replaced, and a policy without it throws instead of being used unchanged.
std::string PolicyForGroup(gid_t gid) {
  std::string text = ShippedPolicy();
  const std::string group = "group=\"vexa-uinput\"";
  const auto at = text.find(group);
  if (at == std::string::npos) throw std::runtime_error("the policy names no group vexa-uinput");
  return text.replace(at, group.size(), "group=\"" + std::to_string(gid) + "\"");
}

ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // An inherited LD_PRELOAD is left out, so helper programs run without it unless env brings its
  // own.
  const pid_t pid = Spawn(args, Environment({"LD_PRELOAD"}, env), out[1]);
  // The read below ends only when every copy of the write end is closed, this one included. A
  // background process that keeps the output open would hold it up as well.
  close(out[1]);
  ProgramRun run;
  std::array<char, 512> buffer;
  // Reads to the end before waiting for the exit; the other way round, a child with more output
  // than the pipe holds would block and never end.
  for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (n > 0) run.output.append(buffer.data(), static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = Decode(status);
  return run;
}

// The start of a command line that runs what follows under id 65534. With no groups given, the
// supplementary ones are cleared and not inherited.
std::vector<std::string> AsNobody(const std::string& groups) {
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
          groups.empty() ? "--clear-groups" : "--groups=" + groups};
}

ServiceProcess::ServiceProcess(ServiceOptions options) {
  static std::atomic<int> serial{0};
  folder_ = options.folder;
  if (folder_.empty()) {
    // The process id and the counter keep apart test programs running side by side and several
    // services within one.
    folder_ = Scratch() + "/service-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::filesystem::create_directories(folder_);
  }
  messages_ = folder_ + "/messages.log";
  device_ = folder_ + "/device.log";
  control_ = folder_ + "/control";
  // Written before the start, so the control file is in place when the shim first looks for it.
  SetControl(options.control);
  std::vector<std::string> extra = {"DBUS_SYSTEM_BUS_ADDRESS=" + options.bus_address,
                                    "VEXA_APP_DIR=" + options.app_dir, "LC_ALL=C"};
  if (options.shim) {
    const std::string preload = VEXA_UINPUT_PRELOAD;
    const std::string shim = options.shim_library.empty() ? VEXA_UINPUT_SHIM : options.shim_library;
    // A library configured for preloading comes before the shim in the list, separated by a colon;
    // when there is none the colon is left out too.
    extra.push_back("LD_PRELOAD=" + (preload.empty() ? "" : preload + ":") + shim);
    extra.push_back("VEXA_UINPUT_SHIM_LOG=" + device_);
    extra.push_back("VEXA_UINPUT_SHIM_CONTROL=" + control_);
  }
  extra.insert(extra.end(), options.env.begin(), options.env.end());
  // A prefix such as the one from AsNobody comes before the program. Its first word must be a
  // path, since Spawn does not search for it.
  std::vector<std::string> args = options.run;
  args.push_back(options.program.empty() ? VEXA_UINPUT_PROGRAM : options.program);
  const int out =
      open(messages_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot create " + messages_);
  pid_ = Spawn(args, Environment({"LD_PRELOAD", "DBUS_SESSION_BUS_ADDRESS"}, extra), out);
  close(out);
  // The child has not been waited for yet, so its number cannot have passed to another process.
  pidfd_ = PidFd(pid_);
}

ServiceProcess::~ServiceProcess() {
  // After a successful Wait the pid is -1 and nothing is killed. Otherwise SIGKILL, which a
  // process cannot ignore, ends it, and Wait collects it.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (pidfd_ >= 0) close(pidfd_);
}

// Waits for the line the service logs once it owns its name. The process descriptor ends the wait
// early, so a service that fails to start is noticed at once and not after the full limit.
bool ServiceProcess::WaitUntilServing() {
  return WaitFor(
      messages_,
      [](const std::string& text) {
        return text.find("Acquired D-Bus name: com.vexa.uinput") != std::string::npos;
      },
      pidfd_, kSafetyNet);
}

int ServiceProcess::Stop(int signal) {
  if (pid_ > 0) kill(pid_, signal);
  return Wait();
}

int ServiceProcess::Wait() {
  // Once the process has been collected, further calls give the stored status, so Stop and Wait
  // may be repeated.
  if (pid_ <= 0) return status_;
  pollfd fd = {pidfd_, POLLIN, 0};
  // On a timeout the pid is kept, so that a later Stop or the destructor can still signal the
  // process.
  if (poll(&fd, 1, static_cast<int>(kSafetyNet.count())) <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = Decode(status);
  return status_;
}

// The starting point counts lines of the whole device log, not events; a test can note the log's
// length and later ask for what came after.
std::vector<std::string> ServiceProcess::Events(size_t from) const {
  std::vector<std::string> events;
  const auto lines = Device();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind("event ", 0) != 0) continue;
    // Drops the word "event " (six characters) and the last field: "event a b c" becomes "a b".
    events.push_back(lines[i].substr(6, lines[i].rfind(' ') - 6));
  }
  return events;
}

void ServiceProcess::SetControl(const std::string& text) const { WriteFile(control_, text); }

Caller::Caller(const std::string& address) {
  GError* error = nullptr;
  // Opens a connection of its own for each Caller instead of sharing one. The message bus flag
  // makes it introduce itself to the bus, which is how it gets a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to " + address + ": " + message);
  }
}

Caller::~Caller() { g_clear_object(&connection_); }

// Takes over both arguments and frees the one that is set. A null value means that the error is
// set.
Reply Caller::Finish(GVariant* value, GError* error) {
  Reply reply;
  if (value == nullptr) {
    // The name is null for errors that arose on this side, such as a timeout, so error_name stays
    // empty for them. It must be read before the next call strips it from the message.
    gchar* name = g_dbus_error_get_remote_error(error);
    reply.error_name = name != nullptr ? name : "";
    g_free(name);
    g_dbus_error_strip_remote_error(error);
    reply.message = error->message;
    g_error_free(error);
    return reply;
  }
  reply.ok = true;
  // The callers ask for either "(i)" or "(s)" as the reply type, and GDBus turns any other reply
  // into an error, so the second branch can only be the version.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(i)"))) {
    g_variant_get(value, "(i)", &reply.result);
  } else {
    const gchar* version = nullptr;
    // The & borrows the string from value, so it is copied into the reply before value is
    // released.
    g_variant_get(value, "(&s)", &version);
    reply.version = version;
  }
  g_variant_unref(value);
  return reply;
}

Reply Caller::Call(const char* method, int vk_code, const std::string& token) {
  GError* error = nullptr;
  // The call takes over the newly made arguments, so there is nothing to free here. The time limit
  // keeps a silent service from hanging the test.
  GVariant* value = g_dbus_connection_call_sync(
      connection_, "com.vexa.uinput", "/com/vexa/uinput", "com.vexa.uinput", method,
      g_variant_new("(is)", vk_code, token.c_str()), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(kSafetyNet.count()), nullptr, &error);
  return Finish(value, error);
}

Reply Caller::GetVersion() {
  GError* error = nullptr;
  GVariant* value = g_dbus_connection_call_sync(
      connection_, "com.vexa.uinput", "/com/vexa/uinput", "com.vexa.uinput", "GetVersion", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kSafetyNet.count()), nullptr,
      &error);
  return Finish(value, error);
}

// Leaves the bus but keeps the object, which the destructor releases.
void Caller::Close() { g_dbus_connection_close_sync(connection_, nullptr, nullptr); }

std::string Caller::unique_name() const {
  const gchar* name = g_dbus_connection_get_unique_name(connection_);
  return name != nullptr ? name : "";
}

ProgramRun CallWithGdbus(const std::vector<std::string>& prefix, const std::string& address,
                         const char* method, int vk_code, const std::string& token) {
  // The prefix can change the user, for example with AsNobody, which a Caller inside this process
  // cannot do.
  std::vector<std::string> args = prefix;
  for (std::string a : {"/usr/bin/gdbus", "call", "--system", "--dest", "com.vexa.uinput",
                        "--object-path", "/com/vexa/uinput", "--method"})
    args.push_back(a);
  args.push_back(std::string("com.vexa.uinput.") + method);
  args.push_back(std::to_string(vk_code));
  args.push_back("'" + token + "'");  // a GVariant string, whatever its digits
  // The --system option finds the private bus through this variable.
  return RunProgram(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
}

}  // namespace vexa::uinput::testing
