#include "gui/diskmap/DiskMap.h"

#include <algorithm>
#include <cmath>

#include "gui/PartitionActions.h"
#include "gui/PartitionHelpers.h"
#include "platform/masking/AllegroApi.h"

namespace {
std::uint64_t Sectors(const CGuiPartition& p) {
  return p.info.sectorCount64 ? p.info.sectorCount64.Get() : p.info.sectorCount.Get();
}

int MinimumWidth(const CGuiPartition& p) {
  if (p.level == kLevelExtended) {
    // The inner row's margins and every logical block at its minimum.
    int m = 4 + 0 + 6;
    for (const auto& c : p.children) m += (Sectors(*c) ? CDiskMapView::kMinWidth : 0) + CDiskMapView::kGap;
    return m;
  }
  return Sectors(p) ? CDiskMapView::kMinWidth : 0;
}
}  // namespace

std::vector<double> DistributeWidths(const std::vector<std::uint64_t>& sizes, int available, std::uint64_t total,
                                     bool compact) {
  std::vector<double> widths(sizes.size(), 0.0);
  if (sizes.empty()) return widths;
  const long double t = total ? static_cast<long double>(total) : 1.0L;
  long long sum = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    widths[i] = static_cast<double>(static_cast<long double>(sizes[i]) * available / t);
    sum += static_cast<long long>(widths[i]);
  }
  const long long rest = available - sum;
  double& last = widths.back();
  if (!compact) {
    if (rest > 0 || last + static_cast<double>(rest) > 0) last += static_cast<double>(rest);
  } else if (rest > 0) {
    last += static_cast<double>(rest - rest / 2);
    if (widths.size() > 1) widths[widths.size() - 2] += static_cast<double>(rest / 2);
  }
  return widths;
}

std::vector<double> RowWidths(const std::vector<std::uint64_t>& sizes, const std::vector<int>& minimums, int available,
                              std::uint64_t total, int gap, bool compact) {
  std::vector<double> widths = DistributeWidths(sizes, available, total, compact);
  if (compact) return widths;
  // A block held at its minimum stays there, so the passes end after at
  // most one per block.
  for (std::size_t pass = 0; pass <= sizes.size(); ++pass) {
    double rest = available;
    int raised = 0;
    std::vector<std::size_t> side;
    std::uint64_t sideTotal = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const double m = minimums[i] + gap;
      if (widths[i] > m) {
        side.push_back(i);
        sideTotal += sizes[i];
      } else {
        if (widths[i] < m) {
          widths[i] = m;
          ++raised;
        }
        rest -= m;
      }
    }
    if (raised == 0) break;
    std::vector<std::uint64_t> sideSizes;
    for (std::size_t i : side) sideSizes.push_back(sizes[i]);
    const std::vector<double> shared =
        DistributeWidths(sideSizes, static_cast<int>(std::floor(rest)), sideTotal, false);
    for (std::size_t k = 0; k < side.size(); ++k) widths[side[k]] = shared[k];
  }
  return widths;
}

void DrawMapFrame(MAS::Bitmap& canvas, int w, int h, bool selected, MAS::Color fill, bool flat) {
  const MAS::Color dark(30, 28, 30), white(255, 255, 255), grey(132, 130, 132), light(214, 211, 206);
  if (selected) {
    canvas.Draw3DFrame(0, 0, w - 1, h - 1, fill, flat ? grey : dark, flat ? light : white);
    if (!flat && w >= 7) canvas.Draw3DFrame(1, 1, w - 2, h - 2, fill, grey, light);
  } else {
    canvas.Draw3DFrame(0, 0, w - 1, h - 1, fill, white, dark);
    if (!flat && w >= 16) canvas.Draw3DFrame(1, 1, w - 2, h - 2, fill, light, grey);
  }
}

void CDiskMapView::SetComputer(CGuiComputer* computer, std::int32_t filter, bool exclude) {
  m_computer = computer;
  m_filter = filter;
  m_exclude = exclude;
  m_eventObject = nullptr;
  // The blocks point into the model: they follow it at once, not at the
  // next drawing.
  Layout();
  // The first visible row stays, within the new rows.
  const int rows = RowCount();
  m_selectedRow = 0;
  const int first = std::max(0, std::min(m_firstRow, rows - VisibleRows()));
  if (first != m_firstRow) {
    m_firstRow = first;
    Layout();
  }
  Redraw();
}

bool CDiskMapView::Shown(const CGuiDisk& d) const {
  const bool dynamic = IsDynamicDisk(&d), gpt = IsGptDisk(&d);
  if ((m_mapFlags & kMapBasicDisks) && (dynamic || gpt)) return false;
  if ((m_mapFlags & kMapDynamicDisks) && !dynamic) return false;
  if ((m_mapFlags & kMapGptDisks) && !gpt) return false;
  if (m_filter < 0) return true;
  return (d.index == m_filter) != m_exclude;
}

void CDiskMapView::LayoutRow(const CGuiList<CGuiPartition>& entries, std::uint64_t total, int x, int y, int w, int h,
                             int left, int right, int top, int bottom, int gap) {
  if (entries.empty()) return;
  const int available = w - 4 - left - right;
  const int by = y + top + 2, bh = h - 4 - top - bottom;
  std::vector<std::uint64_t> sizes;
  std::vector<int> minimums;
  for (const auto& p : entries) {
    sizes.push_back(Sectors(*p));
    minimums.push_back(MinimumWidth(*p));
  }
  const bool compact = (m_mapFlags & kMapOneRow) != 0;
  const std::vector<double> widths = RowWidths(sizes, minimums, available, total, gap, compact);
  int cx = x + left + 2;
  std::size_t i = 0;
  for (const auto& p : entries) {
    const int drawn = std::max(0, static_cast<int>(widths[i] - gap));
    m_blocks.push_back({p.get(), cx, by, drawn, bh});
    p->mapElement = &m_blocks;  // shown by this map
    if (p->level == kLevelExtended && drawn >= minimums[i])
      LayoutRow(p->children, Sectors(*p), cx, by, drawn, bh, 4, 0, 2, 2, kGap);
    cx += static_cast<int>(widths[i]);
    ++i;
  }
}

void CDiskMapView::Layout() {
  m_blocks.clear();
  m_rows.clear();
  m_blockRows.clear();
  if (!m_computer) return;
  int row = 0;
  for (const auto& d : m_computer->disks) {
    if (!Shown(*d)) continue;
    // Rows above the first visible one lie above the view.
    const int y = (row - m_firstRow) * RowHeight();
    m_rows.emplace_back(d.get(), y);
    d->mapElement = this;
    // Compact rows: no caption, no margins, 1-pixel gaps.
    if (m_mapFlags & kMapOneRow)
      LayoutRow(d->partitions, d->info.chsTotal.Get(), 0, y, w(), RowHeight(), 0, 0, 0, 0, 1);
    else
      LayoutRow(d->partitions, d->info.chsTotal.Get(), 0, y, w(), RowHeight(), kLeft, kRight, kTop, kBottom, kGap);
    m_blockRows.resize(m_blocks.size(), row);
    ++row;
    // Only the one disk of a filter without exclude.
    if (m_filter >= 0 && !m_exclude) break;
  }
}

void CDiskMapView::SetFlags(std::int32_t flags) {
  m_mapFlags = flags;
  Layout();
  Redraw();
}

int CDiskMapView::VisibleRows() const {
  const int rows = RowCount();
  if (m_mapFlags & kMapOneRow) return 1;
  if (!(m_mapFlags & kMapRowLimit)) return rows > 1 ? 2 : 1;
  return std::min(rows, m_rowLimit);
}

void CDiskMapView::ScrollTo(int row) {
  const int first = std::max(0, std::min(row, RowCount() - VisibleRows()));
  if (first == m_firstRow) return;
  m_firstRow = first;
  Layout();
  Redraw();
}

void CDiskMapView::SetRowLimit(int n) {
  if (n < 1 || n > 4 || n == m_rowLimit) return;
  // Kept as asked: a later model with more disks shows them.
  m_rowLimit = n;
  m_firstRow = 0;
  Layout();
  Redraw();
  EnsureSelectedVisible();
}

void CDiskMapView::EnsureSelectedVisible() {
  if (m_selectedRow < m_firstRow || m_selectedRow >= m_firstRow + VisibleRows()) ScrollTo(m_selectedRow);
}

int CDiskMapView::RowAt(int y) const {
  if (y < 0) return -1;
  const int last = std::min(RowCount(), m_firstRow + VisibleRows());
  int bottom = 0;
  for (int r = m_firstRow; r < last; ++r) {
    bottom += RowHeight();
    if (y < bottom) return r;
  }
  return -1;
}

const CGuiDisk* CDiskMapView::RowDisk(int row) const {
  return row >= 0 && row < RowCount() ? m_rows[static_cast<std::size_t>(row)].first : nullptr;
}

void CDiskMapView::Draw(MAS::Bitmap& canvas) {
  canvas.Clear(MAS::TheSkin().GetColor(MAS::Skin::FACE));
  Layout();
  const MAS::Font& font = MAS::TheSkin().GetFont(0);
  const int rowHeight = RowHeight(), shown = VisibleRows() * rowHeight;
  for (const auto& [d, y] : m_rows) {
    if (y < 0 || y >= shown || y + rowHeight > h()) continue;
    const CGuiPartition* chosen = m_selectable ? Selected() : nullptr;
    const bool rowSelected = chosen && chosen->disk == d;
    MAS::Bitmap strip = canvas.Sub(0, y, w(), rowHeight);
    DrawMapFrame(strip, w(), rowHeight, rowSelected, MAS::TheSkin().GetColor(MAS::Skin::FACE), false);
    if (m_mapFlags & kMapOneRow) continue;
    std::string caption = GetDiskCaption(d);
    const std::string model = GetDiskModelText(d);
    if (!model.empty()) caption += " (" + model + ")";
    caption += " - " + FormatSectorSize(d->info.chsTotal.Get(), 512, 1, true);
    strip.Text(font, caption.c_str(), rowSelected ? 11 : 9, rowSelected ? 4 : 2,
               MAS::TheSkin().GetColor(MAS::Skin::TEXT));
  }
  auto inView = [&](const Placed& b) { return b.y >= 0 && b.y + b.h <= std::min(shown, h()); };
  for (std::size_t i = 0; i < m_blocks.size(); ++i)
    if (inView(m_blocks[i])) DrawBlock(canvas, m_blocks[i], m_selectable && static_cast<int>(i) == m_selected);
  if (m_selectable && m_selected >= 0 && m_selected < static_cast<int>(m_blocks.size()) && HasFocus() &&
      inView(m_blocks[static_cast<std::size_t>(m_selected)])) {
    const Placed& b = m_blocks[static_cast<std::size_t>(m_selected)];
    canvas.Rectangle(b.x - 1, b.y - 1, b.x + b.w, b.y + b.h, MAS::Color::red);
  }
}

MAS::Color CDiskMapView::BlockColour(const CGuiPartition* p) const {
  const bool greyAll = (m_mapFlags & (kMapGreyWithoutOp0 | kMapGreyWithoutOp5)) != 0;
  if (p->level == kLevelExtended || GetFsKind(p) == kGuiExtended) return greyAll ? MAS::Color::gray : MAS::Color::cyan;
  if ((m_mapFlags & kMapGreyWithoutOp0) && !(p->info.availableOperations[0] & 0x40)) return MAS::Color::gray;
  if ((m_mapFlags & kMapGreyWithoutOp5) && !(p->info.availableOperations[5] & 0x20)) return MAS::Color::gray;
  return GetFsKindColour(p);
}

std::vector<BlockText> LayOutBlockText(const std::string& letter, const std::string& fs, const std::string& label,
                                       const std::string& size, int room, int lines,
                                       const std::function<int(const std::string&)>& width) {
  std::vector<BlockText> out;
  if (lines <= 0) return out;
  const int l1 = width(letter), l2 = width(fs), l3 = width(label);
  if (room >= l1) out.push_back({0, 0, letter});
  if (room - l1 - 5 >= l2) out.push_back({0, l1 + 5, fs});
  // The longest head of the text that fits in `space` pixels.
  auto cut = [&](const std::string& text, int space) {
    std::string head = text;
    while (!head.empty() && width(head) > space) head.pop_back();
    return head;
  };
  const int after = l1 + l2 + 10;
  int line = 1;
  if (label.empty() || room - after >= l3) {
    if (!label.empty()) out.push_back({0, after, label});
  } else if (lines >= 3) {
    if (std::string head = cut(label, room); !head.empty()) out.push_back({line++, 0, head});
  } else if (std::string head = cut(label, room - after); !head.empty()) {
    out.push_back({0, after, head});
  }
  if (line < lines && room >= width(size)) out.push_back({line, 0, size});
  return out;
}

void CDiskMapView::DrawBlock(MAS::Bitmap& canvas, const Placed& b, bool selected) {
  if (b.w <= 0 || b.h <= 0) return;
  const CGuiPartition* p = b.partition;
  const GuiFsKind kind = GetFsKind(p);
  MAS::Bitmap block = canvas.Sub(b.x, b.y, b.w, b.h);
  if (kind == kGuiExtended) {
    DrawMapFrame(block, b.w, b.h, selected, BlockColour(p), true);
    return;
  }
  const MAS::Color fill = BlockColour(p);
  DrawMapFrame(block, b.w, b.h, selected, fill, false);
  const std::uint64_t size = Sectors(*p);
  const std::uint32_t used = p->info.usedSectors;
  if (b.w > 10 && used != 0xFFFFFFFFu && kind >= kGuiFat16 && kind <= kGuiSwap2 && size != 0) {
    const std::int64_t room = b.w - 7;
    const std::int64_t bar = used > size ? room : room * static_cast<std::int64_t>(used) / static_cast<std::int64_t>(size);
    const MAS::Color darker(std::max(0, fill.r() - 32), std::max(0, fill.g() - 32), std::max(0, fill.b() - 32));
    if (bar > 0) block.RectFill(3, 3, static_cast<int>(bar) + 3, b.h - 4, darker);
  }
  const MAS::Font& font = MAS::TheSkin().GetFont(1);
  const MAS::Color ink = GetFsKindTextColour(p);
  const int x0 = selected ? 6 : 4, y = selected ? 6 : 5, room = b.w - x0 - 4;
  // Lines of text the block holds: a line's height and 3 pixels between.
  const int step = font.TextHeight() + 3;
  const int lines = b.h > 2 * font.TextHeight() + 8 ? std::max(2, 1 + (b.h - y - font.TextHeight() - 3) / step) : 1;
  for (const BlockText& t :
       LayOutBlockText(GetDriveLetterText(p), GetPartitionFsName(p), GetPartitionLabel(p, false),
                       FormatSectorSize(size, 512, 1, true), room, lines,
                       [&](const std::string& text) { return font.TextLength(text.c_str()); }))
    block.Text(font, t.text.c_str(), x0 + t.x, y + t.line * step, ink);
}

const CGuiObject* CDiskMapView::HitTest(int x, int y) const {
  bool block = false;
  return ObjectAt(x, y, &block);
}

const CGuiObject* CDiskMapView::ObjectAt(int x, int y, bool* block) const {
  *block = false;
  const int row = RowAt(y);
  if (row < 0) return nullptr;
  const int hit = BlockAt(row, x, y);
  if (hit >= 0) {
    *block = true;
    return m_blocks[static_cast<std::size_t>(hit)].partition;
  }
  return m_rows[static_cast<std::size_t>(row)].first;
}

int CDiskMapView::BlockAt(int row, int x, int y) const {
  int hit = -1;
  for (std::size_t i = 0; i < m_blocks.size(); ++i) {
    const Placed& b = m_blocks[i];
    if (m_blockRows[i] == row && x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) hit = static_cast<int>(i);
  }
  return hit;
}

void CDiskMapView::SendClick(int x, int y, int partitionEvent, int diskEvent) {
  bool block = false;
  const CGuiObject* o = ObjectAt(x, y, &block);
  if (!o) return;
  m_eventObject = o;
  Notify(block ? partitionEvent : diskEvent, o->index);
}

void CDiskMapView::MsgRPress(int x, int y) { SendClick(x, y, kMapPartitionRight, kMapDiskRight); }

void CDiskMapView::MsgDClick(int x, int y) { SendClick(x, y, kMapPartitionDouble, kMapDiskDouble); }

void CDiskMapView::MsgWheel(int delta) { Notify(MAS::MSG_WHEEL, delta); }

void CDiskMapView::SelectIndex(int i) {
  m_selected = i;
  if (i >= 0 && i < static_cast<int>(m_blockRows.size())) {
    m_selectedRow = m_blockRows[static_cast<std::size_t>(i)];
    // Also without a holder (the main screen's map) the chosen block is seen;
    // a holder moves its scroller too.
    EnsureSelectedVisible();
    Notify(MAS::MSG_SCROLL, m_selectedRow);
  }
  Redraw();
}

const CGuiPartition* CDiskMapView::Selected() const {
  return m_selected >= 0 && m_selected < static_cast<int>(m_blocks.size())
             ? m_blocks[static_cast<std::size_t>(m_selected)].partition
             : nullptr;
}

bool CDiskMapView::MsgChar(int c) {
  if (!m_selectable || m_blocks.empty()) return false;
  const int scan = (c >> 8) & 0xFF;
  const int last = static_cast<int>(m_blocks.size()) - 1;
  if (scan == KEY_RIGHT || scan == KEY_DOWN) {
    SelectIndex(m_selected < 0 ? 0 : std::min(last, m_selected + 1));
    return true;
  }
  if (scan == KEY_LEFT || scan == KEY_UP) {
    SelectIndex(m_selected <= 0 ? 0 : m_selected - 1);
    return true;
  }
  if (scan == KEY_HOME) {
    SelectIndex(0);
    return true;
  }
  if (scan == KEY_END) {
    SelectIndex(last);
    return true;
  }
  return false;
}

void CDiskMapView::MsgLPress(int x, int y) {
  if (m_selectable) {
    const int hit = BlockAt(RowAt(y), x, y);
    if (hit >= 0) SelectIndex(hit);
  }
  SendClick(x, y, kMapPartitionLeft, kMapDiskLeft);
}

CDiskMap::CDiskMap(CGuiComputer* computer, std::int32_t flags, std::int32_t filter, bool exclude)
    : m_filter(filter), m_exclude(exclude) {
  m_view.SetFlags(flags);
  m_view.SetComputer(computer, filter, exclude);
  m_scroller.SetOrientation(MAS::VERTICAL);
  m_scroller.Hide();
  Add(m_view);
  Add(m_scroller);
}

void CDiskMap::Rebuild(CGuiComputer* computer) {
  m_view.SetComputer(computer, m_filter, m_exclude);
  UpdateSize();
}

void CDiskMap::SetRowLimit(int n) {
  m_view.SetRowLimit(n);
  UpdateSize();
}

void CDiskMap::UpdateSize() {
  const int rows = m_view.RowCount(), visible = m_view.VisibleRows();
  if (rows <= visible || (m_view.MapFlags() & kMapOneRow)) {
    m_scroller.Hide();
    m_view.Shape(0, 0, w(), h());
  } else {
    const int t = MAS::Scroller::Thickness();
    m_view.Shape(0, 0, w() - t, h());
    m_scroller.Shape(w() - t, 0, t, h());
    m_scroller.SetRange(rows);
    m_scroller.SetVisible(visible);
    m_scroller.SetPosition(m_view.FirstVisibleRow());
    if (!Hidden()) m_scroller.Unhide();
  }
  Dialog::UpdateSize();
}

void CDiskMap::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  if (&obj == &m_view && msg == MAS::MSG_WHEEL && !m_scroller.Hidden()) m_scroller.MsgWheel(arg1);
  if (msg == MAS::MSG_SCROLL) {
    if (&obj == &m_view) {
      m_view.EnsureSelectedVisible();
      m_scroller.SetPosition(m_view.FirstVisibleRow());
    } else if (&obj == &m_scroller) {
      m_view.ScrollTo(arg1);
    }
    Redraw();
  }
  // The clicks go on to the page; the double clicks stay here.
  if (&obj == &m_view && msg >= kMapPartitionLeft && msg <= kMapDiskRight) Notify(msg, arg1, arg2);
  Dialog::HandleEvent(obj, msg, arg1, arg2);
}
