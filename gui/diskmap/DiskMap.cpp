#include "gui/diskmap/DiskMap.h"

#include <algorithm>

#include "gui/PartitionHelpers.h"
#include "platform/masking/AllegroApi.h"

namespace {
std::uint64_t Sectors(const CGuiPartition& p) {
  return p.info.sectorCount64 ? p.info.sectorCount64.Get() : p.info.sectorCount.Get();
}
}  // namespace

void CDiskMapView::SetComputer(CGuiComputer* computer, std::int32_t filter, bool exclude) {
  m_computer = computer;
  m_filter = filter;
  m_exclude = exclude;
  // The blocks point into the model: they follow it at once, not at the
  // next drawing.
  Layout();
  Redraw();
}

bool CDiskMapView::Shown(const CGuiDisk& d) const {
  if (m_filter < 0) return true;
  return (d.index == m_filter) != m_exclude;
}

void CDiskMapView::LayoutRow(const CGuiList<CGuiPartition>& entries, std::uint64_t total, int x, int y, int w,
                             int h) {
  if (entries.empty() || w <= 0) return;
  // Each block takes its share of the width left after the gaps, but never
  // less than the minimum; the last block ends at the row's right edge.
  const int gaps = kGap * static_cast<int>(entries.size() - 1);
  const double usable = std::max(0, w - gaps);
  std::uint64_t sum = 0;
  for (const auto& p : entries) sum += Sectors(*p);
  const double scale = usable / static_cast<double>(std::max<std::uint64_t>(total, std::max<std::uint64_t>(sum, 1)));
  int cx = x;
  std::size_t i = 0;
  for (const auto& p : entries) {
    int bw = static_cast<int>(Sectors(*p) * scale + 0.5);
    if (Sectors(*p) != 0) bw = std::max(bw, kMinWidth);
    if (++i == entries.size() && total == sum) bw = std::max(kMinWidth, x + w - cx);
    m_blocks.push_back({p.get(), cx, y, bw, h});
    p->mapElement = &m_blocks;  // shown by this map
    if (p->level == kLevelExtended)
      LayoutRow(p->children, Sectors(*p), cx + 2, y + 12, bw - 4, h - 14);
    cx += bw + kGap;
  }
}

void CDiskMapView::Layout() {
  m_blocks.clear();
  m_rows.clear();
  if (!m_computer) return;
  int y = 0;
  for (const auto& d : m_computer->disks) {
    if (!Shown(*d)) continue;
    m_rows.emplace_back(d.get(), y);
    d->mapElement = this;
    LayoutRow(d->partitions, d->info.chsTotal.Get(), kLeft, y + kTop, w() - kLeft - kRight,
              kRowHeight - kTop - kBottom);
    y += kRowHeight;
  }
}

void CDiskMapView::Draw(MAS::Bitmap& canvas) {
  canvas.Clear(MAS::Color(236, 233, 216));
  Layout();
  const MAS::Font& font = GetFont();
  for (const auto& [d, y] : m_rows) {
    std::string caption = GetDiskCaption(d) + "  " + FormatSectorSize(d->info.chsTotal.Get(), 512, 1, true);
    canvas.Text(font, caption.c_str(), kLeft, y + 2, MAS::Color::black);
  }
  for (const Placed& b : m_blocks) DrawBlock(canvas, b);
  if (m_selectable && m_selected >= 0 && m_selected < static_cast<int>(m_blocks.size())) {
    const Placed& b = m_blocks[static_cast<std::size_t>(m_selected)];
    const MAS::Color mark = HasFocus() ? MAS::Color::red : MAS::Color::darkgray;
    canvas.Rectangle(b.x - 2, b.y - 2, b.x + b.w + 1, b.y + b.h + 1, mark);
    canvas.Rectangle(b.x - 1, b.y - 1, b.x + b.w, b.y + b.h, mark);
  }
}

void CDiskMapView::DrawBlock(MAS::Bitmap& canvas, const Placed& b) {
  const CGuiPartition* p = b.partition;
  const MAS::Color fill = GetFsKindColour(p);
  canvas.RectFill(b.x, b.y, b.x + b.w - 1, b.y + b.h - 1, fill);
  canvas.Rectangle(b.x, b.y, b.x + b.w - 1, b.y + b.h - 1, MAS::Color::black);
  const GuiFsKind kind = GetFsKind(p);
  if (kind != kGuiFree && kind != kGuiExtended && kind != kGuiUnformatted && Sectors(*p) != 0) {
    // The used space as a darker bar along the bottom.
    const double used = static_cast<double>(p->info.usedSectors.Get()) / static_cast<double>(Sectors(*p));
    const int uw = static_cast<int>((b.w - 2) * std::min(1.0, used));
    if (uw > 0)
      canvas.RectFill(b.x + 1, b.y + b.h - 6, b.x + uw, b.y + b.h - 2,
                      MAS::Color(fill.r() / 2, fill.g() / 2, fill.b() / 2));
  }
  if (kind == kGuiExtended) return;
  const MAS::Font& font = GetFont();
  const MAS::Color ink = GetFsKindTextColour(p);
  MAS::Bitmap inside = canvas.Sub(b.x + 2, b.y + 2, std::max(1, b.w - 4), std::max(1, b.h - 8));
  inside.Text(font, GetPartitionFsName(p), 0, 0, ink);
  inside.Text(font, GetPartitionLabel(p, true).c_str(), 0, font.TextHeight() + 1, ink);
  inside.Text(font, FormatSectorSize(Sectors(*p), 512, 1, true).c_str(), 0, 2 * font.TextHeight() + 2, ink);
}

const CGuiObject* CDiskMapView::HitTest(int x, int y) const {
  // Logical partitions come after their extended block, so the last hit wins.
  const CGuiObject* hit = nullptr;
  for (const Placed& b : m_blocks)
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) hit = b.partition;
  if (hit) return hit;
  for (const auto& [disk, top] : m_rows)
    if (y >= top && y < top + kRowHeight) return disk;
  return nullptr;
}

void CDiskMapView::SelectIndex(int i) {
  m_selected = i;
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
  if (!m_selectable) return;
  int hit = -1;
  for (std::size_t i = 0; i < m_blocks.size(); ++i) {
    const Placed& b = m_blocks[i];
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) hit = static_cast<int>(i);
  }
  if (hit >= 0) SelectIndex(hit);
}
