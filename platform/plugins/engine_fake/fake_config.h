// The fake engine's script, read from the environment when the module opens
// an engine (so child processes inherit it):
//
//   VEXA_FAKE_ENGINE_CANDIDATES  "input=cand,cand;input=cand": the result
//                                candidates for a composition
//   VEXA_FAKE_ENGINE_PINYIN      "input=py,py;...": pinyin candidates
//   VEXA_FAKE_ENGINE_PAGE_SIZE   candidates per page (default 5)
//   VEXA_FAKE_ENGINE_DELAY_MS    sleep before every call
//   VEXA_FAKE_ENGINE_CRASH_AT    abort() on the N-th call (1-based); "method:N":
//                                on the N-th call of that method
//   VEXA_FAKE_ENGINE_HANG_AT     block forever on the N-th call (or "method:N")
//   VEXA_FAKE_ENGINE_SHUT_AT     "[method:]N[,N...]": on those calls, shut down
//                                (shutdown(2), not close) the process's
//                                connected engine processor sockets,
//                                so the caller sees its transport fail while
//                                the process lives on
//   VEXA_FAKE_ENGINE_FAULT_ONCE  a file: crash, hang and shut only in the
//                                process that creates it (a restarted one
//                                does not)
//   VEXA_FAKE_ENGINE_EVENT       event code raised after every push, payload
//                                the composition
//   VEXA_FAKE_ENGINE_EVENTS_PER_PUSH  events raised per push (default 1); the
//                                k-th after the first carries the composition,
//                                a NUL and k
//   VEXA_FAKE_ENGINE_GROW_KB     memory kept per call, in KiB
//   VEXA_FAKE_ENGINE_MAP_FILE    a file mapped (read-only, shared) and read
//                                whole at open: resident, but not anonymous
//   VEXA_FAKE_ENGINE_RSS_ANON_KB from open on, a thread holds the process's
//                                RssAnon at exactly this many kB (a multiple
//                                of the page size; see anon_hold.h)
//   VEXA_FAKE_ENGINE_MODES       modal strings separated by ";": what "modes"
//                                reports and which (mode, language) pairs
//                                set_mode accepts (others give -4); "modes"
//                                and "current_mode" are answered only when
//                                the caller has no answer yet
//   VEXA_FAKE_ENGINE_VALUES      "key=value;...": answers of acquire_information
//   VEXA_FAKE_ENGINE_OPEN_FAIL   "1": open_engine gives null
//   VEXA_FAKE_ENGINE_LOG         file that gets one line per module call
//                                (set_values: its pairs, "key=value" each)
//   VEXA_FAKE_ENGINE_INK         "strokes=cand,cand;...": the result candidates
//                                of a handwriting ink after that many strokes
//                                ((-1, 0) markers); (-1, -1) ends the ink, the
//                                next point starts another
//   VEXA_FAKE_ENGINE_VOICE       voice messages separated by new lines: each
//                                push_voice_data with data raises the next one
//                                as event VEXA_FAKE_ENGINE_EVENT (0 when unset),
//                                exactly its bytes, with no NUL after them
//
// Calls are counted per engine: every IEngine operation counts, open does not.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexa::fake_engine {

struct FakeConfig {
  std::map<std::string, std::vector<std::string>> candidates;
  std::map<std::string, std::vector<std::string>> pinyin;
  size_t page_size = 5;
  int delay_ms = 0;
  long crash_at = 0;
  std::string crash_method;  // empty: any call counts
  long hang_at = 0;
  std::string hang_method;
  // A child forked at this call (no exec) sleeps on with every descriptor of
  // the processor, its listening socket included; its pid goes to the log.
  long fork_at = 0;
  std::string fork_method;
  std::vector<long> shut_at;
  std::string shut_method;
  std::string fault_once;
  long events_per_push = 1;
  int event = 0;
  long grow_kb = 0;
  std::string map_file;
  long rss_anon_kb = 0;
  std::vector<std::string> modes;
  std::map<std::string, std::string> values;
  bool open_fail = false;
  std::string log;
  std::map<std::string, std::vector<std::string>> ink;
  std::vector<std::string> voice;
};

FakeConfig config_from_environment();

// Appends one line to `path` (nothing when it is empty).
void log_line(const std::string& path, const std::string& line);

}  // namespace vexa::fake_engine
