// The engine settings that placement and display read once per reload and
// activation.
#include "module_state.h"
#include "vexa/panel/ipanel.h"

using vexa::im::ModuleState;

namespace {

// Read per reload and activation, not per key.
const char* const kSettingKeys[] = {
    "config_pc_composition_wnd_follow_cursor",
    "config_softkeyboard_wnd_follow_cursor",
    "config_dpi_awareness",
    "config_panel_status_show",
    "config_panel_status_hide",
    "config_panel_t9keyboard_show",
    "config_panel_softkeyboard_show",
    "runtime_env::QT_QPA_PLATFORM",
    "runtime_env::GDK_BACKEND",
};

}  // namespace

// The first character alone decides, so "true", "1" and "yes" are true and "no" is false. "on",
// "off" and "auto" match no case and give the fallback, as empty text does.
bool ModuleState::TextBool(const std::string& text, bool fallback) {
  if (text.empty()) return fallback;
  switch (text[0]) {
    case '1':
    case 't':
    case 'T':
    case 'y':
    case 'Y':
      return true;
    case '0':
    case 'f':
    case 'F':
    case 'n':
    case 'N':
      return false;
    default:
      return fallback;
  }
}

// The stale flag is cleared before the panel is checked, so without a panel the map stays empty
// and later lookups do not come back here until something marks the settings stale again.
void ModuleState::FetchSettings() {
  tagPlacementCache& cache = cache_;
  cache.settings_stale = false;
  cache.settings.clear();
  if (panel_ == nullptr) return;
  tagBatchReads reads;
  for (const char* key : kSettingKeys) reads.keys.push_back(key);
  (void)RunReads(*panel_, reads);
  StoreSettings(reads);
}

// Stores each key of the batch, so after an activation the mode keys are in the cache beside the
// settings. Needs one value and one result per key, which RunReads sets up.
void ModuleState::StoreSettings(const tagBatchReads& reads) {
  tagPlacementCache& cache = cache_;
  for (size_t i = 0; i < reads.keys.size(); ++i) {
    // A failed read replaces the earlier value with empty text, which SettingBool turns into the
    // caller's fallback.
    cache.settings[reads.keys[i]] = reads.results[i] == 0 ? reads.values[i] : "";
  }
  cache.settings_stale = false;
}

void ModuleState::AddSettingReads(tagBatchReads& reads) {
  // Appends and must not clear: ReadOnActivation finds the mode keys by their index, 0 to 4, ahead
  // of these.
  for (const char* key : kSettingKeys) reads.keys.push_back(key);
}

std::string ModuleState::Setting(const std::string& key) {
  if (cache_.settings_stale) FetchSettings();
  const auto& settings = cache_.settings;
  const auto found = settings.find(key);
  // A key that no batch asked for looks the same as a failed one, so a new setting has to be added
  // to kSettingKeys first.
  return found != settings.end() ? found->second : "";
}

bool ModuleState::SettingBool(const std::string& key, bool fallback) {
  return TextBool(Setting(key), fallback);
}

std::string CInputMethodModule::CachedEngineValue(const std::string& key) {
  return d_->Setting(key);
}

int ModuleState::RunReads(vexa::panel::IPanel& panel, tagBatchReads& reads) {
  // An activation counts 5 mode keys, 9 settings, 3 windows and the work area: 18 reads.
  const size_t n = reads.keys.size() + reads.windows.size() + (reads.workarea ? 1 : 0);
  if (n == 0) return 0;
  // The panel is handed references into these vectors, so they get their full size here and must
  // not be resized while the batch is open. Results start at -1 so that a read without an answer
  // counts as failed.
  reads.values.assign(reads.keys.size(), "");
  reads.results.assign(reads.keys.size(), -1);
  reads.rects.assign(reads.windows.size(), tagRect{});
  reads.rect_results.assign(reads.windows.size(), -1);
  vexa::panel::IPanel::tagBatchContext ctx;
  (void)panel.acquire_engine_stat_batch_start(ctx, static_cast<unsigned>(n));
  for (size_t i = 0; i < reads.keys.size(); ++i) {
    (void)panel.acquire_engine_stat_batch(ctx, reads.keys[i], reads.values[i], reads.results[i]);
  }
  // Indexed by the entries of reads.windows, so the order has to follow the values of
  // kRectComposition, kRectStatus and kRectSoftKeyboard.
  const char* const names[] = {kComposition, kStatus, kSoftKeyboard};
  for (size_t i = 0; i < reads.windows.size(); ++i) {
    tagRect& r = reads.rects[i];
    (void)panel.acquire_window_rect_batch(ctx, names[reads.windows[i]], r.x, r.y, r.w, r.h,
                                          reads.rect_results[i]);
  }
  tagRect& a = reads.area;
  if (reads.workarea) {
    (void)panel.acquire_workarea_batch(ctx, a.x, a.y, a.w, a.h, reads.area_result);
  }
  const int ret = panel.acquire_engine_stat_batch_finish(ctx);
  if (reads.workarea && (reads.area_result != 0 || a.w <= 0 || a.h <= 0)) a = {};
  return ret;
}

void ModuleState::StoreRects(const tagBatchReads& reads) {
  tagPlacementCache& cache = cache_;
  auto store = [&](int window, const tagRect& r) {
    // The last known rectangle is kept even while inactive; the one for the current activation is
    // set only while active.
    cache.last_known[window] = true, cache.last_rects[window] = r;
    if (cache.active) cache.rect_fetched[window] = true, cache.rects[window] = r;
  };
  for (size_t i = 0; i < reads.windows.size(); ++i) store(reads.windows[i], reads.rects[i]);
  if (reads.workarea) store(kRectWorkarea, reads.area);
}
