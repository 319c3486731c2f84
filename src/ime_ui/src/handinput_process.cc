/*
 * Carries handwriting points to the panel on a worker thread and applies the user's ink settings
 * to the pad. InsertPoint queues points under m_mutex, starts the worker on first use and a timer
 * on a shown pad. HandinputWork takes the queue in batches, hands the points to put_coordinates
 * and sets m_bUpdated, which CheckUpdate turns into its return value and a later redraw.
 * HandinputSet serves the settings pop-up: Init fills the option maps that OnProcessEvent needs to
 * match a sender.
 */
#include "handinput_process.h"

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_window.h"
#include "window_ime.h"

namespace {

// The closing nullptr ends the loop in Fill, so a new option name goes before it.
constexpr const char* kColorNames[] = {"color1", "color2", "color3", "color4", "color5", nullptr};
constexpr const char* kWidthNames[] = {"hand_width_6", "hand_width_8", "hand_width_10", nullptr};
constexpr const char* kSpeedNames[] = {"hand_speed_800", "hand_speed_1500", "hand_speed_2500",
                                       nullptr};

// Keeps the low 32 bits as a signed value: 4294967295 becomes -1.
int Low32(int64_t v) { return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v))); }

}  // namespace

HandinputProcess::HandinputProcess(CUICallback* callback, CUIControl* pad)
    : m_pCallback(callback), m_pHandControl(pad) {}

// The worker returns only once the queue is empty, so the join lasts until the remaining points
// have gone through put_coordinates; m_pCallback must still be alive here.
HandinputProcess::~HandinputProcess() {
  m_bQuit = true;
  {
    std::lock_guard lock(m_mutex);  // the worker is waiting or will see the flag
  }
  m_cond.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void HandinputProcess::Init(CWindowIme* window) {
  m_pWindow = window;  // the worker starts with the first stroke
  ApplyInkSettings();
}

void HandinputProcess::SetHandControl(CUIControl* pad) {
  {
    std::lock_guard lock(m_mutex);
    m_pHandControl = pad;
    // The id belonged to the old pad's timer; -1 lets the next InsertPoint start one on the new
    // pad.
    m_nTimerId = -1;
  }
  ApplyInkSettings();
}

void HandinputProcess::ApplyInkSettings() {
  // The user's settings win over the skin's defaults from the first stroke,
  // not only once the settings pop-up has been opened.
  if (!m_pCallback || !m_pHandControl) return;
  const std::pair<eInputConfigType, const char*> settings[] = {
      {eInputConfigType::handinput_line_color, "inkcolor"},
      {eInputConfigType::handinput_line_width, "inkwidth"},
      {eInputConfigType::handinput_speed, "speed"}};
  for (const auto& [item, attribute] : settings) {
    const std::string value = m_pCallback->get_config(item);
    if (!value.empty()) m_pHandControl->SetAttribute(attribute, value.c_str());
  }
}

void HandinputProcess::InsertPoint(const tagPOINT* points, int count) {
  std::lock_guard lock(m_mutex);
  if (!m_thread.joinable() && !m_bQuit) m_thread = std::thread(HandinputWork, this);
  for (int i = 0; points && i < count; ++i) {
    m_points.emplace_back(Low32(points[i].x), Low32(points[i].y));
  }
  CUIWindow* window = m_pHandControl ? m_pHandControl->GetOwnWindow() : nullptr;
  // A hidden pad (the ink's end may come after the keyboard hid) passes its
  // points on but redraws nothing: no timer runs for it.
  if (m_nTimerId == -1 && window && window->IsShow()) {
    const int id = window->SetTimer(m_pHandControl, kTimerMs);
    // A failed SetTimer is kept as -1, so the next call tries again.
    m_nTimerId = id > 0 ? id : -1;
  }
  m_cond.notify_one();
}

void HandinputProcess::PutCoordinates(int x, int y) {
  if (m_pCallback) (void)m_pCallback->put_coordinates(x, y);
}

// Redraws one call late: after a batch the first call returns true and only notes the refresh, the
// second calls UpdateUI. If another batch finished in between, the second call redraws and returns
// true again.
bool HandinputProcess::CheckUpdate() {
  if (m_bNeedRefresh) {
    if (m_pWindow) m_pWindow->UpdateUI(true, nullptr);
    m_bNeedRefresh = false;
  }
  if (!m_bUpdated) return false;
  m_bNeedRefresh = true;
  m_bUpdated = false;
  return true;
}

void HandinputProcess::HidePage() {
  CUIWindow* window = m_pHandControl ? m_pHandControl->GetOwnWindow() : nullptr;
  if (m_nTimerId != -1 && window) window->KillTimer(m_pHandControl, m_nTimerId);
  m_nTimerId = -1;
}

void HandinputProcess::PrepareCandidateSelect() {
  HidePage();
  {
    std::lock_guard lock(m_mutex);
    m_points.clear();
  }
  m_bUpdated = false;
  m_bNeedRefresh = false;
}

// An empty queue is not enough: the worker empties it before delivering the points, and m_bBusy
// covers that time. Returns at once if no stroke has started the worker. Called from within
// put_coordinates it would wait for ever, as only the worker clears m_bBusy.
void HandinputProcess::WaitIdle() {
  std::unique_lock lock(m_mutex);
  m_condIdle.wait(lock, [this] { return (m_points.empty() && !m_bBusy) || !m_thread.joinable(); });
}

void HandinputWork(HandinputProcess* process) {
  if (!process) return;
  for (;;) {
    std::vector<std::pair<int, int>> points;
    {
      std::unique_lock lock(process->m_mutex);
      process->m_bBusy = false;
      process->m_condIdle.notify_all();
      process->m_cond.wait(lock,
                           [process] { return process->m_bQuit || !process->m_points.empty(); });
      if (process->m_bQuit && process->m_points.empty()) return;
      // Taking the whole queue lets put_coordinates run without the mutex, so a slow call does not
      // hold up InsertPoint.
      points.swap(process->m_points);
      process->m_bBusy = true;
    }
    for (const auto& [x, y] : points) process->PutCoordinates(x, y);
    if (!points.empty()) process->m_bUpdated = true;
  }
}

// ---- HandinputSet

HandinputSet::HandinputSet(CUICallback* callback, CUIControl* pad)
    : m_pCallback(callback), m_pHandControl(pad) {}

// Returns the stored value even when no option carries it, so Init can still hand it to the pad.
std::string HandinputSet::Fill(CUIWindow* popup, eInputConfigType item, const char* const* names,
                               std::map<CUIOption*, std::string>& options) {
  const std::string current = m_pCallback ? m_pCallback->get_config(item) : "";
  for (const char* const* name = names; *name; ++name) {
    CUIControl* control = popup ? popup->FindControl(*name) : nullptr;
    auto* option = control ? static_cast<CUIOption*>(control->GetInterface("Option")) : nullptr;
    if (!option) {
      VEXA_ERROR("handwriting settings: option [%s] missing from the layout ", *name);
      continue;
    }
    const std::string value = option->GetUserData();
    if (value == current) option->Selected(true, false);
    options[option] = value;
  }
  return current;
}

void HandinputSet::Init(CUIWindow* popup) {
  const std::string color =
      Fill(popup, eInputConfigType::handinput_line_color, kColorNames, m_colorOptions);
  const std::string width =
      Fill(popup, eInputConfigType::handinput_line_width, kWidthNames, m_widthOptions);
  const std::string speed =
      Fill(popup, eInputConfigType::handinput_speed, kSpeedNames, m_speedOptions);
  if (!m_pHandControl) return;
  m_pHandControl->SetAttribute("inkcolor", color.c_str());
  m_pHandControl->SetAttribute("inkwidth", width.c_str());
  m_pHandControl->SetAttribute("speed", speed.c_str());
}

void HandinputSet::Apply(std::map<CUIOption*, std::string>& options, CUIOption* sender,
                         const char* attribute, eInputConfigType item) {
  auto it = options.find(sender);
  if (it == options.end()) return;
  // A copy, because set_config takes a non-const reference and could otherwise change the map's
  // entry.
  std::string value = it->second;
  if (m_pHandControl) m_pHandControl->SetAttribute(attribute, value.c_str());
  if (m_pCallback) m_pCallback->set_config(item, value);
}

void HandinputSet::OnProcessEvent(tagTNotifyUI& notify) {
  // Only the option that became selected counts, whatever order the
  // framework reports a group's changes in.
  if (notify.nType != DUI_MSGTYPE_SELECTCHANGED || !notify.pSender || notify.wParam == 0) return;
  auto* option = static_cast<CUIOption*>(notify.pSender->GetInterface("Option"));
  if (!option) return;
  // Apply returns at once when its map lacks the option: for color2 the first call sets inkcolor
  // and stores the setting, the other two do nothing.
  Apply(m_colorOptions, option, "inkcolor", eInputConfigType::handinput_line_color);
  Apply(m_widthOptions, option, "inkwidth", eInputConfigType::handinput_line_width);
  Apply(m_speedOptions, option, "speed", eInputConfigType::handinput_speed);
}
