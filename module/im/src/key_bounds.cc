// The one budget of the front-ends' key bounds (key_queue.h), read from
// isp.ini and checked in its order.
#include <SimpleIni.h>

#include <algorithm>

#include "vexa/im/key_queue.h"
#include "vexa/panel/ipanel.h"
#include "vexa/remote/bounds.h"
#include "vexa/remote/client_core.h"

namespace vexa::im {

int tagKeyBounds::LongestWaitMs() const {
  // Mirrors WaitMs plus DropWaitMs: the drop note is asked about only once the key's own wait ran
  // out, so the two add up. The max covers bounds set without CheckKeyBounds.
  return std::max(call_ms, queued_ms) + vexa::panel::DropAnswerPart(call_ms);
}

tagKeyBounds CheckKeyBounds(int call_ms, int queued_ms, int engine_ms, std::string& why) {
  why.clear();
  const std::string margin = " by " + std::to_string(kKeyBoundMarginMs) + " ms";
  if (call_ms <= 0) {
    why = "the call bound is not positive";
  } else if (queued_ms < call_ms + kKeyBoundMarginMs) {
    why = "a queued key's wait is not longer than the call bound" + margin;
  } else if (engine_ms < 0) {
    why = "the engine client's bound is negative";
  } else if (engine_ms > 0 && engine_ms < queued_ms + kKeyBoundMarginMs) {
    why = "the engine client's bound is not longer than a queued key's wait" + margin;
  }
  if (!why.empty()) {
    tagKeyBounds defaults;
    defaults.engine_ms = engine_ms;
    // With the default wait of 4000, an engine bound of 4100 stays under 4250 and gets this note;
    // 5000, refused beside a wait of 4900, fits the defaults.
    if (engine_ms > 0 && engine_ms < defaults.queued_ms + kKeyBoundMarginMs)
      why += " (the engine INI's bound stays below the defaults' order too)";
    return defaults;
  }
  return tagKeyBounds{call_ms, queued_ms, engine_ms};
}

tagKeyBounds ReadKeyBounds(const std::string& isp_ini, std::string& why) {
  why.clear();
  CSimpleIniA ini(false, false, false);
  // `why` stays empty here, so an unreadable file looks sound to the caller.
  if (isp_ini.empty() || ini.LoadFile(isp_ini.c_str()) < 0) return {};
  const int call_ms = vexa::remote::read_timeouts(isp_ini, "dbus").call_ms;
  const long queued =
      ini.GetLongValue("dbus", "queued_key_wait_ms", vexa::panel::kComposingKeyWaitMs);
  // Checked as a long before the cast, so an out-of-range value cannot wrap; it becomes the
  // default without a word in `why`.
  const int queued_ms =
      queued > 0 && queued < 600000 ? static_cast<int>(queued) : vexa::panel::kComposingKeyWaitMs;
  const int engine_ms =
      vexa::remote::engine_call_bound_ms(vexa::remote::engine_ini_of_isp(isp_ini));
  return CheckKeyBounds(call_ms, queued_ms, engine_ms, why);
}

}  // namespace vexa::im
