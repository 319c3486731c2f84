// The voice pump: records from a microphone on a thread of its own, hands
// the audio in fixed chunks to the engine through the UI callback, and
// queues the engine's recognition results (JSON messages through the voice
// callback) until the UI thread polls them.
//
// Thread safety: Init, Start, Stop, ActiveMode, GetResult and Destroy run on
// the UI thread; Record on a microphone's record thread; voice_callback,
// StatusCallback and the three Handle operations on whichever thread the
// engine delivers its events. The result queues are guarded by
// g_mutexResults, the microphone table by its own lock; the per-microphone
// flags are atomics.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "vexa/ime_ui/ui_callback.h"

class VoiceRecord;

// One recognised text.
class VoiceResult {
 public:
  VoiceResult();
  VoiceResult(const char* text, int type, bool last);
  VoiceResult(const VoiceResult& other);
  VoiceResult& operator=(const VoiceResult&) = delete;

  virtual const std::string& GetResult() const { return m_strText; }
  virtual int GetType() const { return m_nType; }
  virtual time_t GetTime() const { return m_tTime; }
  // The engine's "isBreak": the end of a sentence.
  virtual bool IsLast() const { return m_bLast; }
  virtual ~VoiceResult() = default;

 private:
  std::string m_strText;
  int m_nType = 0;
  time_t m_tTime = 0;
  bool m_bLast = false;
};

struct MicMetaData {
  int nMicId = 0;
  VoiceRecord* pRecorder = nullptr;  // owned; null for a microphone without one
  std::atomic<bool> bStop{true};
  std::atomic<int> nVolume{0};
  std::atomic<int> nState{0};
  std::atomic<int> nError{0};
  std::thread* pRecordThread = nullptr;  // owned
  std::mutex mtxStartStop;               // only ever try-locked by Start and Stop
  int nChunkSize = 32000;
};

class VoiceProcess {
 public:
  // Microphone states.
  static constexpr int kRequested = 1;
  static constexpr int kRecording = 2;
  static constexpr int kFinished = 3;
  static constexpr int kStopped = 4;
  static constexpr int kFailed = 5;
  // Error of a microphone without a recorder or whose recorder did not start.
  static constexpr int kNoRecorder = 7;
  static constexpr int kChunkSize = 32000;

  static VoiceProcess* GetInstance();

  bool Init(int micCount, CUICallback* callback);
  bool Start(int nMic);
  bool Stop(int nMic);
  bool ActiveMode(std::string mode, std::string language);
  // The oldest queued result of the microphone, waiting about timeout ms at
  // most; null when none came. The caller frees it with ReleaseResult.
  VoiceResult* GetResult(int nMic, unsigned long timeout);
  void ReleaseResult(VoiceResult* result);
  int GetVolume(int nMic);
  int GetState(int nMic);
  int GetError(int nMic);
  void ResetResults(int nMic);
  // Stops and joins every record thread, then frees the microphones and the
  // queued results. Init may run again afterwards.
  void Destroy();

  void HandleResult(int nMic, void* pExtraInfo);
  void HandleFinish(int nMic);
  void HandleError(int nMic, int nStatus, void* pExtraInfo);
  void Record(int nMic);
  bool IsInited() const { return m_bInited; }

  ~VoiceProcess();

 private:
  VoiceProcess() = default;
  // The record of the microphone, or null. The record stays valid while its
  // thread runs: Destroy joins the thread before freeing it.
  MicMetaData* GetMicDataById(int nMic);
  bool ReadAndPush(MicMetaData* mic, bool last);

  static VoiceProcess* ms_instance;
  int m_nMicCount = 0;
  std::atomic<bool> m_bInited{false};
  std::atomic<CUICallback*> m_pCallback{nullptr};
};

// Entry of a record thread.
void record(int nMic);
// The callback installed in the engine: one JSON message of data's size bytes.
void voice_callback(int event, void* context, const char* data, unsigned long size);
// 1 result, 2 finish, 3 error; answers 1.
int StatusCallback(int type, int nStatus, void* pExtraInfo, int nMic);
// 20 * log10 of the mean absolute sample; 0 for no samples.
int calcVolume(short* samples, int count);
