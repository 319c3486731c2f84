// Layout builder: XML elements to controls. Phases per element: create,
// attach to the window, style attributes, own attributes, "endxmlstyle",
// add to the parent, children.
#include <cstring>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_controls.h"
#include "vexa/ui/ui_window.h"

namespace {

using Factory = CUIControl* (*)();

// The tag table needs plain function pointers and a constructor has no address, so this wraps one
// per class. The caller owns the result.
template <class T>
CUIControl* Make() {
  return new T();
}

// Built on first use and kept for the rest of the process. Tags match by exact case: Label is
// found, label is not.
const std::map<std::string, Factory>& BuiltinTags() {
  static const std::map<std::string, Factory> tags = {
      {"Control", &Make<CUIControl>},
      {"Container", &Make<CUIContainer>},
      {"VerticalLayout", &Make<CUIVerticalLayout>},
      {"HorizontalLayout", &Make<CUIHorizontalLayout>},
      {"TabLayout", &Make<CUITabLayout>},
      {"TileLayout", &Make<CUITileLayout>},
      {"List", &Make<CListUI>},
      {"ListLabelElement", &Make<CListLabelElementUI>},
      {"Label", &Make<CUILabel>},
      {"Button", &Make<CUIButton>},
      {"Option", &Make<CUIOption>},
      {"Edit", &Make<CUIEdit>},
      {"ScrollBar", &Make<CUIScrollBar>},
  };
  return tags;
}

// Turns one parsed document into one control tree. The first Fail sets failed_, which stops the
// child loops at each depth, so the recursion unwinds and the half-made tree is freed on the way
// out. An object serves a single document, since count_ and failed_ are not reset.
class Build {
 public:
  Build(IDialogBuilderCallback* callback, CUIWindow* window, std::string* error)
      : callback_(callback), window_(window), error_(error) {}

  std::unique_ptr<CUIControl> Root(const pugi::xml_node& top) {
    pugi::xml_node node = top;
    // A Window element is not a control: its attributes go to the window, if there is one, and its
    // first element child becomes the root. Further element children are ignored.
    if (std::strcmp(top.name(), "Window") == 0) {
      for (const pugi::xml_attribute& a : top.attributes()) {
        if (window_) window_->SetWindowAttribute(a.name(), a.value());
      }
      // Text may stand before the control, so nodes that are not elements are passed over.
      node = top.first_child();
      while (node && node.type() != pugi::node_element) node = node.next_sibling();
      if (!node) return Fail("layout has no control");
    }
    std::unique_ptr<CUIControl> root(Element(node, nullptr, 1));
    // With failed_ set the reason is already recorded. A null root without it means that the
    // root's tag was unknown.
    if (failed_) return nullptr;
    if (!root) return Fail("root element is not a control");
    return root;
  }

 private:
  std::unique_ptr<CUIControl> Fail(const std::string& why) {
    failed_ = true;
    if (error_->empty()) *error_ = why;
    return nullptr;
  }

  // Built-in tags come first, so neither the callback nor a plug-in can replace one of them. Null
  // when nobody knows the tag.
  CUIControl* Create(const char* tag) {
    auto it = BuiltinTags().find(tag);
    if (it != BuiltinTags().end()) return it->second();
    if (callback_) {
      if (CUIControl* c = callback_->CreateControl(tag)) return c;
    }
    return GlobalManager::CreatePluginControl(tag);
  }

  // Returns the control made for node (owned by parent when one is given).
  CUIControl* Element(const pugi::xml_node& node, CUIControl* parent, int depth) {
    // The root is at depth 1, so exactly kMaxDepth levels are accepted. The limit also bounds this
    // function's recursion.
    if (depth > CDialogBuilder::kMaxDepth) {
      Fail("layout nested too deeply");
      return nullptr;
    }
    // Counted before the control is made, so unknown tags use up the limit too.
    if (++count_ > CDialogBuilder::kMaxControls) {
      Fail("layout has too many controls");
      return nullptr;
    }
    std::unique_ptr<CUIControl> control(Create(node.name()));
    // Not a failure: the element is dropped with everything beneath it, and its siblings still
    // load.
    if (!control) {
      VEXA_ERROR("layout: unknown tag <%s> skipped ", node.name());
      return nullptr;
    }
    // Attributes go in before Add, so what the parent decides on adding wins: a TabLayout sets the
    // visibility of its pages in AddAt, over a page's own "visible".
    Configure(*control, node, parent);
    CUIControl* raw = control.get();
    if (parent) {
      if (!parent->Add(raw)) return nullptr;  // control is deleted here
      (void)control.release();                // the parent owns it now
    }
    for (pugi::xml_node child = node.first_child(); child && !failed_;
         child = child.next_sibling()) {
      // The result can be ignored: null means a skipped child or a failure, and the loop tests
      // failed_ for the latter.
      if (child.type() == pugi::node_element) Element(child, raw, depth + 1);
    }
    // The root is still owned by the local pointer, so returning null deletes it together with the
    // children already added.
    if (!parent) {
      if (failed_) return nullptr;
      return control.release();
    }
    return raw;
  }

  void Configure(CUIControl& control, const pugi::xml_node& node, CUIControl* parent) {
    // Must come before the attributes, because SetStyle finds its styles through the window. It
    // only names the parent, which does not own the control yet, so the later Add is still
    // accepted.
    control.SetOwnWindow(window_, parent, false);
    // Applied first wherever it stands in the element, so own attributes override it: a style
    // width of 100 and an own width of 50 leave 50.
    if (pugi::xml_attribute style = node.attribute("style")) control.SetStyle(style.value());
    for (const pugi::xml_attribute& a : node.attributes()) {
      if (std::strcmp(a.name(), "style") != 0) control.SetAttribute(a.name(), a.value());
    }
    control.SetAttribute("endxmlstyle", "");
  }

  IDialogBuilderCallback* callback_;
  CUIWindow* window_;
  std::string* error_;
  int count_ = 0;
  bool failed_ = false;
};

// The parser works on its own copy, so xml need not outlive the call or end in a null character.
// error may be null.
bool Parse(std::string_view xml, pugi::xml_document& doc, std::string* error) {
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!r) {
    if (error) *error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
    return false;
  }
  if (!doc.document_element()) {
    if (error) *error = "no element";
    return false;
  }
  return true;
}

}  // namespace

// On failure returns null, with the reason in error_ and in the log.
std::unique_ptr<CUIControl> CDialogBuilder::Create(const char* file,
                                                   IDialogBuilderCallback* callback,
                                                   CUIWindow* window) {
  std::string xml;
  if (!file || !CResourceMgr::ReadResourceTextFile(file, xml)) {
    error_ = std::string("cannot read ") + (file ? file : "(null)");
    VEXA_ERROR("layout %s: %s ", file ? file : "(null)", error_.c_str());
    return nullptr;
  }
  std::unique_ptr<CUIControl> root = CreateFromText(xml, callback, window);
  if (!root) VEXA_ERROR("layout %s: %s ", file, error_.c_str());
  return root;
}

// callback and window may be null: then only built-in and plug-in tags resolve, and the attributes
// of a Window element are dropped.
std::unique_ptr<CUIControl> CDialogBuilder::CreateFromText(std::string_view xml,
                                                           IDialogBuilderCallback* callback,
                                                           CUIWindow* window) {
  error_.clear();
  pugi::xml_document doc;
  if (!Parse(xml, doc, &error_)) return nullptr;
  Build build(callback, window, &error_);
  return build.Root(doc.document_element());
}

namespace {

// A missing size becomes 12. A font without an id is dropped, since nothing could look it up.
void ParseFont(const pugi::xml_node& node, StyleManager* styles) {
  CUIFont font;
  font.id = node.attribute("id").value();
  font.face = node.attribute("name").value();
  font.size = node.attribute("size").as_int(12);
  font.bold = ParseBoolString(node.attribute("bold").value());
  font.italic = ParseBoolString(node.attribute("italic").value());
  font.underline = ParseBoolString(node.attribute("underline").value());
  if (!font.id.empty()) styles->AddFont(font, ParseBoolString(node.attribute("default").value()));
}

void ParseStyleNode(const pugi::xml_node& node, StyleManager* styles) {
  std::string name = node.attribute("name").value();
  if (name.empty()) return;
  StyleAttributes attrs;
  // Pairs keep their document order, which is also the order SetStyle applies them in.
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (std::strcmp(a.name(), "name") != 0) attrs.emplace_back(a.name(), a.value());
  }
  styles->AddStyle(name, std::move(attrs));
}

}  // namespace

bool CDialogBuilder::ParseStyleText(std::string_view xml, StyleManager* styles,
                                    std::string* error) {
  // Text that does not parse leaves the manager untouched. Otherwise entries are added to those
  // already there, so a later file can override an earlier one; unknown tags are passed over.
  if (!styles) return false;
  pugi::xml_document doc;
  if (!Parse(xml, doc, error)) return false;
  for (const pugi::xml_node& node : doc.document_element().children()) {
    const std::string tag = node.name();
    if (tag == "Font") {
      ParseFont(node, styles);
    } else if (tag == "Style") {
      ParseStyleNode(node, styles);
    } else if (tag == "Image") {
      styles->AddImage(node.attribute("name").value(), node.attribute("file").value());
    } else if (tag == "FontFace") {
      styles->AddConfigFontFaceName(node.attribute("from").value(), node.attribute("to").value());
    }
  }
  return true;
}

bool CDialogBuilder::ParseStyle(const char* file, StyleManager* styles) {
  std::string xml, error;
  if (!file || !CResourceMgr::ReadResourceTextFile(file, xml)) {
    VEXA_ERROR("styles %s: cannot read ", file ? file : "(null)");
    return false;
  }
  if (!ParseStyleText(xml, styles, &error)) {
    VEXA_ERROR("styles %s: %s ", file, error.c_str());
    return false;
  }
  return true;
}

// ---- StyleManager

void StyleManager::AddStyle(const std::string& name, StyleAttributes attributes) {
  // A style of the same name is replaced as a whole, not merged.
  styles_[name] = std::move(attributes);
}

// The pointer leads into the table, so it must not be used after Clear. The same holds for GetFont
// and GetImage.
const StyleAttributes* StyleManager::GetStyle(const std::string& name) const {
  auto it = styles_.find(name);
  return it == styles_.end() ? nullptr : &it->second;
}

void StyleManager::AddFont(const CUIFont& font, bool is_default) {
  fonts_[font.id] = font;
  // The first font stands in as default until one is marked. Adding a, then b marked, then c makes
  // the default a, then b, and leaves it at b.
  if (is_default || default_font_.empty()) default_font_ = font.id;
}

const CUIFont* StyleManager::GetFont(const std::string& id) const {
  // An empty id means the default font, but an unknown id gives null rather than falling back to
  // it.
  auto it = fonts_.find(id.empty() ? default_font_ : id);
  return it == fonts_.end() ? nullptr : &it->second;
}

const CUIFont* StyleManager::GetDefaultFont() const { return GetFont(default_font_); }

void StyleManager::AddImage(const std::string& name, const std::string& file) {
  if (!name.empty()) images_[name] = file;
}

const std::string* StyleManager::GetImage(const std::string& name) const {
  auto it = images_.find(name);
  return it == images_.end() ? nullptr : &it->second;
}

void StyleManager::AddConfigFontFaceName(const char* from, const char* to) {
  if (!from || !*from || !to) return;
  face_map_[from] = to;
}

void StyleManager::Clear() {
  styles_.clear();
  fonts_.clear();
  default_font_.clear();
  images_.clear();
  face_map_.clear();
}
