// Layout of the containers: plain, vertical, horizontal and tile. Each pass
// places the children over the inset area shifted by the scroll position,
// then records the content size for scrolling (FinishLayout).
#include <algorithm>
#include <vector>

#include "vexa/ui/ui_controls.h"

namespace {

// Hidden and floating children take no room in the flow; PlaceFloats places the visible floating
// ones.
bool Flows(CUIControl* c) { return c->IsVisibleSelf() && !c->IsFloat(); }

long Clamp0(long v) { return v > 0 ? v : 0; }

// Main-axis sizes of a linear layout: fixed, else estimated, else a share of
// what is left (-1 marks a share until it is known).
struct Linear {
  // items, main and est run in parallel: the same index means the same child, and skipped children
  // are in none of them.
  std::vector<CUIControl*> items;
  std::vector<long> main;
  std::vector<tagSIZE> est;
  long used = 0;  // fixed, estimated, paddings and child paddings
  int shares = 0;
};

// In a height of 300 with a gap of 10, children of fixed height 50, estimated height 30 and no
// height give used = 50 + 30 + 2 * 10 = 100 and one share, which the caller makes 200 high.
Linear Measure(CUIControl* box, int child_padding, const tagSIZE& avail, bool vertical) {
  Linear l;
  for (int i = 0; i < box->GetCount(); ++i) {
    CUIControl* c = box->GetItemAt(i);
    if (!Flows(c)) continue;
    const CUIRect& pad = c->GetPadding();
    const tagSIZE inner{Clamp0(avail.cx - pad.left - pad.right),
                        Clamp0(avail.cy - pad.top - pad.bottom)};
    const tagSIZE est = c->EstimateSize(inner);
    const long fixed = vertical ? c->GetFixedHeight() : c->GetFixedWidth();
    // A fixed size beats the estimate. When both are 0, the child becomes a share.
    long m = fixed > 0 ? fixed : (vertical ? est.cy : est.cx);
    if (m <= 0) {
      m = -1;
      ++l.shares;
    } else {
      l.used += m;
    }
    // Paddings of a share count as well, so that what is left over is purely for the shares
    // themselves.
    l.used += vertical ? pad.top + pad.bottom : pad.left + pad.right;
    // The gap goes between children only, hence none before the first.
    if (!l.items.empty()) l.used += child_padding;
    l.items.push_back(c);
    l.main.push_back(m);
    l.est.push_back(est);
  }
  return l;
}

}  // namespace

// ---- CUIContainer

CUIRect CUIContainer::GetClientRect() const {
  CUIRect r = pos_;
  r.Deflate(inset_);
  // Insets larger than the box would turn the rectangle inside out; it collapses to zero size at
  // its left or top edge instead.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// A plain container lays its children over one another, each over the whole area less its padding,
// so the content is as large as the largest child and not the sum.
void CUIContainer::SetPos(const CUIRect& rc, bool need_invalidate) {
  CUIControl::SetPos(rc, need_invalidate);
  const CUIRect area = GetClientRect();
  tagSIZE content{0, 0};
  for (int i = 0; i < GetCount(); ++i) {
    CUIControl* c = GetItemAt(i);
    if (!Flows(c)) continue;
    const CUIRect& pad = c->GetPadding();
    CUIRect r(area.left + pad.left, area.top + pad.top, area.right - pad.right,
              area.bottom - pad.bottom);
    if (c->GetFixedWidth() > 0) r.right = r.left + c->GetFixedWidth();
    if (c->GetFixedHeight() > 0) r.bottom = r.top + c->GetFixedHeight();
    // Scrolling by 40 puts the child 40 higher. Its size stays the same, so the content size below
    // does not depend on the scroll position.
    r.Offset(-scroll_pos_.cx, -scroll_pos_.cy);
    c->SetPos(r, false);
    content.cx = std::max(content.cx, r.GetWidth() + pad.left + pad.right);
    content.cy = std::max(content.cy, r.GetHeight() + pad.top + pad.bottom);
  }
  PlaceFloats(area);
  FinishLayout(content);
}

// The area comes in without the scroll offset, so floating controls stay in place while the others
// scroll. They do not count towards the content size either.
void CUIContainer::PlaceFloats(const CUIRect& area) {
  for (int i = 0; i < GetCount(); ++i) {
    CUIControl* c = GetItemAt(i);
    if (!c->IsVisibleSelf() || !c->IsFloat()) continue;
    // A floating control keeps its size ("pos" or fixed sizes) and sits at
    // its fixed position relative to the inset area.
    const CUIRect& own = c->GetPos();
    // Both sizes are worked out before SetPos below, as own may refer to the very rectangle it
    // changes.
    const long w = c->GetFixedWidth() > 0 ? c->GetFixedWidth() : own.GetWidth();
    const long h = c->GetFixedHeight() > 0 ? c->GetFixedHeight() : own.GetHeight();
    const tagPOINT xy = c->GetFixedXY();
    const long x = area.left + xy.x;
    const long y = area.top + xy.y;
    c->SetPos(CUIRect(x, y, x + w, y + h), false);
  }
}

tagSIZE CUIContainer::EstimateContent(const tagSIZE& available) {
  tagSIZE size{0, 0};
  for (int i = 0; i < GetCount(); ++i) {
    CUIControl* c = GetItemAt(i);
    if (!Flows(c)) continue;
    const CUIRect& pad = c->GetPadding();
    const tagSIZE est = c->EstimateSize(available);
    size.cx = std::max(size.cx, est.cx + pad.left + pad.right);
    size.cy = std::max(size.cy, est.cy + pad.top + pad.bottom);
  }
  return size;
}

// Without adapt_to_child_ the fixed sizes go back as they are, and a 0 among them makes a linear
// parent give a share. With it, a box of fixed width 200 and insets of 10 offers its children 180;
// content 50 high with insets of 5 above and below makes it 60 high.
tagSIZE CUIContainer::EstimateSize(const tagSIZE& available) {
  tagSIZE size = fixed_;
  if (!adapt_to_child_ || (size.cx > 0 && size.cy > 0)) return size;
  const tagSIZE inner{Clamp0((size.cx > 0 ? size.cx : available.cx) - inset_.left - inset_.right),
                      Clamp0((size.cy > 0 ? size.cy : available.cy) - inset_.top - inset_.bottom)};
  const tagSIZE content = EstimateContent(inner);
  if (size.cx <= 0) size.cx = content.cx + inset_.left + inset_.right;
  if (size.cy <= 0) size.cy = content.cy + inset_.top + inset_.bottom;
  return size;
}

// ---- CUIVerticalLayout, CUIHorizontalLayout

void CUIVerticalLayout::SetPos(const CUIRect& rc, bool need_invalidate) {
  CUIControl::SetPos(rc, need_invalidate);
  const CUIRect area = GetClientRect();
  Linear l = Measure(this, child_padding_, {area.GetWidth(), area.GetHeight()}, true);
  // The division drops the remainder: 100 left for three shares gives 33 each, with 1 unused at
  // the end. When the other children already need more than the area, shares get 0.
  const long share = l.shares ? Clamp0(area.GetHeight() - l.used) / l.shares : 0;
  long y = area.top - scroll_pos_.cy;
  long total = 0;
  long widest = 0;
  for (size_t i = 0; i < l.items.size(); ++i) {
    CUIControl* c = l.items[i];
    const CUIRect& pad = c->GetPadding();
    const long h = l.main[i] < 0 ? share : l.main[i];
    long w = c->GetFixedWidth() > 0 ? c->GetFixedWidth() : area.GetWidth() - pad.left - pad.right;
    // Has to match the gaps Measure counted, or the shares would no longer fill the area exactly.
    if (i > 0) {
      y += child_padding_;
      total += child_padding_;
    }
    y += pad.top;
    // The scroll offset goes into x and y only; total and widest are free of it.
    const long x = area.left + pad.left - scroll_pos_.cx;
    c->SetPos(CUIRect(x, y, x + Clamp0(w), y + h), false);
    y += h + pad.bottom;
    total += pad.top + h + pad.bottom;
    widest = std::max(widest, Clamp0(w) + pad.left + pad.right);
  }
  PlaceFloats(area);
  FinishLayout(tagSIZE{widest, total});
}

// Shares add only their paddings and gaps here, as their height is not known before SetPos has an
// area to divide.
tagSIZE CUIVerticalLayout::EstimateContent(const tagSIZE& available) {
  const Linear l = Measure(this, child_padding_, available, true);
  tagSIZE size{0, l.used};
  for (size_t i = 0; i < l.items.size(); ++i) {
    const CUIRect& pad = l.items[i]->GetPadding();
    const long w = l.items[i]->GetFixedWidth() > 0 ? l.items[i]->GetFixedWidth() : l.est[i].cx;
    size.cx = std::max(size.cx, w + pad.left + pad.right);
  }
  return size;
}

// The vertical pass with the axes exchanged: in a width of 300 a fixed child of 100 and two shares
// without paddings get 100 each. A change to one pass usually belongs in the other too.
void CUIHorizontalLayout::SetPos(const CUIRect& rc, bool need_invalidate) {
  CUIControl::SetPos(rc, need_invalidate);
  const CUIRect area = GetClientRect();
  Linear l = Measure(this, child_padding_, {area.GetWidth(), area.GetHeight()}, false);
  const long share = l.shares ? Clamp0(area.GetWidth() - l.used) / l.shares : 0;
  long x = area.left - scroll_pos_.cx;
  long total = 0;
  long tallest = 0;
  for (size_t i = 0; i < l.items.size(); ++i) {
    CUIControl* c = l.items[i];
    const CUIRect& pad = c->GetPadding();
    const long w = l.main[i] < 0 ? share : l.main[i];
    // Across the flow a child without a fixed height fills the area, whatever it estimated.
    long h =
        c->GetFixedHeight() > 0 ? c->GetFixedHeight() : area.GetHeight() - pad.top - pad.bottom;
    if (i > 0) {
      x += child_padding_;
      total += child_padding_;
    }
    x += pad.left;
    const long y = area.top + pad.top - scroll_pos_.cy;
    c->SetPos(CUIRect(x, y, x + w, y + Clamp0(h)), false);
    x += w + pad.right;
    total += pad.left + w + pad.right;
    tallest = std::max(tallest, Clamp0(h) + pad.top + pad.bottom);
  }
  PlaceFloats(area);
  FinishLayout(tagSIZE{total, tallest});
}

// The width is what Measure added up, with shares counted as 0 wide; the height is that of the
// tallest child with its padding.
tagSIZE CUIHorizontalLayout::EstimateContent(const tagSIZE& available) {
  const Linear l = Measure(this, child_padding_, available, false);
  tagSIZE size{l.used, 0};
  for (size_t i = 0; i < l.items.size(); ++i) {
    const CUIRect& pad = l.items[i]->GetPadding();
    const long h = l.items[i]->GetFixedHeight() > 0 ? l.items[i]->GetFixedHeight() : l.est[i].cy;
    size.cy = std::max(size.cy, h + pad.top + pad.bottom);
  }
  return size;
}

// ---- CUITileLayout

void CUITileLayout::SetPos(const CUIRect& rc, bool need_invalidate) {
  CUIControl::SetPos(rc, need_invalidate);
  const CUIRect area = GetClientRect();
  std::vector<CUIControl*> items;
  for (int i = 0; i < GetCount(); ++i) {
    if (Flows(GetItemAt(i))) items.push_back(GetItemAt(i));
  }
  // Used as a divisor below, so columns_ has to be at least 1.
  const int cols = columns_;
  // Long arithmetic: columns, rows and paddings come from skins as they are.
  const long pad = child_padding_;
  // An area 320 wide with 3 columns and a gap of 10 gives (320 - 20) / 3 = 100 per cell.
  const long cell_w = Clamp0(area.GetWidth() - pad * (cols - 1)) / cols;
  const long fixed_h = rows_ > 0 ? Clamp0(area.GetHeight() - pad * (rows_ - 1)) / rows_ : 0;
  long y = area.top - scroll_pos_.cy;
  long total = 0;
  for (size_t row = 0; row * cols < items.size(); ++row) {
    const size_t first = row * cols;
    const size_t last = std::min(items.size(), first + cols);
    // Without a height from rows_, each row finds its own: the first non-zero fixed height in item
    // order, then the first non-zero estimate for the cell's width, and failing both a square
    // cell.
    long h = fixed_h;
    for (size_t i = first; h == 0 && i < last; ++i) {
      h = std::max<long>(h, items[i]->GetFixedHeight());
    }
    for (size_t i = first; h == 0 && i < last; ++i) {
      h = std::max(h, items[i]->EstimateSize({cell_w, 0}).cy);
    }
    if (h == 0) h = cell_w;
    if (row > 0) {
      y += child_padding_;
      total += child_padding_;
    }
    for (size_t i = first; i < last; ++i) {
      // This pad hides the gap of the same name above, which is why the gap is read from
      // child_padding_ here. A child's padding shrinks it inside its cell and does not move the
      // other cells.
      const CUIRect& pad = items[i]->GetPadding();
      const long x = area.left + static_cast<long>(i - first) * (cell_w + child_padding_);
      items[i]->SetPos(
          CUIRect(x + pad.left, y + pad.top, x + cell_w - pad.right, y + h - pad.bottom), false);
    }
    y += h;
    total += h;
  }
  PlaceFloats(area);
  // The cells divide up the width of the area, so that width is reported; only the height grows
  // with the number of rows.
  FinishLayout(tagSIZE{area.GetWidth(), total});
}

tagSIZE CUITileLayout::EstimateContent(const tagSIZE& available) {
  int count = 0;
  long tallest = 0;
  long widest = 0;
  for (int i = 0; i < GetCount(); ++i) {
    CUIControl* c = GetItemAt(i);
    if (!Flows(c)) continue;
    ++count;
    const tagSIZE est = c->EstimateSize(available);
    tallest = std::max(tallest, est.cy);
    widest = std::max(widest, est.cx);
  }
  // Rounds up: 7 children in 3 columns give (7 + 2) / 3 = 3 rows. With no children both counts are
  // 0, and Clamp0 keeps the gaps from going negative.
  const long rows = (count + columns_ - 1) / columns_;
  const long cols = std::min(count, columns_);
  return tagSIZE{cols * widest + Clamp0(cols - 1) * child_padding_,
                 rows * tallest + Clamp0(rows - 1) * child_padding_};
}
