/*
 * Scripted collaborators for a key flow under test. The predictor answers from its table and
 * remembers the list for a later select, while the keyboard state and clock are process-wide
 * statics, so values set by one test stay until something sets them again.
 */
#include "fakes.h"

namespace vexa::keyflow::testing {

std::vector<std::string> FakePredictor::predict(const std::vector<std::string>& context,
                                                int max_size) {
  const std::string key = context.empty() ? "" : context.front();
  calls.push_back("predict " + key + " " + std::to_string(max_size));
  auto it = table.find(key);
  // A miss empties last too, so a select afterwards cannot return an entry of an older prediction.
  // max_size is logged but does not shorten the list.
  last = it == table.end() ? std::vector<std::string>() : it->second;
  return last;
}

std::string FakePredictor::select(int index) {
  calls.push_back("select " + std::to_string(index));
  return index >= 0 && index < static_cast<int>(last.size()) ? last[index] : "";
}

void FakePredictor::reset() { calls.push_back("reset"); }

bool FakeKeyboardStatus::shift = false;
bool FakeKeyboardStatus::ctrl = false;
bool FakeKeyboardStatus::alt = false;
bool FakeKeyboardStatus::caps = false;
bool FakeKeyboardStatus::num = false;

t_keyboard_status_manage_ops* FakeKeyboardStatus::Ops() {
  // The lambdas capture nothing, so they convert to plain function pointers, and they read the
  // flags at call time; a test can change a flag after the table was handed out.
  static t_keyboard_status_manage_ops ops = {
      [](const char*) { return 0; }, [] { return shift ? 1 : 0; }, [] { return ctrl ? 1 : 0; },
      [] { return alt ? 1 : 0; },    [] { return caps ? 1 : 0; },  [] { return num ? 1 : 0; },
  };
  return &ops;
}

int64_t FakeClock::now_ms = 1000000;

void TestKeyFlow::CountEvents() {
  // The callback cannot capture, so the key flow travels as its context pointer. Events that carry
  // data are not counted.
  install(
      7,
      [](int event, void* context, const char*, unsigned long size) {
        if (event == EventCode::ResultChanged && size == 0)
          ++static_cast<TestKeyFlow*>(context)->events;
      },
      this);
}

}  // namespace vexa::keyflow::testing
