// The symbol picker and its tip window.
#include "window_symbol.h"

#include <algorithm>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_resource.h"
#include "window_ime.h"
#include "window_scene.h"
#include "window_status.h"

namespace {

constexpr const char* kSymbolFile = "symbol/symbol.json";

// Both the picker and its tip return this as their skin folder, so their layouts load from one
// place.
std::string SymbolFolder() { return CResourceMgr::GetResourePath() + "/symbol/"; }

// Null in gives null out, and callers test the result, so children of a row that are not options
// are passed over.
CUIOption* AsOption(CUIControl* c) {
  return c ? static_cast<CUIOption*>(c->GetInterface("Option")) : nullptr;
}

// Scales a window so that it shows at the window set's DPI-aware size.
void AdaptToDpi(WindowHandlerBase& window, CWindowIme* ime, const tagSIZE& size) {
  // Both sides of `size` are divisors below, so an empty size must leave here.
  if (!ime || size.cx <= 0 || size.cy <= 0) return;
  const tagSIZE wanted = ime->GetDpiAwarenessSize(size);
  if (wanted == size) return;
  // The factors are wanted size over plain size: 400 x 300 with a wanted 600 x 450 gives 1.5 both
  // ways. ReSize() then gets the plain size, because the scale already carries the enlargement.
  window.OnScaleChange(static_cast<double>(wanted.cx) / size.cx,
                       static_cast<double>(wanted.cy) / size.cy, true);
  window.ReSize(size);
}

}  // namespace

// ---- CWindowSymbolTip

DUI_BEGIN_MESSAGE_MAP(CWindowSymbolTip, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_MOUSEENTER, OnMouseMoveNotify)
DUI_END_MESSAGE_MAP()

CWindowSymbolTip::CWindowSymbolTip(CWindowIme* ime)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, ime), m_pIme(ime) {}

std::string CWindowSymbolTip::GetSkinFolder() { return SymbolFolder(); }

// Until both labels are found, ShowTip() returns without showing anything.
void CWindowSymbolTip::InitWindow() {
  m_pTip = FindCtl<CUILabel>("tip", "Label");
  m_pTipName = FindCtl<CUILabel>("tip_name", "Label");
}

void CWindowSymbolTip::AdapteToScrean(const tagSIZE& size) {
  if (!IsWindowCreated() || !GetRoot()) return;
  WindowHandlerBase::AdapteToScrean(size);
  AdaptToDpi(*this, m_pIme, size);
}

// The label's text doubles as the memory of the symbol shown last, so repeated enter events for
// one symbol do not set the labels again. An empty symbol, such as a cleared slot of the recent
// row, gets no tip.
void CWindowSymbolTip::ShowTip(const std::string& symbol, const std::string& name, int x, int y) {
  if (!m_pTip || !m_pTipName || symbol.empty()) return;
  if (m_pTip->GetText() != symbol) {
    m_pTip->SetText(symbol.c_str());
    m_pTipName->SetText(name.c_str());
    Show(true);
    ResizeAndMoveWnd(x, y);
  } else if (!IsShow()) {
    Show(true);
  }
}

void CWindowSymbolTip::ResizeAndMoveWnd(int x, int y) {
  if (m_pTip) MoveWindow(x, y);
}

void CWindowSymbolTip::OnMouseMoveNotify(tagTNotifyUI& msg) {
  // The pointer reached the tip itself: it would cover the symbol.
  if (msg.pSender) HideTip();
}

// ---- CWindowSymbol

DUI_BEGIN_MESSAGE_MAP(CWindowSymbol, CNotifyPump)
DUI_ON_MSGTYPE(DUI_MSGTYPE_CLICK, OnClick)
DUI_ON_MSGTYPE(DUI_MSGTYPE_MOUSEENTER, OnMouseMoveNotify)
DUI_ON_MSGTYPE(DUI_MSGTYPE_MOUSELEAVE, OnMouseLeave)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_TEXTCHANGED, "et_search", OnSearchText)
DUI_ON_MSGTYPE_CTRNAME(DUI_MSGTYPE_RETURN, "et_search", OnSearchText)
DUI_END_MESSAGE_MAP()

CWindowSymbol::CWindowSymbol(CWindowIme* ime)
    : WindowHandlerBase(ime ? ime->GetImeNotify() : nullptr, ime), m_pIme(ime) {
  SetWindowRoundedCorner(12);
}

CWindowSymbol::~CWindowSymbol() {
  m_symbols.clear();
  m_history.clear();
  m_pTip.reset();
}

std::string CWindowSymbol::GetSkinFolder() { return SymbolFolder(); }

// The lookups come first because RefreshSearchUI() skips pages it has no pointer for.
void CWindowSymbol::InitWindow() {
  m_pSearchResult = FindCtl<CUILabel>("lb_search_result", "Label");
  m_pSearchEdit = FindCtl<CUIEdit>("et_search", "Edit");
  m_pSearchBtn = FindCtl<CUIButton>("btn_search", "Button");
  m_pHistoryRow = FindCtl<CUIHorizontalLayout>("hl_parent", "HorizontalLayout");
  m_pSymbolPage = FindCtl<CUIVerticalLayout>("page_symbol", "VerticalLayout");
  m_pSearchPage = FindCtl<CUIVerticalLayout>("page_search", "VerticalLayout");
  m_pSearchResultPage = FindCtl<CUIVerticalLayout>("page_search_result", "VerticalLayout");
  m_pSearchEmptyPage = FindCtl<CUIVerticalLayout>("page_search_empty", "VerticalLayout");
  m_pTip = std::make_unique<CWindowSymbolTip>(m_pIme);
  m_pTip->Create();
  RefreshSearchUI(m_searchType);
  InitData();
}

// After a failed read m_symbols stays as it was, empty on the first call, and SearchElements()
// then returns without changing the page.
void CWindowSymbol::InitData() {
  std::string text;
  if (!ReadResourceTextFile(kSymbolFile, text)) {
    VEXA_ERROR("symbol picker: %s not found in the skin ", kSymbolFile);
    return;
  }
  if (!ParseSymbolData(text, m_symbols)) {
    VEXA_ERROR("symbol picker: %s is not a JSON array ", kSymbolFile);
  }
}

// Each call that leaves the window shown fits it to its screen and places it anew, so an earlier
// position is not kept.
void CWindowSymbol::Show(bool show) {
  WindowHandlerBase::Show(show);
  if (!IsShow()) return;
  const CUIRect screen = GetScreenRect();
  tagSIZE size = GetDeviceSize();
  // Scaled down, as a whole, to fit `w` x `h` (every button in reach).
  auto fit = [&](long w, long h) {
    // This only ever shrinks: a size that already fits, or an empty size or area, is left alone.
    if (size.cx <= 0 || size.cy <= 0 || w <= 0 || h <= 0 || (size.cx <= w && size.cy <= h)) return;
    // The smaller ratio serves both sides, which keeps the proportions: 1200 x 800 into 1000 x 400
    // gives min(0.83, 0.5) = 0.5, so 600 x 400.
    const double f = std::min(static_cast<double>(w) / size.cx, static_cast<double>(h) / size.cy);
    ScaleTo(tagSIZE{static_cast<long>(size.cx * f), static_cast<long>(size.cy * f)});
    ReSize(CUIWindow::GetSize());
    // place() captures `size` by reference and centres by it, so the scaled size has to be read
    // back here.
    size = GetDeviceSize();
  };
  // Centred on its screen where that is free, else where it covers none of
  // our other shown windows.
  auto place = [&] {
    vexa::window_layout::Window picker;
    picker.role = vexa::window_layout::Role::kSymbol;
    picker.box = {screen.left + (screen.GetWidth() - size.cx) / 2,
                  screen.top + (screen.GetHeight() - size.cy) / 2, size.cx, size.cy};
    vexa::window_layout::Scene scene;
    if (m_pIme) {
      scene = ShownScene(*m_pIme, *this, this);
    } else {
      scene.monitors.push_back({screen.left, screen.top, screen.GetWidth(), screen.GetHeight()});
    }
    // The picker goes in last, and back() below takes the last placement as its own; a window
    // pushed after it would break that pairing.
    scene.windows.push_back(picker);
    return vexa::window_layout::Place(scene).back();
  };
  fit(screen.GetWidth(), screen.GetHeight());
  vexa::window_layout::Placed placed = place();
  // On the status bar (whose button closes it): as large as the room above
  // or below the bar.
  const vexa::window_layout::Box bar = ShownBox(m_pIme ? m_pIme->GetStatusWnd() : nullptr);
  if (!placed.free && vexa::window_layout::Overlap(placed.box, bar)) {
    // The taller strip sets the height: on a screen from 0 to 1080 with the bar from 900 to 940,
    // that is max(900, 140) = 900. The size may have changed, so the place is worked out again.
    fit(screen.GetWidth(), std::max(bar.y - screen.top, screen.bottom - bar.Bottom()));
    placed = place();
  }
  MoveWindow(static_cast<int>(placed.box.x), static_cast<int>(placed.box.y));
}

void CWindowSymbol::AdapteToScrean(const tagSIZE& size) {
  if (!IsWindowCreated() || !GetRoot()) return;
  WindowHandlerBase::AdapteToScrean(size);
  AdaptToDpi(*this, m_pIme, size);
}

void CWindowSymbol::RefreshSearchUI(SearchType type) {
  m_searchType = type;
  if (m_pSymbolPage) m_pSymbolPage->SetVisible(type == ST_SYMBOLS);
  // The search page shows for both ST_EMPTY and ST_RESULT; the two lines below then choose between
  // the empty and the result page.
  if (m_pSearchPage) m_pSearchPage->SetVisible(type != ST_SYMBOLS);
  if (m_pSearchEmptyPage) m_pSearchEmptyPage->SetVisible(type == ST_EMPTY);
  if (m_pSearchResultPage) m_pSearchResultPage->SetVisible(type == ST_RESULT);
}

// Rebuilds the result rows from nothing at each call. Without symbol data it returns at once and
// the current page stays.
void CWindowSymbol::SearchElements(const std::string& keyword) {
  if (m_symbols.empty()) return;
  if (m_pSearchResultPage) m_pSearchResultPage->RemoveAll();
  int count = 0;
  CUIHorizontalLayout* row = nullptr;
  for (const SymbolEntry& entry : m_symbols) {
    if (!SymbolMatches(entry, keyword)) continue;
    if (m_pSearchResultPage) {
      // A new row starts at matches 0, 16, 32 and so on, so 40 matches make rows of 16, 16 and 8.
      // The first match opens a row, hence `row` is set before it is used.
      if (count % kResultsPerRow == 0) {
        row = new CUIHorizontalLayout();
        row->SetAdaptToChildSize(true);
        m_pSearchResultPage->Add(row);
      }
      auto* option = new CUIOption();
      row->Add(option);
      // OnClick() and OnMouseMoveNotify() recognise a symbol by this name, then take the symbol
      // from the text and its name from the tooltip.
      option->SetName("op_symbol");
      option->SetStyle("lable_symbol");
      option->SetText(entry.symbol.c_str());
      option->SetToolTip(entry.name.c_str());
    }
    ++count;
  }
  if (m_pSearchResult) {
    m_pSearchResult->SetText(("共找到" + std::to_string(count) + "个结果").c_str());
  }
  RefreshSearchUI(count > 0 ? ST_RESULT : ST_EMPTY);
}

// Slots past the last element are not blanked. That is enough because the history shrinks only
// through clear(), and the empty case blanks the slots.
void CWindowSymbol::RefreshHistoryUI() {
  if (!m_pHistoryRow) return;
  const auto elements = m_history.getElements();
  if (elements.empty()) {
    // The row's last child is not a slot (the layout ends it with its own
    // control).
    for (int i = 0; i + 1 < m_pHistoryRow->GetCount(); ++i) {
      if (CUIOption* slot = AsOption(m_pHistoryRow->GetItemAt(i))) {
        slot->SetText("");
        slot->SetToolTip("");
      }
    }
    return;
  }
  int i = 0;
  for (const auto& [symbol, name] : elements) {
    CUIOption* slot = AsOption(m_pHistoryRow->GetItemAt(i++));
    if (!slot) continue;
    slot->SetText(symbol.c_str());
    slot->SetToolTip(name.c_str());
  }
}

void CWindowSymbol::PickSymbol(CUIControl* option) {
  const std::string text = option->GetText();
  if (text.empty()) return;
  if (m_pImeCallback) m_pImeCallback->Commit(text.c_str());
  // The tooltip is kept with the symbol so that a slot in the recent row can give the tip its name
  // again.
  m_history.insert({text, option->GetToolTip()});
  RefreshHistoryUI();
}

void CWindowSymbol::OnClick(tagTNotifyUI& msg) {
  if (!msg.pSender) return;
  const std::string& name = msg.pSender->GetName();
  if (name == "close") {
    Show(false);
  } else if (name == "min") {
    Minimize();
  } else if (name == "btn_clear_history") {
    m_history.clear();
    // clear() empties just the list; without this refresh the old symbols would stay in the slots
    // and could still be picked.
    RefreshHistoryUI();
  } else if (name == "btn_back") {
    RefreshSearchUI(ST_SYMBOLS);
  } else if (name == "btn_search") {
    if (m_pSearchEdit) SearchElements(m_pSearchEdit->GetEditText());
  } else if (name == "op_symbol") {
    PickSymbol(msg.pSender);
  }
}

void CWindowSymbol::OnSearchText(tagTNotifyUI&) {
  // Typing searches as the search button does, with the box's text.
  if (m_pSearchEdit) SearchElements(m_pSearchEdit->GetEditText());
}

void CWindowSymbol::OnMouseMoveNotify(tagTNotifyUI& msg) {
  if (!msg.pSender || !m_pTip || msg.pSender->GetName() != "op_symbol") return;
  const CUIRect rc = msg.pSender->GetPos();
  // The tip hangs from the middle of the symbol's lower edge: a control from 100 to 140 with its
  // bottom at 60 gives (120, 60), turned into desktop coordinates because the tip is a separate
  // window.
  const tagPOINT at = ClientToDesktop(tagPOINT{(rc.left + rc.right) / 2, rc.bottom});
  m_pTip->ShowTip(msg.pSender->GetText(), msg.pSender->GetToolTip(), static_cast<int>(at.x),
                  static_cast<int>(at.y));
}

void CWindowSymbol::OnMouseLeave(tagTNotifyUI& msg) {
  if (msg.pSender && m_pTip) m_pTip->HideTip();
}
