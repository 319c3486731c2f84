/*
 * Stands in for a recording device with scripted data. Install registers a factory whose sources
 * merely forward to the microphone, so they share its queue, settings and counters, guarded by one
 * mutex. Sources and factory hold a plain pointer to the microphone, which must therefore outlive
 * every source made from it.
 */
#include "vexa/ui/fake_microphone.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "vexa/ui/ui_voice.h"

namespace vexa::ui {
namespace {

class FakeSource : public VoiceSource {
 public:
  explicit FakeSource(FakeMicrophone* mic) : mic_(mic) {}
  bool Start() override { return mic_->OnStart(); }
  void Stop() override { mic_->OnStop(); }
  int Read(void* buffer, int size) override { return mic_->OnRead(buffer, size); }

 private:
  FakeMicrophone* mic_;
};

}  // namespace

FakeMicrophone::~FakeMicrophone() { Uninstall(); }

void FakeMicrophone::Install() {
  SetVoiceSourceFactory([this] { return std::make_unique<FakeSource>(this); });
  std::lock_guard lock(mutex_);
  installed_ = true;
}

void FakeMicrophone::Uninstall() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call, such as the destructor's after an explicit Uninstall, stops here and leaves
    // alone a factory registered since.
    if (!installed_) return;
    installed_ = false;
  }
  SetVoiceSourceFactory(nullptr);
}

void FakeMicrophone::SetStartResult(bool ok) {
  std::lock_guard lock(mutex_);
  start_ok_ = ok;
}

void FakeMicrophone::Queue(std::vector<unsigned char> chunk) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(chunk));
}

void FakeMicrophone::SetEndless(bool endless, int endless_size) {
  std::lock_guard lock(mutex_);
  endless_ = endless;
  // The read number fills four bytes, so smaller sizes are raised to 4.
  endless_size_ = std::max(4, endless_size);
}

int FakeMicrophone::Starts() {
  std::lock_guard lock(mutex_);
  return starts_;
}

int FakeMicrophone::Stops() {
  std::lock_guard lock(mutex_);
  return stops_;
}

int FakeMicrophone::Reads() {
  std::lock_guard lock(mutex_);
  return reads_;
}

bool FakeMicrophone::OnStart() {
  std::lock_guard lock(mutex_);
  ++starts_;
  return start_ok_;
}

void FakeMicrophone::OnStop() {
  std::lock_guard lock(mutex_);
  ++stops_;
}

int FakeMicrophone::OnRead(void* buffer, int size) {
  std::unique_lock lock(mutex_);
  // Counts every read, including queued and empty ones: after two queued chunks, the first endless
  // chunk carries 3.
  const int number = ++reads_;
  if (!queue_.empty()) {
    std::vector<unsigned char> chunk = std::move(queue_.front());
    queue_.pop_front();
    // One read uses up a whole chunk: 100 bytes read with size 64 give 64, and the other 36 are
    // dropped.
    const int n = std::min(size, static_cast<int>(chunk.size()));
    std::memcpy(buffer, chunk.data(), static_cast<size_t>(n));
    return n;
  }
  if (endless_ && size >= 4) {
    const int n = std::min(size, endless_size_);
    auto* out = static_cast<unsigned char*>(buffer);
    std::memset(out, 0, static_cast<size_t>(n));
    // Lowest byte first: read 258 starts with 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(number >> (8 * i));
    return n;
  }
  // Released before yielding so that another thread can queue a chunk meanwhile.
  lock.unlock();
  std::this_thread::yield();  // a reader polling an empty microphone spins politely
  return 0;
}

}  // namespace vexa::ui
