// The connection-event log shared by every engine service process: one line
// per connection or request event, "name=value" fields after a common head
// (seq, ts_ms, pid, tid, role, event, reason).
//
// File: $VEXA_THRIFT_CONN_EVENT_LOG when set and not empty, otherwise
// "$XDG_RUNTIME_DIR/vexa/thrift_conn_events.log" (the folder made 0700 and
// checked to be ours; without XDG_RUNTIME_DIR lines are dropped). The file is
// created 0600, opened once per process with O_APPEND|O_NOFOLLOW|O_CLOEXEC
// (a symbolic link is refused) and renamed to "<file>.1" once it passes
// kRotateBytes. Each line is one write(2), so lines of several processes
// interleave whole.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::engine_log {

constexpr int64_t kRotateBytes = 8 * 1024 * 1024;

// Milliseconds of CLOCK_MONOTONIC.
int64_t MonotonicMs();

// `value` between double quotes, with '"', '\\' and control bytes escaped
// ("\n", "\r", "\t", "\xHH"), so that a value never breaks a line.
std::string Quote(std::string_view value);

// The path lines go to now ("" when there is none).
std::string LogPath();

// Appends "seq=.. ts_ms=.. pid=.. tid=.. role=.. event=.. reason=.. <rest>\n".
// `what` names the line kind in the error line written when the file cannot
// be opened ("thrift conn event", "thrift rpc event"). Returns false when the
// line was dropped; a dropped line uses no seq.
bool WriteLine(const char* what, std::string_view role, std::string_view event,
               std::string_view reason, std::string_view rest);

// Closes the file so that the next line opens it again (tests).
void ResetForTesting();

}  // namespace vexa::engine_log
