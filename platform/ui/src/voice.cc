// The microphone recorder over PulseAudio's simple API.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "pulse_simple.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_voice.h"

namespace {

using vexa::ui::detail::PulseSimple;

// Lets the unique_ptr in Capture free the stream on each way out of its loop.
struct SimpleCloser {
  void operator()(pa_simple* s) const {
    if (s) PulseSimple()->simple_free(s);
  }
};

// One read of the capture thread: 100 ms of audio.
constexpr size_t kChunk = VoiceRecord::kSampleRate * 2 / 10;

std::mutex g_factoryMutex;
vexa::ui::VoiceSourceFactory g_factory;  // guarded by g_factoryMutex

}  // namespace

void vexa::ui::SetVoiceSourceFactory(VoiceSourceFactory factory) {
  std::lock_guard lock(g_factoryMutex);
  g_factory = std::move(factory);
}

VoiceRecord::VoiceRecord() {
  std::lock_guard lock(g_factoryMutex);
  // With a source set here, StartRecord, StopRecord and ReadData go to it and no capture thread
  // starts. A factory set later does not affect this object.
  if (g_factory) source_ = g_factory();
}

VoiceRecord::~VoiceRecord() { StopRecord(); }

bool VoiceRecord::StartRecord() {
  if (source_) return source_->Start();
  {
    std::lock_guard lock(mutex_);
    if (recording_) {
      error_ = "already recording";
      return false;
    }
  }
  // Its finished thread is still joinable, and assigning over a joinable std::thread would
  // terminate the process. The join is done without mutex_, which Capture needs to finish.
  if (thread_.joinable()) thread_.join();  // a capture that ended by itself
  pa_sample_spec sample_format;
  sample_format.format = PA_SAMPLE_S16LE;
  sample_format.rate = kSampleRate;
  sample_format.channels = 1;
  int err = 0;
  const vexa::ui::detail::PulseSimpleApi* pulse = PulseSimple();
  pa_simple* stream = pulse
                          ? pulse->simple_new(nullptr, "vexa", PA_STREAM_RECORD, nullptr,
                                              "voice input", &sample_format, nullptr, nullptr, &err)
                          : nullptr;
  std::lock_guard lock(mutex_);
  if (!stream) {
    error_ = std::string("no device: ") + (pulse ? pulse->strerror(err) : "no sound library");
    VEXA_ERROR("voice record: %s ", error_.c_str());
    return false;
  }
  error_.clear();
  // Set before the thread exists, so a ReadData that follows at once waits for audio instead of
  // returning 0.
  recording_ = true;
  stop_ = false;
  thread_ = std::thread([this, stream] { Capture(stream); });
  return true;
}

void VoiceRecord::Capture(void* raw) {
  std::unique_ptr<pa_simple, SimpleCloser> stream(static_cast<pa_simple*>(raw));
  char chunk[kChunk];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    int err = 0;
    // Blocks until a whole chunk has arrived, outside the lock so that ReadData can go on. A stop
    // is therefore noticed only after the current read, up to about 100 ms later.
    if (PulseSimple()->simple_read(stream.get(), chunk, sizeof(chunk), &err) < 0) {
      std::lock_guard lock(mutex_);
      error_ = std::string("device lost: ") + PulseSimple()->strerror(err);
      break;
    }
    std::lock_guard lock(mutex_);
    buffered_.insert(buffered_.end(), chunk, chunk + sizeof(chunk));
    if (buffered_.size() > kMaxBuffered) {
      // Without a reader the oldest bytes go first, so the buffer keeps the latest kMaxBuffered.
      buffered_.erase(buffered_.begin(), buffered_.begin() + (buffered_.size() - kMaxBuffered));
    }
    ready_.notify_all();
  }
  std::lock_guard lock(mutex_);
  recording_ = false;
  // Wakes a reader that would otherwise sit out kReadWaitMs for audio that no longer comes.
  ready_.notify_all();
}

void VoiceRecord::StopRecord() {
  if (source_) {
    source_->Stop();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The lock is dropped before the join: Capture takes it to see stop_ and again to finish, so
    // joining under it would deadlock.
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

// Returns -1 for bad arguments, 0 when nothing came within kReadWaitMs or the capture has ended,
// else the number of bytes copied, at most size. Audio buffered before a stop can still be read
// after it.
int VoiceRecord::ReadData(void* buffer, int size, int flag) {
  (void)flag;
  if (!buffer || size <= 0) return -1;
  if (source_) return source_->Read(buffer, size);
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, std::chrono::milliseconds(kReadWaitMs),
                  [this] { return !buffered_.empty() || !recording_; });
  const size_t n = std::min(buffered_.size(), static_cast<size_t>(size));
  std::copy_n(buffered_.begin(), n, static_cast<char*>(buffer));
  buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(n));
  return static_cast<int>(n);
}

bool VoiceRecord::IsRecording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

std::string VoiceRecord::GetLastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}
