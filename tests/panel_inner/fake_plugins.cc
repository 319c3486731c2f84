// A custom-key handler and a committer for the panel tests, built once per
// FAKE_NAME so that a chain of two handlers can be told apart. The test
// steers the answers and reads what was called through the control exports.
#include <mutex>
#include <string>
#include <vector>

#include "vexa/panel/panel_plugins.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_log;  // guarded by g_mutex
int g_init_answer = 0;           // guarded by g_mutex
int g_call_answer = 1;           // guarded by g_mutex

void Log(const std::string& line) {
  std::lock_guard lock(g_mutex);
  g_log.push_back(std::string(FAKE_NAME) + ":" + line);
}

const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }

int Init(const char* ini) {
  Log(std::string("init:") + Text(ini));
  std::lock_guard lock(g_mutex);
  return g_init_answer;
}

int Click(const char* control, vexa::panel::IPanel* panel) {
  Log(std::string("click:") + Text(control) + (panel != nullptr ? "" : ":nopanel"));
  std::lock_guard lock(g_mutex);
  return g_call_answer;
}

int Page(const char* previous, const char* page, const char* mode, vexa::panel::IPanel*) {
  Log(std::string("page:") + Text(previous) + "|" + Text(page) + "|" + Text(mode));
  std::lock_guard lock(g_mutex);
  return g_call_answer;
}

void Commit(const char* text) { Log(std::string("commit:") + Text(text)); }

vexa_ckh g_ckh{&Init, &Click, &Page};
vexa_committer g_committer{&Init, &Commit};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) vexa_ckh* load_vexa_ckh_symbols() { return &g_ckh; }
__attribute__((visibility("default"))) vexa_committer* load_vexa_committer_symbols() {
  return &g_committer;
}

// Answers of init and of the click, page and commit entries.
__attribute__((visibility("default"))) void fake_plugin_answers(int init, int call) {
  std::lock_guard lock(g_mutex);
  g_init_answer = init;
  g_call_answer = call;
}

// The calls so far, one per line; the log is emptied.
__attribute__((visibility("default"))) void fake_plugin_take_log(std::string* out) {
  std::lock_guard lock(g_mutex);
  out->clear();
  for (const std::string& line : g_log) *out += line + "\n";
  g_log.clear();
}
}
