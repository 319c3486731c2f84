// Showing, hiding and re-placing the IME windows. Window events re-place the
// related windows with one prefetched acquire batch and one rewrite batch;
// an operation already sent since the last key press is not sent again.
#include "module_state.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"

using vexa::im::ModuleState;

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

bool Differs(const vexa::im::tagWindowRecord& record, int x, int y) {
  return record.x != x || record.y != y;
}

}  // namespace

std::string tagWindowOp::Key() const {
  static const char* const kNames[] = {"move", "resize", "show", "hide", "clear", "caret"};
  std::string key = kNames[kind];
  key.append("|").append(name);
  if (kind == kMove || kind == kResize) {
    key.append("|").append(std::to_string(a)).append("|").append(std::to_string(b));
  }
  return key;
}

void ModuleState::StaleRule(int64_t now) {
  tagPlacementCache& cache = cache_;
  if (!cache.stale && cache.fetch_time != 0 && now - cache.fetch_time > kRefetchAfterMs) {
    cache.stale = true;
    sent_.clear();
  }
}

bool ModuleState::RectsDue(int64_t now) const {
  const tagPlacementCache& cache = cache_;
  return panel_ != nullptr &&
         (cache.stale || cache.fetch_time == 0 || now - cache.fetch_time > kRefetchAfterMs);
}

void ModuleState::AddWindowReads(tagBatchReads& reads) const {
  if (cache_.settings_stale) AddSettingReads(reads);
  // Every window and the work area, whatever this event needs: the events
  // that follow within the same key (another window shown or resized) find
  // them too. The work area is where placement falls back when no monitor
  // is known.
  reads.windows = {kRectComposition, kRectStatus, kRectSoftKeyboard};
  reads.workarea = true;
}

void ModuleState::Prefetch(bool composition, bool status, bool soft_keyboard) {
  tagPlacementCache& cache = cache_;
  const int64_t now = Now();
  if (!cache.active || !RectsDue(now)) return;
  // An event that needs no window (the T9 keyboard's) leaves the cache as it
  // is: the events that follow within the same key still fetch their windows
  // in one batch instead of asking one by one.
  if (!composition && !status && !soft_keyboard) {
    if (cache.settings_stale) FetchSettings();
    return;
  }
  std::fill(std::begin(cache.rect_fetched), std::end(cache.rect_fetched), false);
  tagBatchReads reads;
  AddWindowReads(reads);
  bool current = true;
  if (window_reads_ahead_ && window_reads_.keys == reads.keys) {
    reads = std::move(window_reads_);
    window_reads_ahead_ = false;
    current = window_reads_for_ == key_presses_;
  } else {
    (void)RunReads(*panel_, reads);
  }
  if (!reads.keys.empty()) StoreSettings(reads);
  StoreRects(reads);
  cache.stale = !current;
  cache.fetch_time = now;
}

void ModuleState::NoteWindowOp(const tagWindowOp& op) {
  if (op.kind != tagWindowOp::kMove && op.kind != tagWindowOp::kResize) return;
  const int window = StampOf(op.name);
  if (window < 0 || window > kRectSoftKeyboard) return;
  tagPlacementCache& cache = cache_;
  if (op.kind == tagWindowOp::kMove) at_origin_[window] = op.a == 0 && op.b == 0;
  auto apply = [&op](tagRect& r) {
    if (op.kind == tagWindowOp::kMove) {
      r.x = op.a, r.y = op.b;
    } else {
      r.w = op.a, r.h = op.b;
    }
  };
  if (cache.rect_fetched[window]) apply(cache.rects[window]);
  if (cache.last_known[window]) apply(cache.last_rects[window]);
  // Reads made ahead, not yet taken, keep up too: the first ShowUI after a
  // reload places against them, after the reload's own moves (a restored
  // window place).
  if (reads_ahead_) {
    for (size_t i = 0; i < activation_reads_.windows.size(); ++i) {
      if (activation_reads_.windows[i] == window && i < activation_reads_.rects.size()) {
        apply(activation_reads_.rects[i]);
      }
    }
  }
}

void ModuleState::NoteCaret(std::vector<tagWindowOp>& ops) const {
  // A cursor without a place (none given) is no text on the screen.
  const tagRect& c = cursor_;
  std::string text;
  if ((c.x > 0 || c.y > 0) && c.w >= 0 && c.h >= 0) {
    text = std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.w) + "," +
           std::to_string(c.h);
  }
  if (caret_told_ == text) return;
  for (const tagWindowOp& op : ops) {
    if (op.kind == tagWindowOp::kCaret) return;
  }
  // First: the windows the panel places while the batch runs keep off it.
  ops.insert(ops.begin(), {tagWindowOp::kCaret, std::move(text)});
}

void ModuleState::SendBatch(const std::vector<tagWindowOp>& given) {
  if (given.empty() || panel_ == nullptr) return;
  std::vector<tagWindowOp> ops = given;
  NoteCaret(ops);
  int answer = 0;
  if (batch_sink_) {
    batch_sink_(RewriteBatchKey(ops));
  } else {
    answer = WriteBatch(*panel_, ops);
  }
  for (const tagWindowOp& op : ops) {
    if (op.kind == tagWindowOp::kCaret && answer == 0) caret_told_ = op.name;
    // The soft keyboard sizes itself (the resize asks in logical units): its
    // size in pixels comes with its size event.
    if (op.kind == tagWindowOp::kResize && op.name == kSoftKeyboard) continue;
    NoteWindowOp(op);
  }
}

int ModuleState::WriteBatch(vexa::panel::IPanel& panel, const std::vector<tagWindowOp>& ops) {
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
      case tagWindowOp::kClear:
        (void)panel.rewrite_engine_stat_batch(ctx, vexa::panel::kClearKey, "", true);
        break;
      case tagWindowOp::kCaret:
        (void)panel.rewrite_engine_stat_batch(ctx, vexa::panel::kCaretKey, op.name, true);
        break;
    }
  }
  return panel.rewrite_engine_stat_batch_finish(ctx, true);
}

void ModuleState::SendOnce(const std::vector<tagWindowOp>& candidates) {
  std::set<std::string>& sent = sent_;
  std::vector<tagWindowOp> ops;
  for (const tagWindowOp& op : candidates) {
    if (sent.count(op.Key()) == 0) ops.push_back(op);
  }
  SendBatch(ops);
  for (const tagWindowOp& op : ops) sent.insert(op.Key());
}

void ModuleState::NoteCompositionMove(std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0;
  self_.CalculateCompositionWindowPosition(x, y);
  if (Differs(composition_record_, x, y)) ops.push_back({tagWindowOp::kMove, kComposition, x, y});
  NoteCaret(ops);  // the caret moved, the candidates maybe not
}

void ModuleState::NoteStatusMove(std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0;
  self_.CalculateStatusWindowPosition(x, y);
  if (Differs(status_record_, x, y)) ops.push_back({tagWindowOp::kMove, kStatus, x, y});
}

// The soft keyboard's resize (when asked for) and move, under the rules
// shared by every handler.
tagRect ModuleState::NoteSoftKeyboard(bool resize, std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0, w = 0, h = 0;
  self_.CalculateSoftKeyboardWindowRectangle(x, y, w, h);
  const tagWindowRecord& record = softkeyboard_record_;
  const bool sized = w > 0 && h > 0;
  if (resize && sized && softkeyboard_sized_ && (w != record.w || h != record.h)) {
    ops.push_back({tagWindowOp::kResize, kSoftKeyboard, w, h});
  }
  const bool follows = SettingBool("config_softkeyboard_wnd_follow_cursor", true);
  if (follows && sized && Differs(record, x, y)) {
    ops.push_back({tagWindowOp::kMove, kSoftKeyboard, x, y});
  } else {
    softkeyboard_target_ = WindowRect(kRectSoftKeyboard);  // it stays where it is
  }
  return {x, y, w, h};
}

void ModuleState::NoteT9Keyboard(bool resize, std::vector<tagWindowOp>& ops) {
  int x = 0, y = 0, w = 0, h = 0;
  self_.CalculateT9KeyboardWindowRectangle(x, y, w, h);
  ops.push_back({tagWindowOp::kMove, kT9Keyboard, x, y});
  if (resize && w > 0 && h > 0) ops.push_back({tagWindowOp::kResize, kT9Keyboard, w, h});
}

namespace {

// The status window keeps off the soft keyboard's target for a scope (while
// `pending`: the keyboard's move waits in the batch being made).
class KeyboardTargetScope {
 public:
  KeyboardTargetScope(ModuleState& m, bool pending) : m_(m) {
    m_.softkeyboard_target_pending_ = pending && m_.softkeyboard_shown_;
  }
  ~KeyboardTargetScope() { m_.softkeyboard_target_pending_ = false; }
  KeyboardTargetScope(const KeyboardTargetScope&) = delete;
  KeyboardTargetScope& operator=(const KeyboardTargetScope&) = delete;

 private:
  ModuleState& m_;
};

}  // namespace

void CInputMethodModule::OnShowWindow(const std::string& name) {
  const int64_t now = d_->Now();
  d_->StaleRule(now);
  tagPlacementCache& cache = d_->cache_;
  ActiveScope active(cache);
  if (name == kKeyboardBar) {
    // The keyboard's composition bar shows (or hides) as the user composes
    // on the keyboard: the status window keeps off it too.
    tagRect bar;
    if (d_->panel_ != nullptr &&
        d_->panel_->acquire_window_rect(kKeyboardBar, bar.x, bar.y, bar.w, bar.h) == 0 &&
        bar.h > 0) {
      d_->keyboard_bar_height_ = bar.h;
    }
    d_->keyboard_bar_shown_ = true;
    if (!d_->softkeyboard_shown_) return;
    // A keyboard at its default place keeps its bar off the line being
    // typed too; the status window keeps off both.
    d_->Prefetch(false, d_->status_shown_, true);
    std::vector<tagWindowOp> ops, soft_ops;
    d_->NoteSoftKeyboard(false, soft_ops);
    {
      KeyboardTargetScope target(*d_, true);
      if (d_->status_shown_) d_->NoteStatusMove(ops);
    }
    ops.insert(ops.end(), soft_ops.begin(), soft_ops.end());
    d_->SendOnce(ops);
    return;
  }
  if (name == kT9Keyboard) d_->t9_shown_ = true;
  const bool a = name == kComposition || name == kStatus;
  const bool b = name == kSoftKeyboard || name == kComposition;
  d_->Prefetch(a, a, b);
  std::vector<tagWindowOp> ops, soft_ops;
  // The keyboard's place first: the status window keeps off where it goes.
  if (b) d_->NoteSoftKeyboard(true, soft_ops);
  {
    KeyboardTargetScope target(*d_, b);
    if (a) {
      if (d_->SettingBool("config_pc_composition_wnd_follow_cursor", true)) {
        d_->NoteCompositionMove(ops);
      }
      d_->NoteStatusMove(ops);
    } else if (name == kSoftKeyboard && d_->status_shown_) {
      d_->NoteStatusMove(ops);
    }
  }
  ops.insert(ops.end(), soft_ops.begin(), soft_ops.end());
  if (name == kT9Keyboard) d_->NoteT9Keyboard(true, ops);
  d_->SendOnce(ops);
  const bool stamped[] = {a, a, b, name == kT9Keyboard};
  for (int i = 0; i < 4; ++i) {
    if (stamped[i]) cache.stamps[i].time = now;
  }
}

bool ModuleState::RepeatedSize(const std::string& name, int width, int height, int64_t now) const {
  const int stamp = StampOf(name);
  if (width < 1 || height < 1 || stamp < 0) return false;
  const tagWindowStamp& s = cache_.stamps[stamp];
  return s.size_known && s.width == width && s.height == height && now - s.time <= kDuplicateSizeMs;
}

void CInputMethodModule::OnSizeChanged(const std::string& name, int width, int height) {
  const int64_t now = d_->Now();
  d_->StaleRule(now);
  tagPlacementCache& cache = d_->cache_;
  const bool keyboard_bar = name == kKeyboardBar;
  if (keyboard_bar && width >= 1 && height >= 1) d_->keyboard_bar_height_ = height;
  const int stamp = StampOf(name);
  if (width >= 1 && height >= 1 && stamp >= 0) {
    tagWindowStamp& s = cache.stamps[stamp];
    if (d_->RepeatedSize(name, width, height, now)) {
      VEXA_TRACE("OnSizeChanged skip duplicated size, wnd name: [%s], w-h: [%d]-[%d] ",
                 name.c_str(), width, height);
      return;
    }
    s.width = width, s.height = height, s.size_known = true;
    // The rectangle read for the run of keys keeps up with the size (a
    // read that the rules make now supersedes it).
    d_->NoteWindowOp({tagWindowOp::kResize, name, width, height});
  }
  ActiveScope active(cache);
  const bool composition = name == kComposition;
  const bool b = name == kSoftKeyboard || composition;
  d_->Prefetch(composition, name == kStatus || (keyboard_bar && d_->status_shown_), b);
  std::vector<tagWindowOp> ops, soft_ops;
  if (b) d_->NoteSoftKeyboard(false, soft_ops);
  {
    KeyboardTargetScope target(*d_, b);
    if (composition && d_->SettingBool("config_pc_composition_wnd_follow_cursor", true)) {
      d_->NoteCompositionMove(ops);
    }
    // A keyboard (or its composition bar) that grew may now lie over the
    // status window.
    const bool keyboard = name == kSoftKeyboard || keyboard_bar;
    if (name == kStatus || (keyboard && d_->status_shown_)) d_->NoteStatusMove(ops);
  }
  ops.insert(ops.end(), soft_ops.begin(), soft_ops.end());
  if (name == kT9Keyboard) d_->NoteT9Keyboard(false, ops);
  d_->SendOnce(ops);
  const bool stamped[] = {composition, name == kStatus, b, name == kT9Keyboard};
  for (int i = 0; i < 4; ++i) {
    if (stamped[i]) cache.stamps[i].time = now;
  }
}

namespace {

// A dragged status window is kept where the placement rules allow.
void PlaceDraggedStatus(ModuleState& m, const std::string& name, const char* what) {
  VEXA_TRACE("%s, wnd name: [%s] ", what, name.c_str());
  m.cache_.stale = true;  // the user moves a window: its place is read again
  if (name != kStatus) return;
  std::vector<tagWindowOp> ops;
  m.NoteStatusMove(ops);
  if (!ops.empty()) m.MoveNow(ops.front());
}

}  // namespace

void ModuleState::MoveNow(const tagWindowOp& op) {
  if (panel_ == nullptr) return;
  (void)panel_->move(op.name, op.a, op.b);
  NoteWindowOp(op);
}

void CInputMethodModule::OnBeginDragWindow(const std::string& name) {
  // No move while the user holds the window: this event may be handled when
  // the pointer has already taken it elsewhere, and a move sent now would
  // land after the drop. Its place is settled when the drag ends.
  VEXA_TRACE("OnBeginDragWindow, wnd name: [%s] ", name.c_str());
  d_->cache_.stale = true;
  d_->dragged_ = name;
}

void ModuleState::KeepDroppedKeyboardApart() {
  const tagRect k = WindowRect(kRectSoftKeyboard);
  at_origin_[kRectSoftKeyboard] = k.x == 0 && k.y == 0;
  softkeyboard_default_ = {-1, -1, -1, -1};  // the user's place from now on
  if (k.w <= 0 || k.h <= 0) return;
  // Within one monitor: the one its centre lies on.
  const tagRect on = MonitorOfCursor({k.x + k.w / 2, k.y + k.h / 2, 1, 1});
  const WindowPlacer placer(on, 1.0);
  tagPoint p = placer.Inside({k.x, k.y}, k.w, k.h);
  // The drop gives way: off the status window.
  if (status_shown_) {
    p = placer.Settle(vexa::window_layout::Role::kKeyboard, {p.x, p.y, k.w, k.h},
                      keyboard_bar_height_,
                      {{vexa::window_layout::Role::kStatus, WindowRect(kRectStatus)}}, {}, true);
  }
  if (p.x != k.x || p.y != k.y) MoveNow({tagWindowOp::kMove, kSoftKeyboard, p.x, p.y});
}

void CInputMethodModule::OnEndDragWindow(const std::string& name) {
  // A drop that the service reported before it went, handled once another
  // has taken its place: the new service's windows are not where the user
  // dropped (they wait for their stored places), so there is nothing to place
  // and nothing to keep; keeping them would overwrite the stored places.
  d_->dragged_.clear();
  if (d_->ServiceChanged()) {
    VEXA_TRACE("OnEndDragWindow, wnd name: [%s], from a panel service that has gone ",
               name.c_str());
    return;
  }
  // A drag given up (Escape, or the window hidden while held) ends where it
  // began: a window still at the default place it was given keeps following
  // that place, and nothing is stored.
  const tagRect& given = name == kSoftKeyboard ? d_->softkeyboard_default_ : d_->status_default_;
  if ((name == kSoftKeyboard || name == kStatus) && given.w > 0) {
    d_->cache_.stale = true;
    const tagRect now = d_->WindowRect(name == kSoftKeyboard ? kRectSoftKeyboard : kRectStatus);
    if (now.x == given.x && now.y == given.y) {
      VEXA_TRACE("OnEndDragWindow, wnd name: [%s], back at its default place ", name.c_str());
      d_->cache_.last_showui.clear();
      return;
    }
  }
  if (name == kStatus) {
    const tagRect s = d_->WindowRect(kRectStatus);
    d_->at_origin_[kRectStatus] = s.x == 0 && s.y == 0;
  }
  PlaceDraggedStatus(*d_, name, "OnEndDragWindow");
  // The window is elsewhere now: the next ShowUI sends its decision even
  // when it is the one sent last (a place that holds no more, its monitor
  // gone).
  d_->cache_.last_showui.clear();
  // A keyboard dropped onto the status window moves out of its way.
  if (name == kSoftKeyboard) d_->KeepDroppedKeyboardApart();
  // The place the user chose is kept at once: it comes back after a restart
  // of the panel service or of the framework, whenever that happens.
  if (name == kStatus || name == kSoftKeyboard) Save();
}

void CInputMethodModule::HideUI(bool all) {
  if (!d_->PanelUsable()) return;
  std::vector<tagWindowOp> ops;
  for (const char* name : {kSoftKeyboard, kT9Keyboard, kWindowNumber}) {
    ops.push_back({tagWindowOp::kHide, name});
  }
  if (all) {
    ops.push_back({tagWindowOp::kHide, kStatus});
    ops.push_back({tagWindowOp::kHide, kComposition});
    d_->status_shown_ = false;
    // A window held now is put back as it hides (a service that went never
    // reports that drop): no drag is under way any more.
    d_->dragged_.clear();
  }
  d_->softkeyboard_shown_ = false;
  d_->keyboard_bar_shown_ = false;  // it goes with its keyboard
  d_->t9_shown_ = false;
  d_->SendBatch(ops);
  d_->cache_.last_showui.clear();  // the next ShowUI shows again
}
