// Process-wide placement state of each module and the engine settings that
// placement and display read once per reload and activation.
#include <map>

#include "module_state.h"
#include "vexa/panel/ipanel.h"

namespace {

// Never destroyed: a module that outlives static destruction still finds them.
std::map<const CInputMethodModule*, tagPlacementCache>& CacheMap() {
  static auto* map = new std::map<const CInputMethodModule*, tagPlacementCache>;
  return *map;
}

std::map<const CInputMethodModule*, tagSentOperations>& SentMap() {
  static auto* map = new std::map<const CInputMethodModule*, tagSentOperations>;
  return *map;
}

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

tagPlacementCache& CImModuleAccess::Cache(const M& m) { return CacheMap()[&m]; }
tagSentOperations& CImModuleAccess::Sent(const M& m) { return SentMap()[&m]; }

void CImModuleAccess::Forget(const M& m) {
  CacheMap().erase(&m);
  SentMap().erase(&m);
}

size_t CImModuleAccess::MapSizes() { return CacheMap().size() + SentMap().size(); }

bool CImModuleAccess::TextBool(const std::string& text, bool fallback) {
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

void CImModuleAccess::FetchSettings(M& m) {
  tagPlacementCache& cache = Cache(m);
  cache.settings_stale = false;
  cache.settings.clear();
  if (m.m_panel == nullptr) return;
  tagBatchReads reads;
  for (const char* key : kSettingKeys) reads.keys.push_back(key);
  RunReads(*m.m_panel, reads);
  StoreSettings(m, reads);
}

void CImModuleAccess::StoreSettings(M& m, const tagBatchReads& reads) {
  tagPlacementCache& cache = Cache(m);
  for (size_t i = 0; i < reads.keys.size(); ++i) {
    cache.settings[reads.keys[i]] = reads.results[i] == 0 ? reads.values[i] : "";
  }
  cache.settings_stale = false;
}

void CImModuleAccess::AddSettingReads(tagBatchReads& reads) {
  for (const char* key : kSettingKeys) reads.keys.push_back(key);
}

std::string CImModuleAccess::Setting(M& m, const std::string& key) {
  if (Cache(m).settings_stale) FetchSettings(m);
  const auto& settings = Cache(m).settings;
  const auto found = settings.find(key);
  return found != settings.end() ? found->second : "";
}

bool CImModuleAccess::SettingBool(M& m, const std::string& key, bool fallback) {
  return TextBool(Setting(m, key), fallback);
}

std::string CInputMethodModule::CachedEngineValue(const std::string& key) {
  return CImModuleAccess::Setting(*this, key);
}

void CImModuleAccess::RunReads(vexa::panel::IPanel& panel, tagBatchReads& reads) {
  const size_t n = reads.keys.size() + reads.windows.size() + (reads.workarea ? 1 : 0);
  if (n == 0) return;
  reads.values.assign(reads.keys.size(), "");
  reads.results.assign(reads.keys.size(), -1);
  reads.rects.assign(reads.windows.size(), tagRect{});
  reads.rect_results.assign(reads.windows.size(), -1);
  vexa::panel::IPanel::tagBatchContext ctx;
  (void)panel.acquire_engine_stat_batch_start(ctx, static_cast<unsigned>(n));
  for (size_t i = 0; i < reads.keys.size(); ++i) {
    (void)panel.acquire_engine_stat_batch(ctx, reads.keys[i], reads.values[i], reads.results[i]);
  }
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
  (void)panel.acquire_engine_stat_batch_finish(ctx);
  if (reads.workarea && (reads.area_result != 0 || a.w <= 0 || a.h <= 0)) a = {};
}

void CImModuleAccess::StoreRects(M& m, const tagBatchReads& reads) {
  tagPlacementCache& cache = Cache(m);
  auto store = [&](int window, const tagRect& r) {
    cache.last_known[window] = true, cache.last_rects[window] = r;
    if (cache.active) cache.rect_fetched[window] = true, cache.rects[window] = r;
  };
  for (size_t i = 0; i < reads.windows.size(); ++i) store(reads.windows[i], reads.rects[i]);
  if (reads.workarea) store(kRectWorkarea, reads.area);
}
