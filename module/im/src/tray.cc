// Tray entries: "Settings" and "About", named in the user's language, start
// the settings tool that the engine names.
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <vector>

#include "module_state.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"

using vexa::im::ModuleState;

extern char** environ;

// Matches by prefix, so "zh_CN.UTF-8" counts as zh_CN. An empty or other language gives the
// English names.
void ModuleState::TrayNames(std::string& settings, std::string& about) {
  std::string language;
  self_.GetCurrentLanguage(language);
  if (language.rfind("zh_CN", 0) == 0) {
    settings = "属性设置", about = "关于";
  } else if (language.rfind("zh_HK", 0) == 0 || language.rfind("zh_TW", 0) == 0) {
    settings = "屬性設置", about = "關於";
  } else {
    settings = "Settings", about = "About";
  }
}

// On creation the entries are registered, with the module itself as the attachment the handlers
// get back, so it must outlive them. Later calls only show or hide the entries to follow active_.
void ModuleState::RegisterTray(bool is_on_create) {
  if (!is_on_create) {
    self_.ShowHideTrayMenu(active_);
    return;
  }
  std::string settings, about;
  TrayNames(settings, about);
  (void)self_.RegisterTrayMenu(settings, tray_menu_handler_launch_settings, &self_);
  (void)self_.RegisterTrayMenu(about, tray_menu_handler_launch_about, &self_);
}

void CInputMethodModule::ShowHideTrayMenu(bool visible) {
  std::string settings, about;
  // The entries are addressed by their text, so it has to equal the registered one; both places
  // therefore take it from TrayNames.
  d_->TrayNames(settings, about);
  (void)SetTrayMenuVisable(settings, visible);
  (void)SetTrayMenuVisable(about, visible);
}

namespace {

// Tools started here and not yet reaped; reaped without waiting whenever
// another one starts, so finished tools do not pile up as zombies.
std::mutex g_children_mutex;
std::vector<pid_t> g_children;  // guarded by g_children_mutex

void ReapFinished() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // With WNOHANG, waitpid gives 0 while the tool still runs. The pid (just reaped) and -1 (no such
  // child left) both drop the entry, so that a number the system may reuse is not waited for
  // again.
  std::erase_if(g_children, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Quotes and backslashes are ordinary characters here, so a parameter cannot contain a blank. Runs
// of blanks yield no empty words: " -p  x " gives "-p" and "x".
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

// Starts the tool without a shell. The engine's values are not trusted to
// name a program: only an absolute path inside the application folder runs.
void Spawn(const std::string& executer, bool about, const std::string& params) {
  const std::string base = vexa::helper::application_dir();
  if (executer.empty() || executer[0] != '/' || !vexa::helper::path_is_under(base, executer) ||
      executer == base) {
    VEXA_ERROR("configurer is not a program of the application folder, not started: [%s] ",
               executer.c_str());
    return;
  }
  std::vector<std::string> words{executer};
  // The flag goes ahead of the engine's parameters: "-p 1" for About starts the tool with the
  // arguments "-a", "-p", "1".
  if (about) words.push_back("-a");
  for (std::string& w : SplitBlanks(params)) words.push_back(std::move(w));
  // Holds pointers into the strings of words, so it is built only once words is complete; a later
  // push_back there could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Takes g_children_mutex itself, so it has to run before this function locks it below; the mutex
  // is not recursive.
  ReapFinished();
  pid_t pid = 0;
  // The error comes back as the return value, not in errno, and pid means something only when that
  // is 0. The path is used as given, without a PATH search.
  const int rc = posix_spawn(&pid, executer.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    VEXA_ERROR("start configurer failed: [%s], error: [%d] ", executer.c_str(), rc);
    return;
  }
  std::lock_guard<std::mutex> lock(g_children_mutex);
  g_children.push_back(pid);
}

}  // namespace

void ModuleState::LaunchConfigurer(bool about) {
  if (panel_ == nullptr) return;
  std::string executer, params;
  int r1 = 0, r2 = 0;
  vexa::panel::IPanel::tagBatchContext ctx;
  (void)panel_->acquire_engine_stat_batch_start(ctx, 2);
  (void)panel_->acquire_engine_stat_batch(ctx, "initialize_configurer_executer", executer, r1);
  (void)panel_->acquire_engine_stat_batch(ctx, "initialize_configurer_params", params, r2);
  (void)panel_->acquire_engine_stat_batch_finish(ctx);
  // The result codes are not consulted: a value counts as missing when it is empty, and empty
  // parameters stop the start just as an empty program does.
  if (executer.empty() || params.empty()) return;
  Spawn(executer, about, params);
}

void tray_menu_handler_launch_settings(void* attachment) {
  if (attachment == nullptr) return;
  // The attachment was registered as a CInputMethodModule pointer, and a void pointer may only be
  // cast back to that same type.
  static_cast<CInputMethodModule*>(attachment)->State().LaunchConfigurer(false);
}

void tray_menu_handler_launch_about(void* attachment) {
  if (attachment == nullptr) return;
  static_cast<CInputMethodModule*>(attachment)->State().LaunchConfigurer(true);
}
