/*
 * Stands in for the panel client and two plug-in modules, keeping shared state in function-local
 * statics that a test sets and reads. acquire_panel_client fills a new TestPanel from the
 * NextPanels preset and lists it in LivePanels; destroy_panel_client unlists and deletes it, and
 * the destructor hands the remaining log to DestroyedPanelLogs. Recorded panel operations open an
 * Op, which writes the log and, at depth zero, the exchanges. The plug-in functions answer from
 * TestPlugins, so presets and monitors must be set before the call that uses them.
 */
#include "test_doubles.h"

#include <algorithm>
#include <cstring>

#include "vexa/im_module/plugins.h"

namespace im_test {

// Counts a call as an exchange when it comes from outside the panel (not from
// the decoding of a batch) and logs it.
class TestPanel::Op {
 public:
  Op(TestPanel* panel, const std::string& line) : panel_(panel) {
    // Depth is read before it is raised, so an operation is judged by its caller. A batch whose
    // decoding calls acquire_engine_stat for two keys leaves one exchange and two log lines,
    // because the batch line itself stays out of the log.
    if (panel_->depth_ == 0) panel_->exchanges.push_back(line);
    if (line.rfind("batch", 0) != 0) panel_->log.push_back(line);
    ++panel_->depth_;
  }
  ~Op() { --panel_->depth_; }

 private:
  TestPanel* panel_;
};

namespace {

std::string N(int a, int b) { return " " + std::to_string(a) + "," + std::to_string(b); }

}  // namespace

TestPanel::TestPanel(const std::string& identity) : CBasePanel(identity) {}
TestPanel::~TestPanel() { DestroyedPanelLogs().push_back(std::move(log)); }

std::vector<std::string> TestPanel::TakeLog() {
  std::vector<std::string> out;
  out.swap(log);
  return out;
}

size_t TestPanel::TakeExchanges() {
  const size_t n = exchanges.size();
  exchanges.clear();
  return n;
}

// Events reach the front-end as calls of their own, so what the handler asks
// of the panel counts as exchanges even when raised inside an operation.
void TestPanel::Raise(int event, const std::string& text) {
  // The old depth must come back afterwards, since an Op still open will decrement it. Raised
  // inside key_down, the depth goes from 1 to 0 for the handler and back to 1.
  const int depth = depth_;
  depth_ = 0;
  call(event, text.c_str(), text.size() + 1);
  depth_ = depth;
}

void TestPanel::RaiseSize(const std::string& name, int w, int h) {
  char record[kSizeChangedRecordBytes] = {};
  // Copying at most one byte less than the name field leaves its last byte zero, so a long name is
  // cut but stays terminated. Width and height follow as two 4-byte integers in native byte order,
  // the layout Dispatch reads back.
  std::strncpy(record, name.c_str(), kSizeChangedNameBytes - 1);
  std::memcpy(record + kSizeChangedNameBytes, &w, 4);
  std::memcpy(record + kSizeChangedNameBytes + 4, &h, 4);
  const int depth = depth_;
  depth_ = 0;
  call(SizeChanged, record, sizeof record);
  depth_ = depth;
}

// The temporary Op lives until the end of the whole return expression, so it records the call and
// restores the depth although nothing names it. Methods that do more work hold a named Op instead,
// to keep the depth raised while they run.
int TestPanel::create_windows() { return Op(this, "create_windows"), -1; }
int TestPanel::show(const std::string& n) { return Op(this, "show " + n), 0; }
int TestPanel::hide(const std::string& n) { return Op(this, "hide " + n), 0; }
int TestPanel::page(const std::string& n, const std::string& p) {
  return Op(this, "page " + n + " " + p), 0;
}
int TestPanel::move(const std::string& n, int x, int y) {
  Op op(this, "move " + n + N(x, y));
  // Indexing creates the entry for a name not seen before, with the size left at zero until a
  // resize.
  windows[n].x = x, windows[n].y = y;
  return 0;
}
int TestPanel::skin(const std::string& s) { return Op(this, "skin " + s), 0; }
int TestPanel::mode(const std::string& m, const std::string& l) {
  Op op(this, "mode " + m + " " + l);
  // Stored among the engine values, so a later acquire_engine_stat for either key answers what was
  // set here.
  values["current_mode"] = m, values["current_language"] = l;
  return 0;
}
int TestPanel::resize(const std::string& n, int w, int h) {
  Op op(this, "resize " + n + N(w, h));
  windows[n].w = w, windows[n].h = h;
  return 0;
}
int TestPanel::highlight_custom_key(const std::string&, const std::string&, bool) { return 0; }
int TestPanel::check_window_virtual() { return Op(this, "virtual"), -1; }
int TestPanel::check_window_shown(const std::string&) { return -1; }
int TestPanel::acquire_engine_stat(const std::string& key, std::string& value) {
  // The batch test comes before the plain Op, so the packed key is never logged as an ordinary
  // acquire. Decoding runs inside the batch Op, which keeps nested calls from counting as
  // exchanges.
  if (key.rfind("__batch__", 0) == 0) {
    Op op(this, "batch acquire");
    const int r = acquire_engine_stat_batch_decode(key, value);
    // Positive results are folded to 0, so the caller sees either 0 or the negative error.
    return r > 0 ? 0 : r;
  }
  Op op(this, "acquire " + key);
  const auto found = values.find(key);
  value = found != values.end() ? found->second : "";
  return found != values.end() ? 0 : -1;
}
int TestPanel::rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) {
  if (key.rfind("__batch__", 0) == 0) {
    Op op(this, "batch rewrite");
    const int r = rewrite_engine_stat_batch_decode(key, value, replace);
    return r > 0 ? 0 : r;
  }
  Op op(this, "rewrite " + key + "=" + value);
  values[key] = value;
  return 0;
}
int TestPanel::acquire_window_page(const std::string&, std::string&) { return -1; }
int TestPanel::acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) {
  Op op(this, "rect " + n);
  // The count check keeps a query from adding an entry; an unknown window answers 0 with an
  // all-zero rectangle.
  const Rect r = windows.count(n) ? windows[n] : Rect{};
  x = r.x, y = r.y, w = r.w, h = r.h;
  return 0;
}
int TestPanel::acquire_render_data(const std::string&, unsigned char*& data, int& w, int& h,
                                   int& size) {
  data = nullptr, w = h = size = 0;
  return -1;
}
int TestPanel::acquire_workarea(int& x, int& y, int& w, int& h) {
  Op op(this, "workarea");
  if (workarea_valid) x = workarea.x, y = workarea.y, w = workarea.w, h = workarea.h;
  return 0;
}
int TestPanel::key_down(int vk) {
  Op op(this, "key_down " + std::to_string(vk));
  // The hook runs while the Op is open: panel methods it calls directly are logged but are no
  // exchanges, while calls made by a handler reached through Raise are. key_result is read after
  // the hook, which may therefore change the answer.
  if (on_key_down) on_key_down(*this, vk);
  return key_result;
}
int TestPanel::key_up(int vk) { return Op(this, "key_up " + std::to_string(vk)), key_result; }
int TestPanel::touch_down(const std::string& n, int x, int y) {
  return Op(this, "touch_down " + n + N(x, y)), 0;
}
int TestPanel::touch_up(const std::string& n, int x, int y) {
  return Op(this, "touch_up " + n + N(x, y)), 0;
}
int TestPanel::touch_move(const std::string& n, int x, int y) {
  return Op(this, "touch_move " + n + N(x, y)), 0;
}

std::vector<TestPanel*>& LivePanels() {
  static std::vector<TestPanel*> panels;
  return panels;
}

std::vector<std::vector<std::string>>& DestroyedPanelLogs() {
  static std::vector<std::vector<std::string>> logs;
  return logs;
}

PanelPreset& NextPanels() {
  static PanelPreset preset;
  return preset;
}

std::vector<std::string>& AcquiredIdentities() {
  static std::vector<std::string> ids;
  return ids;
}

Plugins& TestPlugins() {
  static Plugins plugins;
  return plugins;
}

namespace {

int KsInit(const char* path) {
  TestPlugins().init_paths.push_back(std::string("ks ") + path);
  return 0;
}

int KsClick(int vkey) {
  TestPlugins().clicks.push_back(vkey);
  return TestPlugins().click_result;
}

int MmInit(const char* path) {
  TestPlugins().init_paths.push_back(std::string("mm ") + path);
  return 0;
}

bool Contains(const Rect& r, int x, int y) {
  // Right and bottom edges are excluded, so adjoining monitors share no point: a monitor at x 0
  // and 1920 wide holds 1919 but not 1920.
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

int MmQuery(int code, int* x, int* y, int* w, int* h, void*) {
  // The arguments are recorded before they are overwritten below, so the entry shows what the
  // caller passed in.
  TestPlugins().queries.push_back(std::to_string(code) + " " + std::to_string(*x) + "," +
                                  std::to_string(*y) + "," + std::to_string(*w) + "," +
                                  std::to_string(*h));
  const auto& monitors = TestPlugins().monitors;
  const Monitor* found = nullptr;
  for (const Monitor& m : monitors) {
    // Code 1 ignores the point and looks for the primary monitor; the other codes look for the one
    // holding the point. The loop does not stop at a match, so the last of several wins.
    if ((code == 1 && m.primary) || (code != 1 && Contains(m.rect, *x, *y))) found = &m;
  }
  // Code 5 writes only the size, and zeroes it on a miss. The other codes leave all four values
  // untouched when they answer -3.
  if (code == 5) {
    *w = found ? found->rect.w : 0, *h = found ? found->rect.h : 0;
    return found ? 0 : -3;
  }
  if (found == nullptr) return -3;
  *x = found->rect.x, *y = found->rect.y, *w = found->rect.w, *h = found->rect.h;
  return 0;
}

vexa_module_keystroke_simulator g_ks = {KsInit, KsClick};
vexa_module_multi_monitor g_mm = {MmInit, MmQuery};

}  // namespace
}  // namespace im_test

extern "C" {

IM_TEST_EXPORT vexa::panel::IPanel* acquire_panel_client(const char* /*ini*/, const char* uid) {
  // Recorded before the refusal check, so refused identities are listed too.
  im_test::AcquiredIdentities().push_back(uid);
  if (std::strstr(uid, "refuse") != nullptr) return nullptr;
  auto* panel = new im_test::TestPanel(uid);
  // The preset is copied, so changing NextPanels later affects only panels acquired after that.
  panel->values = im_test::NextPanels().values;
  panel->windows = im_test::NextPanels().windows;
  im_test::LivePanels().push_back(panel);
  return panel;
}

IM_TEST_EXPORT void destroy_panel_client(vexa::panel::IPanel* panel) {
  auto& live = im_test::LivePanels();
  // Must come before the delete: comparing converts each TestPanel pointer to IPanel through a
  // virtual base, which needs the object alive.
  live.erase(std::remove(live.begin(), live.end(), panel), live.end());
  delete panel;
}

IM_TEST_EXPORT vexa_module_keystroke_simulator* load_vexa_module_keystroke_simulator_symbols() {
  return &im_test::g_ks;
}

IM_TEST_EXPORT vexa_module_multi_monitor* load_vexa_module_multi_monitor_symbols() {
  return &im_test::g_mm;
}
}
