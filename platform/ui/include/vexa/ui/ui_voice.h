// The microphone recorder.
//
// StartRecord opens the default PulseAudio source (16 kHz, mono, signed
// 16-bit little-endian PCM) on a capture thread of the recorder's own;
// ReadData hands out what was captured since. Without a sound server the
// recorder reports "no device" and StartRecord fails.
//
// Thread safety: one recorder may be used from one thread at a time; its
// capture thread is joined by StopRecord and the destructor.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "vexa/ui/export.h"

class VEXA_UI_EXPORT VoiceRecord {
 public:
  VoiceRecord();
  virtual ~VoiceRecord();
  VoiceRecord(const VoiceRecord&) = delete;
  VoiceRecord& operator=(const VoiceRecord&) = delete;

  // Opens the microphone and starts capturing. False (GetLastError says
  // why) when no device can be opened or it is already recording.
  virtual bool StartRecord();
  // Stops capturing; captured data not read yet stays readable.
  virtual void StopRecord();
  // Copies up to size bytes of captured audio into buffer, waiting up to
  // kReadWaitMs for data while recording. flag is reserved (0). Returns the
  // bytes copied, 0 when there is none, -1 for a bad buffer or size.
  virtual int ReadData(void* buffer, int size, int flag);

  bool IsRecording() const;
  std::string GetLastError() const;

  static constexpr int kSampleRate = 16000;
  static constexpr int kReadWaitMs = 200;
  // Captured audio kept at most (older data is dropped): 10 seconds.
  static constexpr size_t kMaxBuffered = kSampleRate * 2 * 10;

 private:
  void Capture(void* stream);

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<char> buffered_;  // guarded by mutex_
  bool recording_ = false;     // guarded by mutex_
  bool stop_ = false;          // guarded by mutex_
  std::string error_;          // guarded by mutex_
  std::thread thread_;
};
