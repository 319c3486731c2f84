// The microphone recorder.
//
// StartRecord opens the default PulseAudio source (16 kHz, mono, signed
// 16-bit little-endian PCM) on a capture thread of the recorder's own;
// ReadData hands out what was captured since. Without a sound server the
// recorder reports "no device" and StartRecord fails.
//
// A recorder made while a voice source factory is installed reads from the
// source the factory makes instead (tests script their audio that way).
//
// Thread safety: one recorder may be used from one thread at a time; its
// capture thread is joined by StopRecord and the destructor. The factory is
// installed and read under a lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vexa/ui/export.h"

namespace vexa::ui {

// Audio in place of the microphone: a recorder's StartRecord, StopRecord
// and ReadData (flag dropped) go to it.
class VEXA_UI_EXPORT VoiceSource {
 public:
  virtual ~VoiceSource() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual int Read(void* buffer, int size) = 0;
};

using VoiceSourceFactory = std::function<std::unique_ptr<VoiceSource>()>;

// Recorders made from now on take their source from factory; an empty
// factory restores the microphone.
VEXA_UI_EXPORT void SetVoiceSourceFactory(VoiceSourceFactory factory);

}  // namespace vexa::ui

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

  std::unique_ptr<vexa::ui::VoiceSource> source_;  // null: the microphone

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<char> buffered_;  // guarded by mutex_
  bool recording_ = false;     // guarded by mutex_
  bool stop_ = false;          // guarded by mutex_
  std::string error_;          // guarded by mutex_
  std::thread thread_;
};
