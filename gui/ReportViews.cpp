/*
 * Turns two engine records, the result of a file-system check and a fragmentation report, into
 * lines of text in template dialogs. The constructors do the conversion: they build the dialog
 * from an item table, pad the labels with PadLabel so that the values line up, and add the lines
 * in reading order; Run then shows the result. The fragmentation window also copies the nodes
 * behind the report's handle into a CFragmentedFileList, whose rows draw themselves from that
 * list's columns and scroll position. Both windows keep a reference to the caller's record, and
 * the skin must be loaded before either is built.
 */
#include "gui/ReportViews.h"

#include <cstdio>
#include <cstring>

#include "common/HandleTable.h"
#include "gui/GuiEnv.h"
#include "gui/PartitionHelpers.h"
#include "platform/mirlo/Utf.h"
#include "vossel/vossel.h"

namespace {
// The constructor finds the text area by id 11 and the button by id 20, so these ids must stay in
// step with it. The button is centred: 125 plus half of 50 is 150, half the dialog's width of 300.
DlgItemTemplate CheckItems[] = {
    {DLG_SIZE, -1, 0, 0, 300, 213, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 10, 10, 4, 286, 8, 1581, 0, 0, 0, {}, 0, 0, 0},
    {DLG_TEXTAREA, 11, 7, 14, 286, 166, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 185, 286, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 20, 125, 192, 50, 14, 1125, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

// The gap between the label at 98 and the separator at 185 is left for the file list, which the
// constructor places at 7, 108 with a height of 70. Ids 11, 20 and 21 are looked up there too.
DlgItemTemplate FragmentationItems[] = {
    {DLG_SIZE, -1, 0, 0, 300, 213, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 10, 10, 4, 286, 8, 1581, 0, 0, 0, {}, 0, 0, 0},
    {DLG_TEXTAREA, 11, 7, 14, 286, 70, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 91, 286, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, -1, 10, 98, 286, 8, 1582, 0, 0, 0, {}, 0, 0, 0},
    {DLG_SEPARATOR, -1, 7, 185, 286, 1, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 20, 147, 192, 80, 14, 1579, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 21, 233, 192, 60, 14, 1342, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};

// Sizes with KB (2) or bytes (3) as the smallest unit.
std::string Size(std::uint64_t bytes, int smallest) { return FormatSize(static_cast<double>(bytes), smallest, true); }

// Puts a comma wherever the number of digits still to come is a multiple of three: 1234567 gets
// one before the 2 and one before the 5, giving 1,234,567. The test of i keeps 123456 from
// starting with a comma.
std::string Grouped(std::uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void Line(MAS::TextArea* t, const std::string& label, const std::string& value) {
  t->AddText((label + value).c_str());
}

// Status 0 and values above 4 share message 1730.
const char* CheckStatusText(std::uint32_t status) {
  switch (status) {
    case 1: return MessageText(1731);
    case 2: return MessageText(1732);
    case 3: return MessageText(1733);
    case 4: return MessageText(1734);
    default: return MessageText(1730);
  }
}

// The type is compared as a whole value, not bit by bit, so a value with two of these bits set
// gets message 199.
const char* CheckedFsName(std::uint32_t type) {
  switch (type) {
    case 0x2: return "NTFS";
    case 0x4: return "HPFS";
    case 0x8: return "Ext2FS";
    case 0x10: return "FAT12";
    case 0x20: return "FAT16";
    case 0x40: return "FAT32";
    case 0x200: return "ReiserFS";
    default: return MessageText(199);
  }
}

// The reports show counts by their low 32 bits.
std::string Low32(std::uint64_t value) { return std::to_string(static_cast<unsigned long>(value & 0xFFFFFFFFu)); }

// "Label =    value" for the check report.
std::string CheckValue(const char* value) { return std::string(" =    ") + value; }
std::string CheckValue(std::uint64_t value) { return " =    " + Low32(value); }

// The label in UTF-8, each unit as one character, ending once 512 bytes are reached.
std::string Utf16Label(const LE16* label, std::size_t n) {
  // The units are copied out first because the decoder wants a plain char16_t array. Copying stops
  // at the first zero unit or after n units, so a label that fills its field needs no terminator.
  std::u16string units;
  for (std::size_t i = 0; i < n && label[i] != 0u; ++i) units.push_back(static_cast<char16_t>(label[i].Get()));
  // A pair of surrogates is one character; a lone one shows as U+FFFD.
  std::string out;
  // NextUtf16 moves i on, by two units for a pair. The size is tested before a character is added,
  // so the last one may pass 512 by up to three bytes.
  for (std::size_t i = 0; i < units.size() && out.size() < 512;)
    mirlo::AppendUtf8(out, mirlo::NextUtf16(units.data(), units.size(), i));
  return out;
}

// One row of the fragmented file list. It holds its own copy of the file but only a pointer to the
// list, whose columns and scroll position it reads at drawing time, so resizing or scrolling needs
// no change to the rows. The list must outlive its rows.
class CFragmentedFileItem : public MAS::ListItem {
 public:
  CFragmentedFileItem(const FragmentedFile& f, CFragmentedFileList* owner) : m_file(f), m_owner(owner) {}
  // The cells are drawn here; the toolkit's item drawing gives the background.
  const char* GetText() const override { return ""; }
  void Draw(MAS::Bitmap& canvas, int state) override {
    MAS::ListItem::Draw(canvas, state);
    const MAS::Font& font = MAS::TheSkin().GetFont(0);
    // States 4 and 5 are drawn as selected, 6 and above as disabled.
    const MAS::Color fg = state >= 4 && state <= 5 ? MAS::TheSkin().GetColor(MAS::Skin::SELECT_TEXT)
                          : state >= 6           ? MAS::TheSkin().GetColor(MAS::Skin::TEXT_DISABLED)
                                                 : MAS::TheSkin().GetColor(MAS::Skin::TEXT);
    // The order of the cells must match the column headers 1095 to 1097 set up in the list's
    // constructor.
    const std::string cells[3] = {std::to_string(static_cast<unsigned long>(m_file.fragments)),
                                  Size(m_file.bytes, 3), m_file.name};
    for (int i = 0; i < 3 && i < static_cast<int>(m_owner->columns.size()); ++i) {
      if (i == 2 && m_file.name.empty()) continue;
      DrawColumnText(m_owner->columns[i], canvas, font, cells[i].c_str(), canvas.h(), fg,
                     MAS::Color::transparent, -m_owner->scrollPos, 2);
    }
  }

 private:
  FragmentedFile m_file;
  CFragmentedFileList* m_owner;
};
}  // namespace

// Pads with blanks because the font may be proportional, where a fixed count of characters would
// not line up. With a 4 pixel blank and width 190, a text of 100 pixels grows to 188, since one
// more blank would reach 192. The font and blank width are taken at the first call and kept, so a
// skin must exist by then.
std::string PadLabel(std::uint32_t message, int width, bool colon) {
  static const MAS::Font& font = MAS::TheSkin().GetFont(0);
  static const int blank = font.TextLength(" ");
  std::string s = MessageText(message);
  if (colon) s += ":";
  while (font.TextLength(s.c_str()) + blank < width) s += ' ';
  return s;
}

// Adding half of b rounds to the nearest whole: 2 of 3 gives (200 + 1) / 3 = 67. The product a ×
// 100 fits 64 bits while a stays below about 1.8e17.
std::uint64_t ReportPercent(std::uint64_t a, std::uint64_t b) { return b ? (a * 100 + b / 2) / b : 0; }

// ---- check report ----

CCheckReportWindow::CCheckReportWindow(const ZYNK::CHKDSK_INFO& info_) : info(info_) {
  BuildFrom(MessageText(1729), CheckItems, sizeof CheckItems);
  Item(20)->MakeExit();
  text = static_cast<MAS::TextArea*>(Item(11));
  text->SetText(nullptr);
  // Held in 64 bits so that the products below do not wrap: 4096 bytes times 2,000,000 units is
  // already past 32 bits.
  const std::uint64_t unit = info.unitSize;
  auto pad = [](std::uint32_t m) { return PadLabel(m, 220, false); };
  Line(text, pad(1735), CheckValue(CheckStatusText(info.status)));
  Line(text, pad(1736), CheckValue(CheckedFsName(info.fsType)));
  text->AddText(" ");
  Line(text, pad(1737), CheckValue(Size(unit * info.totalUnits, 2).c_str()));
  Line(text, pad(1738), CheckValue(info.files.Get()));
  Line(text, pad(1739), CheckValue(info.directories.Get()));
  Line(text, pad(1740), CheckValue(Size(unit * info.badUnits, 2).c_str()));
  // The version, metadata, log and MFT figures are shown for NTFS alone. The minor version gets
  // two digits, so 3 and 1 show as 3.01.
  if (info.fsType == 0x2u) {
    char version[32];
    std::snprintf(version, sizeof version, "%d.%02d", info.majorVersion, info.minorVersion);
    Line(text, pad(1748), CheckValue(version));
    Line(text, pad(1745), CheckValue(Size(info.metaBytes, 2).c_str()));
    Line(text, pad(1746), CheckValue(Size(info.logBytes, 2).c_str()));
    Line(text, pad(1747), CheckValue(info.mftRecords.Get()));
  }
  Line(text, pad(1741), CheckValue(Size(unit * info.freeUnits, 2).c_str()));
  text->AddText(" ");
  // The same space as above, now as the raw unit size and unit counts instead of sizes.
  Line(text, pad(1742), CheckValue(info.unitSize.Get()));
  Line(text, pad(1743), CheckValue(info.totalUnits.Get()));
  Line(text, pad(1744), CheckValue(info.freeUnits.Get()));
}

int CCheckReportWindow::Run(MAS::Dialog* parent) {
  Popup(parent, 0x8000, 0x8000, nullptr);
  return 0;
}

// ---- fragmented file list ----

CFragmentedFileList::CFragmentedFileList(std::vector<FragmentedFile> files_) : files(std::move(files_)) {
  const MAS::Font& font = MAS::TheSkin().GetFont(0);
  const int m = font.TextLength("M");
  int defaults[3] = {4 * m, 8 * m, 16 * m};
  Add(list);
  int longest = 0;
  // The margin of 15 is part of the value compared: a name of 100 pixels sets 115, and a later one
  // of 110 leaves that as it is, because it still fits.
  for (const FragmentedFile& f : files) {
    const int len = font.TextLength(f.name.c_str());
    if (len > longest) longest = len + 15;
  }
  if (longest > 16 * m) defaults[2] = longest;
  const std::uint32_t headers[3] = {1095, 1096, 1097};
  int x = 0;
  for (int i = 0; i < 3; ++i) {
    // A column is never narrower than its header text plus 10 pixels. x adds up the widths, so
    // each column starts where the one before it ends.
    const int width = std::max(font.TextLength(MessageText(headers[i])) + 10, defaults[i]);
    columns.emplace_back(MessageText(headers[i]), width, i == 2 ? 0 : 2, x, i);
    x += width;
  }
  // The scroller's range. It stays at this sum even when UpdateSize changes the last column's
  // width.
  totalWidth = x;
  for (const FragmentedFile& f : files) list.InsertItem(new CFragmentedFileItem(f, this));
  scroller.SetOrientation(MAS::HORIZONTAL);
  scroller.SetIncrement(10);
  Add(scroller);
}

// A quarter more than the text height, in whole pixels: 12 gives 15. Draw and UpdateSize both use
// it, so the header and the rows below it cannot overlap.
int CFragmentedFileList::HeaderHeight() const { return MAS::TheSkin().GetFont(0).TextHeight() * 5 / 4; }

// The layout depends on the skin's font height and scroller thickness, so it is worked out again
// once the skin is set.
void CFragmentedFileList::MsgInitSkin() {
  Dialog::MsgInitSkin();
  UpdateSize();
}

void CFragmentedFileList::UpdateSize() {
  Dialog::UpdateSize();
  // The upper limit is applied before the lower one, so a total width of 0, which gives -1 here,
  // still ends at 0.
  if (scrollPos >= totalWidth) scrollPos = totalWidth - 1;
  if (scrollPos < 0) scrollPos = 0;
  const int inner = w() - 2 * marginX;
  const int bar = list.Size() > list.VisibleRows() ? MAS::Scroller::Thickness() : 0;
  const int t = MAS::Scroller::Thickness();
  scroller.Shape(5, h() - t - 4, inner - bar - 1, t);
  scroller.SetRange(totalWidth);
  scroller.SetVisible(inner - bar);
  scroller.SetPosition(scrollPos);
  // When the columns fit, the scroll position goes back to 0; otherwise the rows would stay
  // shifted with no scroller to bring them back.
  const bool showScroller = inner < totalWidth;
  if (showScroller) {
    scroller.Unhide();
  } else {
    scroller.Hide();
    scrollPos = 0;
  }
  list.Shape(marginX, HeaderHeight() + marginY, inner,
             h() - HeaderHeight() - 2 * marginY - (showScroller ? scroller.h() : 0));
  // The last column takes the rest of the row: 400 pixels inside with the column at 150 makes it
  // 250 wide. The minimum of 1 keeps the width positive in a narrow window.
  if (!columns.empty()) columns.back().width = std::max(inner - columns.back().x, 1);
  Redraw();
}

void CFragmentedFileList::Draw(MAS::Bitmap& canvas) {
  Dialog::Draw(canvas);
  // The header is drawn into its own part of the canvas with the same scroll position as the rows,
  // so titles and cells move together.
  MAS::Bitmap header = canvas.Sub(marginX, marginY, w() - 2 * marginX, HeaderHeight());
  if (!header.IsNull()) DrawColumnHeaders(columns, header, scrollPos);
}

void CFragmentedFileList::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  Dialog::HandleEvent(obj, msg, arg1, arg2);
  if (msg == MAS::MSG_SCROLL && &obj == &scroller) {
    scrollPos = arg1;
    Redraw();
  }
}

// ---- fragmentation report ----

CFragmentationReportWindow::CFragmentationReportWindow(const FsReport& report_) : report(report_) {
  BuildFrom(MessageText(1580), FragmentationItems, sizeof FragmentationItems);
  defragmentButton = static_cast<MAS::Button*>(Item(20));
  closeButton = static_cast<MAS::Button*>(Item(21));
  defragmentButton->MakeExit();
  closeButton->MakeExit();
  // A phase other than 0 is the report after a defragmentation. There is nothing left to start, so
  // the Defragment button goes and the other one moves to the centre with a new text.
  const bool final = report.phase != 0u;
  if (final) {
    defragmentButton->Hide();
    defragmentButton->Disable();
    closeButton->Shape(dialogTemplate.ScaleRect(125, 192, 50, 14));
    closeButton->SetText(MessageText(378));
  }
  text = static_cast<MAS::TextArea*>(Item(11));
  text->SetText(nullptr);
  auto pad = [](std::uint32_t m) { return PadLabel(m, 190, false); };
  char line[1024];
  // The translated message 1629 is itself the format: every translation must hold a string
  // placeholder and then a character placeholder. A volume without a drive letter shows a blank.
  std::snprintf(line, sizeof line, MessageText(1629), Utf16Label(report.label, 32).c_str(),
                report.driveLetter ? report.driveLetter : ' ');
  text->AddText(line);
  const std::uint64_t total = report.totalBytes, used = report.usedBytes;
  // The values are unsigned, so a used size above the total must be caught here instead of
  // wrapping to a huge free size.
  const std::uint64_t free = total > used ? total - used : 0;
  auto add = [&](std::uint32_t m, const std::string& value) {
    text->AddText((pad(m) + " = " + value).c_str());
  };
  add(1630, Size(total, 3));
  add(1631, Grouped(report.clusterBytes));
  // Used and free shares are rounded separately and can add up to 101: 3 and 5 of 8 give 38% and
  // 63%.
  add(1632, Size(used, 3) + " (" + Low32(ReportPercent(used, total)) + "%)");
  add(1633, Size(free, 3) + " (" + Low32(ReportPercent(free, total)) + "%)");
  add(1634, Low32(report.freeRuns));
  // The share of free space outside the largest free run: 100 free with a largest run of 60 gives
  // 40%. Without free space the line is left out.
  if (free != 0) {
    const std::uint64_t largest = report.largestFreeBytes;
    add(1635, Low32(ReportPercent(free > largest ? free - largest : 0, free)) + "%");
  }
  if (report.badBytes != 0u) {
    text->AddText(MessageText(1082));
    add(1636, Size(report.badBytes, 3));
    add(1637, Low32(report.badRuns));
  }
  text->AddText(MessageText(1085));
  add(1638, Low32(report.files));
  add(1639, Low32(report.fragmentedFiles));
  text->AddText(MessageText(1088));
  add(1640, Low32(report.directories));
  add(1641, Low32(report.fragmentedDirectories));
  // FAT reports leave the MFT figures 0.
  if (report.mftBytes != 0u) {
    text->AddText(MessageText(1091));
    add(1642, Size(report.mftBytes, 3));
    add(1643, Low32(report.mftRecords));
    add(1644, Low32(report.mftFragments));
  }
  if (final) {
    text->AddText(" ");
    // Hours are not limited to two digits; 3725 seconds show as 1:02:05.
    const std::uint32_t s = report.elapsedSeconds;
    std::snprintf(line, sizeof line, "%s %lu:%02lu:%02lu", PadLabel(1645, 190, false).c_str(),
                  static_cast<unsigned long>(s / 3600), static_cast<unsigned long>(s / 60 % 60),
                  static_cast<unsigned long>(s % 60));
    text->AddText(line);
  }
  std::vector<FragmentedFile> files;
  // The lookup asks for the list kind as well as the handle, which is what makes the cast valid. A
  // null answer leaves the list empty. The nodes are copied, so the rows do not depend on the
  // registered buffer.
  if (auto* nodes = static_cast<std::vector<FatFragNode>*>(
          CHandleTable::Instance().Lookup(report.fragList, fatdefrag::kFragListKind)))
    for (const FatFragNode& n : *nodes) files.push_back({n.fragments, n.bytes, n.name});
  fileList = new CFragmentedFileList(std::move(files));
  fileList->Shape(dialogTemplate.ScaleRect(7, 108, 286, 70));
  Add(*fileList);
}

// The list was made with new and belongs to this window. It is removed from the dialog before it
// is deleted, so the base class is not left holding a dead child.
CFragmentationReportWindow::~CFragmentationReportWindow() {
  if (fileList) {
    Remove(*fileList);
    delete fileList;
  }
}

// The result is reset first, so a window shown twice does not repeat an earlier answer.
// HandleEvent sets it to 0 while the popup runs; closing in another way leaves -1.
int CFragmentationReportWindow::Run(MAS::Dialog* parent) {
  result = -1;
  Popup(parent, 0x8000, 0x8000, nullptr);
  return result;
}

void CFragmentationReportWindow::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  CTemplateWindow::HandleEvent(obj, msg, arg1, arg2);
  if (msg == MAS::MSG_ACTIVATE && &obj == defragmentButton) result = 0;
}
