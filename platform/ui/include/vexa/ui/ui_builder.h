// Skin styles and the layout builder. The XML forms of "global.xml" and of
// window layouts are described in docs/formats/skin-layout.md.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexa/ui/export.h"
#include "vexa/ui/ui_resource.h"

class CUIControl;
class CUIWindow;
class IDialogBuilderCallback;

using StyleAttributes = std::vector<std::pair<std::string, std::string>>;

// Styles, fonts, images and the font face map of a skin ("global.xml").
//
// Thread safety: UI thread only.
class VEXA_UI_EXPORT StyleManager {
 public:
  void AddStyle(const std::string& name, StyleAttributes attributes);
  const StyleAttributes* GetStyle(const std::string& name) const;
  void AddFont(const CUIFont& font, bool is_default);
  const CUIFont* GetFont(const std::string& id) const;  // null id: the default
  const CUIFont* GetDefaultFont() const;
  void AddImage(const std::string& name, const std::string& file);
  const std::string* GetImage(const std::string& name) const;
  void AddConfigFontFaceName(const char* from, const char* to);
  const FontFaceMap& GetConfigFontFaceName() const { return face_map_; }
  size_t GetStyleCount() const { return styles_.size(); }
  void Clear();

 private:
  std::map<std::string, StyleAttributes> styles_;
  std::map<std::string, CUIFont> fonts_;
  std::string default_font_;
  std::map<std::string, std::string> images_;
  FontFaceMap face_map_;
};

// Builds control trees from layout XML.
//
// For each element: the control is created (built-in tag, else the
// callback's CreateControl, else each plug-in's CreateControl in load
// order; an element no one creates is skipped with its subtree), then
// SetOwnWindow(window, parent, false), then the attributes of its "style",
// then its own attributes in document order, then the attribute
// "endxmlstyle" with an empty value; then it is added to its parent and its
// children are built.
class VEXA_UI_EXPORT CDialogBuilder {
 public:
  // Builds from a layout resource. Null (and an error line) when the file is
  // missing, malformed, or has no control.
  std::unique_ptr<CUIControl> Create(const char* file, IDialogBuilderCallback* callback,
                                     CUIWindow* window);
  std::unique_ptr<CUIControl> CreateFromText(std::string_view xml, IDialogBuilderCallback* callback,
                                             CUIWindow* window);
  const std::string& GetError() const { return error_; }

  // Parses a "global.xml" resource into styles. False, with an error line,
  // when it is missing or malformed; styles keep what was parsed before.
  static bool ParseStyle(const char* file, StyleManager* styles);
  static bool ParseStyleText(std::string_view xml, StyleManager* styles, std::string* error);

  // Nesting deeper than this is refused.
  static constexpr int kMaxDepth = 64;
  // Trees larger than this are refused.
  static constexpr int kMaxControls = 20000;

 private:
  std::string error_;
};
