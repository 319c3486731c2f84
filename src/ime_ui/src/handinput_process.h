// The handwriting pump and the logic of the handwriting settings pop-up.
//
// HandinputProcess queues the pad's points on the UI thread and hands them,
// one pair at a time and in order, to CUICallback::put_coordinates on a
// worker thread of its own, so that recognition never runs on the UI thread;
// a 300 ms timer on the pad lets the soft keyboard redraw its candidates on
// the tick after the one that saw forwarded points.
//
// HandinputSet applies the pop-up's ink colour, width and finish delay
// options to the pad at once and stores them through CUICallback::set_config.
//
// Thread safety: everything runs on the UI thread except the worker
// (HandinputWork) and the put_coordinates calls it makes. m_mutex guards the
// queue and is never held across put_coordinates; the pad and the timer id
// are used on the UI thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/ime_ui/ui_callback.h"
#include "vexa/ui/ui_controls.h"

class CWindowIme;
class CUIWindow;

class HandinputProcess {
 public:
  static constexpr unsigned int kTimerMs = 300;

  HandinputProcess(CUICallback* callback, CUIControl* pad);
  // Ends the worker after it forwarded every queued point.
  ~HandinputProcess();
  HandinputProcess(const HandinputProcess&) = delete;
  HandinputProcess& operator=(const HandinputProcess&) = delete;

  // Keeps the window (may be null) that CheckUpdate redraws; the worker
  // thread starts with the first points.
  void Init(CWindowIme* window);
  // Takes another pad. The caller stops the timer first (HidePage) while
  // the old pad still exists.
  void SetHandControl(CUIControl* pad);
  // Queues the points (low 32 bits of each coordinate) and starts the timer.
  void InsertPoint(const tagPOINT* points, int count);
  void PutCoordinates(int x, int y);
  // One timer tick: redraws when the tick before saw forwarded points;
  // true when this one saw some.
  bool CheckUpdate();
  void HidePage();
  // Stops the timer and drops the points the worker has not taken.
  void PrepareCandidateSelect();
  // Waits until the worker has forwarded every queued point.
  void WaitIdle();

  int GetTimerId() const { return m_nTimerId; }
  CUIControl* GetHandControl() const { return m_pHandControl; }

 private:
  friend void HandinputWork(HandinputProcess* process);

  std::vector<std::pair<int, int>> m_points;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::condition_variable m_condIdle;
  bool m_bBusy = false;  // guarded by m_mutex: the worker is forwarding
  std::atomic<bool> m_bUpdated{false};
  std::atomic<bool> m_bNeedRefresh{false};
  std::atomic<bool> m_bQuit{false};
  CUICallback* m_pCallback;
  CUIControl* m_pHandControl;
  CWindowIme* m_pWindow = nullptr;
  int m_nTimerId = -1;
  std::thread m_thread;
};

void HandinputWork(HandinputProcess* process);

class HandinputSet {
 public:
  HandinputSet(CUICallback* callback, CUIControl* pad);
  // Fills the option maps from the pop-up and shows the current settings.
  void Init(CUIWindow* popup);
  // Applies a changed option (DUI_MSGTYPE_SELECTCHANGED of an option).
  void OnProcessEvent(tagTNotifyUI& notify);

 private:
  std::string Fill(CUIWindow* popup, eInputConfigType item, const char* const* names,
                   std::map<CUIOption*, std::string>& options);
  void Apply(std::map<CUIOption*, std::string>& options, CUIOption* sender, const char* attribute,
             eInputConfigType item);

  CUICallback* m_pCallback;
  CUIControl* m_pHandControl;
  std::map<CUIOption*, std::string> m_colorOptions;
  std::map<CUIOption*, std::string> m_widthOptions;
  std::map<CUIOption*, std::string> m_speedOptions;
};
