/*
 * Synthesizes a short fading sine burst and plays it through PulseAudio's simple API on one
 * background thread. PlayTone hands the request to a static player that keeps a single pending
 * slot, and a newer request overwrites one still waiting there. The worker empties the slot,
 * unlocks and plays, so the caller does not wait for the sound. The mutex guards the slot and the
 * quit flag, and the condition variable wakes the worker for either.
 */
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pulse_simple.h"
#include "vexa/trace/trace.h"

namespace vexa::ui::detail {
namespace {

constexpr int kRate = 44100;
constexpr int kDefaultMs = 30;
constexpr int kLongestMs = 1000;
// Pitch of each tone type; an unknown type plays the first.
constexpr double kPitchHz[] = {1000.0, 1500.0, 2000.0};

struct tagTone {
  int volume;
  int type;
  int ms;
};

// A decaying sine burst, mono 16-bit.
std::vector<int16_t> Synthesize(const tagTone& tone) {
  // The cut at one second bounds the buffer too: 30 ms gives 44100 * 30 / 1000 = 1323 samples.
  const int ms = tone.ms <= 0 ? kDefaultMs : std::min(tone.ms, kLongestMs);
  const double pitch =
      kPitchHz[tone.type >= 0 && tone.type < static_cast<int>(std::size(kPitchHz)) ? tone.type : 0];
  // Half of full scale is the ceiling: volume 100 peaks at about 16383, volume 50 at about 8192.
  const double peak = std::clamp(tone.volume, 0, 100) / 100.0 * 0.5 * INT16_MAX;
  std::vector<int16_t> samples(static_cast<size_t>(kRate) * ms / 1000);
  const double n = static_cast<double>(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Falls in a straight line from 1 to 1/n, so the burst fades out instead of breaking off.
    const double decay = 1.0 - static_cast<double>(i) / n;
    samples[i] = static_cast<int16_t>(peak * decay * std::sin(2 * M_PI * pitch * i / kRate));
  }
  return samples;
}

void Play(const tagTone& tone, bool& told) {
  const std::vector<int16_t> samples = Synthesize(tone);
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
  int error = 0;
  const PulseSimpleApi* pulse = PulseSimple();
  pa_simple* stream = pulse ? pulse->simple_new(nullptr, "vexa", PA_STREAM_PLAYBACK, nullptr,
                                                "key tone", &format, nullptr, nullptr, &error)
                            : nullptr;
  if (stream == nullptr) {
    // No sound server is usual on a desktop without one: said once.
    if (!told) {
      VEXA_TRACE("key tone: no sound server (%s) ", pulse ? pulse->strerror(error) : "no library");
    }
    told = true;
    return;
  }
  // Drain blocks until the server has played the samples; freeing the stream right after the write
  // could cut off the tail.
  if (pulse->simple_write(stream, samples.data(), samples.size() * sizeof(int16_t), &error) < 0 ||
      pulse->simple_drain(stream, &error) < 0) {
    VEXA_TRACE("key tone: %s ", pulse->strerror(error));
  }
  pulse->simple_free(stream);
}

// One worker for the process, started by the first tone, joined at exit.
class TonePlayer {
 public:
  ~TonePlayer() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void Queue(const tagTone& tone) {
    {
      std::lock_guard lock(mutex_);
      if (quit_) return;
      pending_ = tone;
      // Started under the lock: Run blocks on mutex_ until this scope ends and then finds pending_
      // already set.
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    bool told = false;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || pending_.has_value(); });
      if (quit_) return;
      const tagTone tone = *pending_;
      pending_.reset();
      // Play lasts as long as the tone, so Queue must be able to take the lock meanwhile.
      lock.unlock();
      Play(tone, told);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<tagTone> pending_;  // guarded by mutex_
  bool quit_ = false;               // guarded by mutex_
  std::thread worker_;
};

}  // namespace

void PlayTone(int volume, int type, int ms) {
  if (volume <= 0) return;
  static TonePlayer player;
  player.Queue({volume, type, ms});
}

}  // namespace vexa::ui::detail
