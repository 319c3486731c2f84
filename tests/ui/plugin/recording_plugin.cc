// A control plug-in for tests: "RecordingKey" makes an option that records
// every call the layout builder makes on it. Built twice, with two class
// texts, so that tests can tell which plug-in answered a tag both know
// ("SharedKey", and "LocalTab", which a test window also knows).
#ifndef VEXA_PLUGIN_CLASS
#define VEXA_PLUGIN_CLASS "RecordingKeyUI"
#endif
#include <string>
#include <vector>

#include "vexa/ui/ui_controls.h"

namespace {

class RecordingKey : public CUIOption {
 public:
  const char* GetClass() const override { return VEXA_PLUGIN_CLASS; }
  void* GetInterface(const char* name) override {
    if (std::string(name ? name : "") == "RecordingLog") return &log_;
    return CUIOption::GetInterface(name);
  }
  void SetOwnWindow(CUIWindow* window, CUIControl* parent, bool init) override {
    log_.push_back(std::string("SetOwnWindow:") + (window ? "window" : "none"));
    CUIOption::SetOwnWindow(window, parent, init);
  }
  void SetAttribute(const char* name, const char* value) override {
    log_.push_back(std::string(name) + "=" + (value ? value : ""));
    CUIOption::SetAttribute(name, value);
  }
  void Init() override { log_.push_back("Init"); }

 private:
  std::vector<std::string> log_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CUIControl* CreateControl(
    const std::string& tag) {
  if (tag == "RecordingKey" || tag == "SharedKey" || tag == "LocalTab") return new RecordingKey();
  return nullptr;
}
