// Save: the last mode and window positions go to the user's copy of
// frontend.ini, which is replaced whole so that a crash leaves the old or the
// new file.
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "batch_recorder.h"
#include "module_state.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/files.h"

using vexa::im::ModuleState;

namespace {

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

int WriteFileReplacing(const std::string& path, const std::string& text) {
  const std::string folder = FolderOf(path);
  if (vexa::helper::make_directory_recursive(folder, 0700) != 0) return -1;
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return -1;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return 0;
}

namespace {

bool Usable(const std::string& value) { return !value.empty() && value != "invalid"; }

// What a save reads from the panel: the current mode and language, the
// soft-keyboard and status positions.
struct SavedValues {
  struct Window {
    const char* name;
    const char* x_key;
    const char* y_key;
    int x = 0, y = 0, w = 0, h = 0, result = 0;
  };
  std::string mode, language;
  int mode_result = 0, language_result = 0;
  Window windows[2] = {{kSoftKeyboard, "x_softkeyboard", "y_softkeyboard"},
                       {kStatus, "x_status", "y_status"}};
};

void ReadValues(vexa::panel::IPanel& panel, bool modal, bool positions, SavedValues& v) {
  if (modal) {
    vexa::panel::IPanel::tagBatchContext ctx;
    (void)panel.acquire_engine_stat_batch_start(ctx, 2);
    (void)panel.acquire_engine_stat_batch(ctx, "current_mode", v.mode, v.mode_result);
    (void)panel.acquire_engine_stat_batch(ctx, "current_language", v.language, v.language_result);
    (void)panel.acquire_engine_stat_batch_finish(ctx);
  }
  // The places in a call of their own, after the mode's: a save at the end
  // of a drag must find a window the service puts back inside the screen
  // already there (read in the mode's call, the place was now and then the
  // drop's, off the screen).
  if (positions) {
    vexa::panel::IPanel::tagBatchContext ctx;
    (void)panel.acquire_engine_stat_batch_start(ctx, 2);
    for (SavedValues::Window& w : v.windows) {
      (void)panel.acquire_window_rect_batch(ctx, w.name, w.x, w.y, w.w, w.h, w.result);
    }
    (void)panel.acquire_engine_stat_batch_finish(ctx);
  }
}

// Stores the current mode and language; true when something was set.
bool SaveMode(const SavedValues& v, CSimpleIniA& user) {
  if (!Usable(v.mode) || v.mode == "kb_en_26key" || !Usable(v.language)) return false;
  user.SetValue("module", "Mode", v.mode.c_str());
  user.SetValue("module", "Language", v.language.c_str());
  return true;
}

// Stores the soft-keyboard and status positions; true when something was set.
// A window at 0,0 is stored only when it was put there (`at_origin`, soft
// keyboard then status): a new window of the service is at 0,0 too.
// A window held in a drag (`dragged`) keeps its stored place.
bool SavePositions(const SavedValues& v, const bool at_origin[2], const std::string& dragged,
                   CSimpleIniA& user) {
  bool set = false;
  for (int i = 0; i < 2; ++i) {
    const SavedValues::Window& w = v.windows[i];
    if (w.x == 0 && w.y == 0 && !at_origin[i]) continue;
    if (dragged == w.name) continue;
    user.SetLongValue("LastPosition", w.x_key, w.x);
    user.SetLongValue("LastPosition", w.y_key, w.y);
    set = true;
  }
  return set;
}

// What frontend.ini asks a save to store: the mode, the places, or neither.
struct SaveParts {
  bool modal = false;
  bool positions = false;
};

SaveParts PartsToSave(const ModuleState& d) {
  return {d.FrontBool("module", "SaveLastModal", false),
          d.FrontBool("module", "SaveLastPosition", false)};
}

// Stores what was read in the user's copy and writes it when it changed.
void StoreSaved(ModuleState& d, const SaveParts& parts, const SavedValues& values) {
  bool set = false;
  if (parts.modal) set = SaveMode(values, *d.user_ini_) || set;
  const bool at_origin[2] = {d.at_origin_[kRectSoftKeyboard], d.at_origin_[kRectStatus]};
  if (parts.positions) set = SavePositions(values, at_origin, d.dragged_, *d.user_ini_) || set;
  if (!set || d.user_ini_path_.empty()) return;
  std::string text;
  if (d.user_ini_->Save(text, true) < 0 || text == d.user_ini_saved_) return;
  if (d.writer_ != nullptr) {
    d.writer_->Write(d.user_ini_path_, text);
    d.user_ini_saved_ = std::move(text);
    return;
  }
  if (WriteFileReplacing(d.user_ini_path_, text) != 0) {
    VEXA_ERROR("im name: [%s], write user data failed: [%s] ", d.im_name_.c_str(),
               d.user_ini_path_.c_str());
    return;
  }
  d.user_ini_saved_ = std::move(text);
}

}  // namespace

void CInputMethodModule::Save() {
  // Not reloaded: nothing to read from and nothing to write to.
  if (!IsReloaded() || !d_->PanelUsable()) return;
  const SaveParts parts = PartsToSave(*d_);
  if (!parts.modal && !parts.positions) return;
  SavedValues values;
  ReadValues(*d_->panel_, parts.modal, parts.positions, values);
  StoreSaved(*d_, parts, values);
}

std::vector<std::string> CInputMethodModule::SaveReadsRequest() {
  std::vector<std::string> keys;
  if (!IsReloaded() || !d_->PanelUsable()) return keys;
  const SaveParts parts = PartsToSave(*d_);
  // One batch per part, in Save's order.
  for (const bool modal : {true, false}) {
    if (!(modal ? parts.modal : parts.positions)) continue;
    vexa::im::CBatchRecorder recorder(-1, nullptr);
    SavedValues values;
    ReadValues(recorder, modal, !modal, values);
    keys.push_back(std::move(recorder.key));
  }
  return keys;
}

void CInputMethodModule::NoteSaveReads(const std::vector<std::pair<int, std::string>>& answers) {
  if (!IsReloaded()) return;
  const SaveParts parts = PartsToSave(*d_);
  const size_t wanted = (parts.modal ? 1 : 0) + (parts.positions ? 1 : 0);
  if (wanted == 0 || answers.size() != wanted) return;  // the settings changed meanwhile
  SavedValues values;
  size_t next = 0;
  for (const bool modal : {true, false}) {
    if (!(modal ? parts.modal : parts.positions)) continue;
    // A failed call leaves its values unread, as a failed batch does.
    vexa::im::CBatchRecorder recorder(answers[next].first, &answers[next].second);
    ++next;
    ReadValues(recorder, modal, !modal, values);
  }
  StoreSaved(*d_, parts, values);
}

void CInputMethodModule::WriteInBackground() {
  if (d_->writer_ == nullptr) d_->writer_ = std::make_unique<vexa::im::CFileWriter>();
}

namespace vexa::im {

CFileWriter::CFileWriter() : thread_([this] { Run(); }) {}

CFileWriter::~CFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CFileWriter::Write(const std::string& path, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    text_ = std::move(text);
    pending_ = true;
  }
  wake_.notify_one();
}

void CFileWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stop_; });
    if (!pending_) return;  // stopped, nothing left to write
    const std::string path = std::move(path_);
    const std::string text = std::move(text_);
    pending_ = false;
    lock.unlock();
    if (WriteFileReplacing(path, text) != 0) {
      VEXA_ERROR("write user data failed: [%s] ", path.c_str());
    }
    lock.lock();
  }
}

}  // namespace vexa::im
