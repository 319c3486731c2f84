// Helpers shared by the UI framework tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_window.h"

namespace vexa::ui::test {

inline std::string SourceDir() {
  const char* s = std::getenv("VEXA_SOURCE_DIR");
  return s ? s : ".";
}

inline std::string ScratchDir() {
  const char* s = std::getenv("VEXA_TEST_SCRATCH");
  return s ? s : "/tmp";
}

inline std::string FixtureSkin() { return SourceDir() + "/tests/ui/skins/basic"; }

// "Class#name'text'" for every control, depth first, children in brackets.
inline std::string DumpTree(CUIControl* c) {
  if (!c) return "-";
  std::string out = std::string(c->GetClass()) + "#" + c->GetName();
  if (!c->GetText().empty()) out += "'" + c->GetText() + "'";
  if (c->GetCount() > 0) {
    out += "[";
    for (int i = 0; i < c->GetCount(); ++i) {
      if (i) out += ",";
      out += DumpTree(c->GetItemAt(i));
    }
    out += "]";
  }
  return out;
}

// A layout window that knows one tag of its own ("LocalTab").
class TestWindow : public CWindowImpBase {
 public:
  explicit TestWindow(std::string file) : file_(std::move(file)) {}
  std::string GetSkinFile() override { return file_; }
  CUIControl* CreateControl(const char* tag) override {
    return std::string(tag) == "LocalTab" ? new CUITabLayout() : nullptr;
  }
  void InitWindow() override { ++init_count; }
  int init_count = 0;

 private:
  std::string file_;
};

template <class T>
T* Find(CUIWindow& w, const char* name) {
  return dynamic_cast<T*>(w.FindControl(name));
}

}  // namespace vexa::ui::test
