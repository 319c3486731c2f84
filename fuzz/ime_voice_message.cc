// Voice messages come from engine modules: any bytes, of the size given.
#include <cstddef>
#include <cstdint>

#include "voice_process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VoiceProcess* voice = VoiceProcess::GetInstance();
  voice->Init(1, nullptr);
  voice_callback(0, nullptr, reinterpret_cast<const char*>(data), size);
  while (VoiceResult* result = voice->GetResult(1, 0)) {
    if (result->GetResult().empty()) __builtin_trap();  // empty texts are never queued
    voice->ReleaseResult(result);
  }
  voice->Destroy();
  return 0;
}
