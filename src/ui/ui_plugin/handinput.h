// The handwriting pad: collects the pointer positions of each stroke, draws
// them as ink and hands them to its window one finished stroke at a time
// (NOTIFY_IME_INK_POINTS), with the markers (-1, 0) at the end of a stroke
// and (-1, -1) at the end of the ink. An ink ends when no stroke starts
// within the finish delay ("speed") after the last one.
//
// Thread safety: UI thread only.
#pragma once

#include <vector>

#include "vexa/ui/ui_control.h"

class CUIHandinput : public CUIControl {
 public:
  CUIHandinput();
  ~CUIHandinput() override;

  const char* GetClass() const override { return "HandinputUI"; }
  void* GetInterface(const char* name) override;
  void DoPaint(CUIRender* render, const CUIRect& paint) override;
  void Init() override;
  void DoEvent(tagTEventUI& event) override;
  void SetAttribute(const char* name, const char* value) override;

  void SetInkColor(unsigned long argb) { m_dwInkColor = argb; }
  unsigned long GetInkColor() const { return m_dwInkColor; }
  void SetInkWidth(unsigned long width) { m_dwInkWidth = width; }
  unsigned long GetInkWidth() const { return m_dwInkWidth; }
  void SetSpeed(unsigned long ms) { m_dwSpeed = ms; }
  unsigned long GetSpeed() const { return m_dwSpeed; }
  void SetClip(const CUIRect& insets) { m_rcClip = insets; }
  int GetThreshold() const { return m_nThreshold; }
  bool IsPenDown() const { return m_bPenDown; }
  const std::vector<tagPOINT>& GetPoints() const { return m_vecPoints; }

  // The larger of |dx| and |dy| between the last two points; 0 with fewer.
  long GetNearPointDistance() const;
  // Marks the pad for repainting and tells the window (NOTIFY_IME_UPDATE_WINDOW).
  void UpdateWindow();
  void ClearInk();
  // Sends the pending points up to and with the next marker, as one batch.
  void InsertPoint();
  // Ends the current stroke and starts the finish delay.
  void FinishOneInk();
  // Ends the ink (the finish delay ran out).
  void FinshInks();
  void DrawInk(CUIRender* render, bool full);

  int OnGlobalEvent(void* event);
  int OnNodifyFunc(void* notify);
  int OnVisibleChange(void* control);

 private:
  bool Inside(const tagPOINT& pt) const { return pos_.PtInRect(pt); }
  void Append(const tagPOINT& pt, bool sendable);
  void KillFinishTimer();
  void InvalidateAncestors(bool full);

  unsigned long m_dwInkColor = 0xff0000ff;
  unsigned long m_dwInkWidth = 1;
  unsigned long m_dwSpeed = 500;
  CUIRect m_rcClip;
  std::vector<tagPOINT> m_vecPoints;
  std::vector<bool> m_vecSendable;
  int m_nDrawn = 0;
  int m_nFinishTimer = -1;
  bool m_bInkFinished = false;
  int m_nSent = 0;
  int m_nThreshold = 5;
  bool m_bPenDown = false;
};
