// Showing, hiding and re-placing the IME windows. Window events re-place the
// related windows with one prefetched acquire batch and one rewrite batch;
// an operation already sent since the last key press is not sent again.
#include "module_state.h"
#include "trace.h"
#include "vexa/panel/ipanel.h"

using A = CImModuleAccess;

namespace {

constexpr int64_t kRefetchAfterMs = 180;
constexpr int64_t kDuplicateSizeMs = 100;

const char* const kStampNames[] = {kComposition, kStatus, kSoftKeyboard, kT9Keyboard};

int StampOf(const std::string& name) {
  for (int i = 0; i < 4; ++i) {
    if (name == kStampNames[i]) return i;
  }
  return -1;
}

// Marks the cache active for one event handler, whatever way it leaves.
class ActiveScope {
 public:
  explicit ActiveScope(tagPlacementCache& cache) : cache_(cache) { cache_.active = true; }
  ~ActiveScope() { cache_.active = false; }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  tagPlacementCache& cache_;
};

bool Differs(const tagWindowRecord& record, int x, int y) { return record.x != x || record.y != y; }

}  // namespace

std::string tagWindowOp::Key() const {
  static const char* const kNames[] = {"move", "resize", "show", "hide"};
  std::string key = kNames[kind];
  key.append("|").append(name);
  if (kind == kMove || kind == kResize) {
    key.append("|").append(std::to_string(a)).append("|").append(std::to_string(b));
  }
  return key;
}

void CImModuleAccess::StaleRule(M& m, int64_t now) {
  tagPlacementCache& cache = Cache(m);
  if (!cache.stale && cache.fetch_time != 0 && now - cache.fetch_time > kRefetchAfterMs) {
    cache.stale = true;
    Sent(m).keys.clear();
  }
}

void CImModuleAccess::Prefetch(M& m, bool composition, bool status, bool soft_keyboard) {
  tagPlacementCache& cache = Cache(m);
  const int64_t now = Now(m);
  if (!cache.active || m.m_panel == nullptr) return;
  if (!cache.stale && cache.fetch_time != 0 && now - cache.fetch_time <= kRefetchAfterMs) return;
  std::fill(std::begin(cache.rect_fetched), std::end(cache.rect_fetched), false);
  tagBatchReads reads;
  if (cache.settings_stale) AddSettingReads(reads);
  const bool needs[] = {composition, status, soft_keyboard};
  for (int i = 0; i < 3; ++i) {
    if (needs[i]) reads.windows.push_back(i);
  }
  // The work area is where placement falls back when no monitor is known;
  // reading it here keeps that fallback out of the per-key exchanges.
  reads.workarea = !reads.windows.empty();
  RunReads(*m.m_panel, reads);
  if (!reads.keys.empty()) StoreSettings(m, reads);
  StoreRects(m, reads);
  cache.stale = false;
  cache.fetch_time = now;
}

void CImModuleAccess::SendBatch(M& m, const std::vector<tagWindowOp>& ops) {
  if (ops.empty() || m.m_panel == nullptr) return;
  vexa::panel::IPanel& panel = *m.m_panel;
  vexa::panel::IPanel::tagBatchContext ctx;
  (void)panel.rewrite_engine_stat_batch_start(ctx, static_cast<unsigned>(ops.size()));
  for (const tagWindowOp& op : ops) {
    switch (op.kind) {
      case tagWindowOp::kMove:
        (void)panel.move_batch(ctx, op.name, op.a, op.b);
        break;
      case tagWindowOp::kResize:
        (void)panel.resize_batch(ctx, op.name, op.a, op.b);
        break;
      case tagWindowOp::kShow:
        (void)panel.show_batch(ctx, op.name);
        break;
      case tagWindowOp::kHide:
        (void)panel.hide_batch(ctx, op.name);
        break;
    }
  }
  (void)panel.rewrite_engine_stat_batch_finish(ctx, true);
}

void CImModuleAccess::SendOnce(M& m, const std::vector<tagWindowOp>& candidates) {
  std::set<std::string>& sent = Sent(m).keys;
  std::vector<tagWindowOp> ops;
  for (const tagWindowOp& op : candidates) {
    if (sent.count(op.Key()) == 0) ops.push_back(op);
  }
  SendBatch(m, ops);
  for (const tagWindowOp& op : ops) sent.insert(op.Key());
}

void CImModuleAccess::NoteCompositionMove(M& m, std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0;
  m.CalculateCompositionWindowPosition(x, y);
  if (Differs(m.m_composition_record, x, y))
    ops.push_back({tagWindowOp::kMove, kComposition, x, y});
}

void CImModuleAccess::NoteStatusMove(M& m, std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0;
  m.CalculateStatusWindowPosition(x, y);
  if (Differs(m.m_status_record, x, y)) ops.push_back({tagWindowOp::kMove, kStatus, x, y});
}

// The soft keyboard's resize (when asked for) and move, under the rules
// shared by every handler.
tagRect CImModuleAccess::NoteSoftKeyboard(M& m, bool resize, std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0, w = 0, h = 0;
  m.CalculateSoftKeyboardWindowRectangle(x, y, w, h);
  const tagWindowRecord& record = m.m_softkeyboard_record;
  const bool sized = w > 0 && h > 0;
  if (resize && sized && (w != record.w || h != record.h)) {
    ops.push_back({tagWindowOp::kResize, kSoftKeyboard, w, h});
  }
  const bool follows = SettingBool(m, "config_softkeyboard_wnd_follow_cursor", true);
  if (follows && sized && Differs(record, x, y)) {
    ops.push_back({tagWindowOp::kMove, kSoftKeyboard, x, y});
  }
  return {x, y, w, h};
}

void CImModuleAccess::NoteT9Keyboard(M& m, bool resize, std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0, w = 0, h = 0;
  m.CalculateT9KeyboardWindowRectangle(x, y, w, h);
  ops.push_back({tagWindowOp::kMove, kT9Keyboard, x, y});
  if (resize && w > 0 && h > 0) ops.push_back({tagWindowOp::kResize, kT9Keyboard, w, h});
}

void CInputMethodModule::OnShowWindow(const std::string& name) {
  const int64_t now = A::Now(*this);
  A::StaleRule(*this, now);
  tagPlacementCache& cache = A::Cache(*this);
  ActiveScope active(cache);
  const bool a = name == kComposition || name == kStatus;
  const bool b = name == kSoftKeyboard || name == kComposition;
  A::Prefetch(*this, a, a, b);
  std::vector<tagWindowOp> ops;
  if (a) {
    if (A::SettingBool(*this, "config_pc_composition_wnd_follow_cursor", true)) {
      A::NoteCompositionMove(*this, ops);
    }
    A::NoteStatusMove(*this, ops);
  }
  if (b) A::NoteSoftKeyboard(*this, true, ops);
  if (name == kT9Keyboard) A::NoteT9Keyboard(*this, true, ops);
  A::SendOnce(*this, ops);
  const bool stamped[] = {a, a, b, name == kT9Keyboard};
  for (int i = 0; i < 4; ++i) {
    if (stamped[i]) cache.stamps[i].time = now;
  }
}

void CInputMethodModule::OnSizeChanged(const std::string& name, int width, int height) {
  const int64_t now = A::Now(*this);
  A::StaleRule(*this, now);
  tagPlacementCache& cache = A::Cache(*this);
  const int stamp = StampOf(name);
  if (width >= 1 && height >= 1 && stamp >= 0) {
    tagWindowStamp& s = cache.stamps[stamp];
    if (s.size_known && s.width == width && s.height == height &&
        now - s.time <= kDuplicateSizeMs) {
      VEXA_TRACE("OnSizeChanged skip duplicated size, wnd name: [%s], w-h: [%d]-[%d] ",
                 name.c_str(), width, height);
      return;
    }
    s.width = width, s.height = height, s.size_known = true;
  }
  ActiveScope active(cache);
  const bool composition = name == kComposition;
  const bool b = name == kSoftKeyboard || composition;
  A::Prefetch(*this, composition, name == kStatus, b);
  std::vector<tagWindowOp> ops;
  if (composition && A::SettingBool(*this, "config_pc_composition_wnd_follow_cursor", true)) {
    A::NoteCompositionMove(*this, ops);
  }
  if (name == kStatus) A::NoteStatusMove(*this, ops);
  if (b) A::NoteSoftKeyboard(*this, false, ops);
  if (name == kT9Keyboard) A::NoteT9Keyboard(*this, false, ops);
  A::SendOnce(*this, ops);
  const bool stamped[] = {composition, name == kStatus, b, name == kT9Keyboard};
  for (int i = 0; i < 4; ++i) {
    if (stamped[i]) cache.stamps[i].time = now;
  }
}

namespace {

// A dragged status window is kept where the placement rules allow.
void PlaceDraggedStatus(CInputMethodModule& m, const std::string& name, const char* what) {
  VEXA_TRACE("%s, wnd name: [%s] ", what, name.c_str());
  if (name != kStatus) return;
  std::vector<tagWindowOp> ops;
  A::NoteStatusMove(m, ops);
  if (!ops.empty()) A::MoveNow(m, ops.front());
}

}  // namespace

void CImModuleAccess::MoveNow(M& m, const tagWindowOp& op) {
  if (m.m_panel != nullptr) (void)m.m_panel->move(op.name, op.a, op.b);
}

void CInputMethodModule::OnBeginDragWindow(const std::string& name) {
  PlaceDraggedStatus(*this, name, "OnBeginDragWindow");
}

void CInputMethodModule::OnEndDragWindow(const std::string& name) {
  PlaceDraggedStatus(*this, name, "OnEndDragWindow");
}

void CInputMethodModule::HideUI(bool all) {
  if (m_panel == nullptr) return;
  std::vector<tagWindowOp> ops;
  for (const char* name : {kSoftKeyboard, kT9Keyboard, kWindowNumber}) {
    ops.push_back({tagWindowOp::kHide, name});
  }
  if (all) {
    ops.push_back({tagWindowOp::kHide, kStatus});
    ops.push_back({tagWindowOp::kHide, kComposition});
  }
  A::SendBatch(*this, ops);
  A::Cache(*this).last_showui.clear();  // the next ShowUI shows again
}
