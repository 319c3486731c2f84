/*
 * Builds a window's control tree from its layout file, at creation and again on a skin reload.
 * Create and ReloadSkin both go through LoadLayout and then InitWindow, so InitWindow runs once
 * per successful load and has to cope with being repeated on the same object.
 */
#include "native.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_window.h"

DUI_BEGIN_MESSAGE_MAP(CWindowImpBase, CNotifyPump)
DUI_END_MESSAGE_MAP()

bool CWindowImpBase::Create(CUIWindow* parent, const char* name, int x, int y, int cx, int cy) {
  if (name) name_ = name;
  SetParent(parent);  // the layout may use the parent window's styles
  if (!LoadLayout()) return false;
  InitWindow();
  return CUIWindow::Create(parent, name, x, y, cx, cy);
}

bool CWindowImpBase::ReloadSkin(const char* skin) {
  (void)skin;  // the skin's resources are already in the resource manager
  if (!LoadLayout()) return false;
  InitWindow();
  return true;
}

bool CWindowImpBase::LoadLayout() {
  TakeCurrentSkin();
  vexa::ui::detail::ScopedSkin scope(GetSkinStore());
  const std::string file = GetSkinFolder() + GetSkinFile();
  CDialogBuilder builder;
  std::unique_ptr<CUIControl> root = builder.Create(file.c_str(), this, this);
  if (!root) {
    VEXA_ERROR("window %s: layout %s not loaded: %s ", name_.c_str(), file.c_str(),
               builder.GetError().c_str());
    return false;
  }
  // Reached only with a complete tree: a failed build returns earlier, so a failed reload never
  // gets as far as replacing the root.
  AttachRoot(std::move(root));
  return true;
}
