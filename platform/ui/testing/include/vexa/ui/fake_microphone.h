// A scriptable microphone for tests: while installed, every VoiceRecord made
// reads from it. Reads hand out the queued chunks in order; with the queue
// empty they hand out numbered chunks when endless, else nothing (at once).
//
// Thread safety: every member may be called from any thread; the recorders
// read it from their record threads.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace vexa::ui {

class FakeMicrophone {
 public:
  FakeMicrophone() = default;
  ~FakeMicrophone();
  FakeMicrophone(const FakeMicrophone&) = delete;
  FakeMicrophone& operator=(const FakeMicrophone&) = delete;

  // Recorders made from now on read from this microphone (until Uninstall
  // or destruction; recorders made before keep their source).
  void Install();
  void Uninstall();

  void SetStartResult(bool ok);
  void Queue(std::vector<unsigned char> chunk);
  // Endless chunks are endless_size bytes (at most what the read asks):
  // the read's number (from 1) as a little-endian 32-bit value, then zeros.
  void SetEndless(bool endless, int endless_size = 64);

  int Starts();
  int Stops();
  int Reads();

  // Called by the sources.
  bool OnStart();
  void OnStop();
  int OnRead(void* buffer, int size);

 private:
  std::mutex mutex_;
  bool start_ok_ = true;
  bool endless_ = false;
  int endless_size_ = 64;
  std::deque<std::vector<unsigned char>> queue_;
  int starts_ = 0, stops_ = 0, reads_ = 0;
  bool installed_ = false;
};

}  // namespace vexa::ui
