// The soft keyboard's handwriting and voice input: it feeds the pad's
// strokes to the handwriting pump and redraws from its timer, opens the
// handwriting settings pop-up, and runs the voice switch and the 500 ms
// voice-result timer over the voice pump.
#include "handinput_process.h"
#include "voice_process.h"
#include "window_ime.h"
#include "window_pop.h"

namespace {

constexpr int kMic = 1;
constexpr unsigned int kVoiceTimerMs = 500;
constexpr const char* kVoiceSwitch = "voice_switch";

}  // namespace

void CWindowIme::InitHandinput() {
  if (!m_pHandinput) return;
  if (m_pHandProcess) {
    m_pHandProcess->SetHandControl(m_pHandinput);
    return;
  }
  m_pHandProcess = std::make_unique<HandinputProcess>(m_pCallback, m_pHandinput);
  m_pHandProcess->Init(this);
}

void CWindowIme::StopLayoutTimers() {
  // The pad and the voice switch go with the old layout: their timers stop
  // while the controls still exist, and the settings pop-up that works on
  // the old pad closes.
  m_pHandSetPop.reset();
  if (m_pHandProcess) m_pHandProcess->HidePage();
  EndVoiceInput();
}

void CWindowIme::EndVoiceInput() {
  if (m_nVoiceTimer != -1) shouldResetVoiceSwitchBtn();
}

void CWindowIme::OnInputPoint(tagTNotifyUI& msg) {
  if (!m_pHandProcess) return;
  m_pHandProcess->InsertPoint(reinterpret_cast<const tagPOINT*>(msg.wParam),
                              static_cast<int>(msg.lParam));
}

void CWindowIme::HideHandinputPage() {
  if (m_pHandProcess) m_pHandProcess->HidePage();
}

void CWindowIme::OpenHandinputSet() {
  m_pHandSetPop.reset();
  m_pHandSetPop = std::make_unique<WindowPop>(this, nullptr, "window_handinput_set.xml");
  m_pHandSetPop->SetProcess(new HandinputSet(m_pCallback, m_pHandinput));
  m_pHandSetPop->SetStyleCustom(GetStyleCustom());
  m_pHandSetPop->Create(this, "handinput_set", 0, 0, 0, 0);
  m_pHandSetPop->ShowPop(true);
}

void CWindowIme::OnVoiceSwitchBtnEvent(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  VoiceProcess* voice = VoiceProcess::GetInstance();
  if (msg.wParam != 0) {
    if (voice->Start(kMic) && m_nVoiceTimer == -1) {
      const int id = SetTimer(msg.pSender, kVoiceTimerMs);
      m_nVoiceTimer = id > 0 ? id : -1;
      m_pVoiceTimerOwner = id > 0 ? msg.pSender : nullptr;
    }
    return;
  }
  voice->Stop(kMic);
  if (m_nVoiceTimer != -1 && m_pVoiceTimerOwner) KillTimer(m_pVoiceTimerOwner, m_nVoiceTimer);
  m_nVoiceTimer = -1;
  m_pVoiceTimerOwner = nullptr;
  ShowVoicePartial("");
}

void CWindowIme::shouldResetVoiceSwitchBtn() {
  VoiceProcess::GetInstance()->Stop(kMic);
  if (m_nVoiceTimer != -1) {
    if (m_pVoiceTimerOwner) KillTimer(m_pVoiceTimerOwner, m_nVoiceTimer);
    if (CUIControl* root = GetRoot()) {
      root->FindControlIf([](CUIControl* c) {
        auto* option = static_cast<CUIOption*>(c->GetInterface("Option"));
        if (option && c->GetName() == kVoiceSwitch) option->Selected(false, false);
        return false;
      });
    }
    m_nVoiceTimer = -1;
    m_pVoiceTimerOwner = nullptr;
  }
  ShowVoicePartial("");
}

void CWindowIme::ShowVoicePartial(const std::string& text) {
  if (!m_pImeCallback || text == m_strLastPreedit) return;
  m_strLastPreedit = text;
  m_pImeCallback->Preedit(text.c_str());
}

int CWindowIme::GetVoiceMode() {
  CUIControl* found = FindControl("list_menu_mode");
  auto* list = found ? static_cast<CListUI*>(found->GetInterface("List")) : nullptr;
  return list && list->GetCurSel() > 0 ? list->GetCurSel() : 0;
}

// One voice tick: a final (isBreak) result is committed, and in voice mode 0
// it also ends voice input; a partial result is only shown as the preedit,
// since the engine sends the sentence again, longer, until it is final.
void CWindowIme::OnVoiceTimer() {
  VoiceProcess* voice = VoiceProcess::GetInstance();
  VoiceResult* result = voice->GetResult(kMic, 0);
  if (!result) return;
  if (!result->IsLast()) {
    ShowVoicePartial(result->GetResult());
  } else {
    ShowVoicePartial("");
    if (m_pImeCallback) m_pImeCallback->Commit(result->GetResult().c_str());
    m_bCommitted = true;
    if (GetVoiceMode() == 0) shouldResetVoiceSwitchBtn();
  }
  voice->ReleaseResult(result);
}
