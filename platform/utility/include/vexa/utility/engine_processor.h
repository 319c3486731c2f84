// Starting engine processors, pidfd helpers and exit diagnostics.
//
// spawn_engine_processor starts every processor from one long-lived spawner thread of
// the process (so that the child's parent-death signal is tied to a thread
// that lives as long as the process, not to the caller's), then waits on the
// caller's thread up to kProcessorReadyMs until the processor reports that it
// serves.
//
// The child is made the way vfork makes it (the process's memory is not
// copied), so a start holds no other thread of the process.
//
// Thread safety: every function may be called from any thread; children are
// started one at a time in call order, and one processor's start never waits
// for another's readiness.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "vexa/utility/export.h"

namespace vexa::helper {

constexpr int kProcessorReadyMs = 2000;
constexpr char kProcessorReadyFdVariable[] = "VEXA_ENGINE_READY_FD";
constexpr char kSocketTokenVariable[] = "VEXA_ENGINE_SOCKET_TOKEN";

// The random part of the socket names of the processors this process starts
// (32 hex digits): the value of VEXA_ENGINE_SOCKET_TOKEN when it is such (a
// processor has it from its supervisor), else one drawn once per process.
VEXA_UTILITY_EXPORT const std::string& engine_socket_token();

// Where the processor of session id `sid` listens: a path in this user's
// private runtime folder, "$XDG_RUNTIME_DIR/vexa/e<session>.<digest>"
// (<session>. is engine_session_part() and a dot; "e<digest>" without a
// session bus; the server makes
// the folder 0700 and refuses one that is not private); without a usable
// XDG_RUNTIME_DIR, or when the path would be too long for a socket address,
// the abstract name "is_engine_uxd_<digest>". The digest (32 hex digits) is
// of the token and the sid: no other session, and no other user, can know
// the name before it is bound.
struct VEXA_UTILITY_EXPORT ProcessorSocket {
  std::string name;
  bool abstract = false;
};
// The name of the processor of `sid` this process started last and that has
// not ended (see spawn_engine_processor), else the one its token gives.
VEXA_UTILITY_EXPORT ProcessorSocket engine_processor_socket(const std::string& sid);
// The name for `token` in place of the process's.
VEXA_UTILITY_EXPORT ProcessorSocket engine_processor_socket(const std::string& sid,
                                                            const std::string& token);
// The token of the `start`-th processor (counted from 1) started by a
// process whose token is `base`: 32 hex digits, from which `base` cannot be
// told.
VEXA_UTILITY_EXPORT std::string engine_processor_start_token(const std::string& base,
                                                             uint64_t start);
// Once the processor started with `token` for `sid` has ended: its socket
// file (of a path name) is removed, and when it was the last one started for
// `sid`, engine_processor_socket(sid) stops naming it.
VEXA_UTILITY_EXPORT void retire_engine_processor_socket(const std::string& sid,
                                                        const std::string& token);
// Removes the socket files that processors of this session left behind
// (ended without a word, with a supervisor that was killed): the sockets of
// this user named for this session in the private runtime folder on which
// nothing listens. Those of other sessions, and live ones, stay. Returns how
// many were removed. Supervisors call it as they start.
VEXA_UTILITY_EXPORT int remove_stale_engine_processor_sockets();
// For a process that ends with processors of its own still running (they
// end with it, by their parent-death signal): the socket file of every
// processor it started and has not retired is removed, and
// engine_processor_socket names none of them any more. Returns how many
// files were removed.
VEXA_UTILITY_EXPORT int retire_started_engine_processor_sockets();

// The session part of the engine Thrift service's socket name: 8 hex
// digits of the digest of the session bus this process belongs to (the
// bus's guid when its address names one, else the whole address), so that
// sessions that share a runtime folder, each with its own bus, each have a
// service of their own; empty without DBUS_SESSION_BUS_ADDRESS.
VEXA_UTILITY_EXPORT std::string engine_session_part();
// The socket the engine Thrift service of this session serves on, and its
// clients connect to, for the configured Unix socket name: the name
// followed by "." and engine_session_part() (the name as it is when that is
// empty, when no Unix socket is configured, or when the socket address, with
// the runtime folder in place of a leading "$XDG_RUNTIME_DIR", would be too
// long).
VEXA_UTILITY_EXPORT std::string engine_service_socket_name(const std::string& configured);

struct VEXA_UTILITY_EXPORT SpawnedProcessor {
  pid_t pid = -1;
  int pidfd = -1;        // owned by the caller once the spawn succeeded
  int exit_status = -1;  // of a failed start: the reaped child's status
  bool killed = false;   // a failed start that had to be killed
  std::string sid;       // the identity's session id
  std::string token;     // this start's token: its socket name (see above)
};

struct VEXA_UTILITY_EXPORT SpawnOptions {
  // The host program to run; empty: the file /proc/self/exe names.
  std::string executable;
  // Readiness wait in milliseconds.
  int ready_ms = kProcessorReadyMs;
};

// Starts `executable ISE_NODE --ini=<ini> --uid=<identity> --type=thrift`
// with the caller's environment in which every "ISE_NODE=..." entry reads
// "ISE_NODE=true" (appended when there was none), VEXA_ENGINE_SOCKET_TOKEN is
// a token new at each start (engine_processor_start_token of
// engine_socket_token() and the number of starts so far, which the
// processor's socket name is made of; engine_processor_socket(sid) names it
// from now on in this process) and VEXA_ENGINE_READY_FD names a pipe the processor
// writes one byte to once it serves. The identity
// goes out without its signature pair (argv is readable by every user).
// The child gets an empty signal mask, default dispositions, only its
// descriptors 0-2 and the ready pipe, and SIGKILL when this process dies. It
// leads a process group of its own (group id = pid), so that whatever it
// forks can be ended with it (signal_processor_group).
// Returns 0 with pid and pidfd set; -1 when the processor did not report
// within the wait (EOF included: it died or could not run): it is then
// killed through its pidfd and reaped, exit_status tells how it ended, and
// the socket file it bound, if any, is removed (a file or socket of another
// process at its name stays).
VEXA_UTILITY_EXPORT int spawn_engine_processor(const std::string& ini, const std::string& identity,
                                               SpawnedProcessor& out,
                                               const SpawnOptions& options = {});

// A pidfd for `pid` (-1 with errno when the kernel has none or pid is gone).
VEXA_UTILITY_EXPORT int pidfd_open_process(pid_t pid);
// Signals the process pinned by `pidfd`; true when sent.
VEXA_UTILITY_EXPORT bool pidfd_signal(int pidfd, int signal);

// Signals the process group of the processor `pid` (the processor and every
// process it started that stayed in its group); true when sent. Only while
// the processor is not reaped yet (alive or a zombie): after that its number
// may belong to someone else.
VEXA_UTILITY_EXPORT bool signal_processor_group(pid_t pid, int signal);
// The same for the processor pinned by `pidfd`; nothing once it was reaped.
VEXA_UTILITY_EXPORT bool signal_processor_group(int pidfd, pid_t pid, int signal);

// Remembers the process's role for its exit lines; log_exit_diagnostics
// writes "vexa exit: role [..] pid [..] label [..] code [..]" to stderr.
VEXA_UTILITY_EXPORT void install_exit_diagnostics(const char* role);
VEXA_UTILITY_EXPORT void log_exit_diagnostics(const char* label, int code);

}  // namespace vexa::helper
