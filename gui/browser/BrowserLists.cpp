/*
 * Fills the lists of the file browser: file types, places and the contents of a folder.
 * FillFileList shows the places when no folder is open; otherwise it searches the folder once for
 * subfolders and then through ListFiles for the selected type's patterns, sorts the items and
 * hands them to the list box. Items point to the BrowseLocation they came from without owning it,
 * so the location list must outlive the entries. CBrowseItem draws its own row, with a loaded icon
 * or a replacement.
 */
#include "gui/browser/BrowserLists.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "gui/GuiEnv.h"
#include "gui/MainScreen.h"
#include "gui/PartitionHelpers.h"
#include "gui/browser/PathOps.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
using Items = std::vector<std::unique_ptr<CBrowseItem>>;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SetCursorOfMain(int cursor) {
  if (CMainScreen* m = MainScreen()) m->SetCursor(cursor);
}

// Until this point the items belong to the vector; release gives the raw pointers to the list box.
// The vector is empty afterwards, so sorting and searching must be done before.
void InsertAll(MAS::ListBox* list, Items& items) {
  for (auto& item : items) list->InsertItem(item.release());
  items.clear();
}

// Files of one pattern: the entries that are not directories and whose name
// has the pattern's extension.
void ListFiles(const std::string& patternPath, Items* out, BrowseLocation* place) {
  CPlaceDevice device(place);
  if (!device.Usable()) return;
  BrowseSearch s;
  // MatchesPattern compares exactly, so both the pattern and the names are put in upper case here
  // to ignore case.
  const std::string upperPattern = Upper(patternPath);
  // A result of 0 means that s holds an entry; any other value ends the loop.
  for (int r = FindFirstEntry(device.Block(), patternPath.c_str(), &s, kFindNoDirectories); r == 0;
       r = FindNextEntry(&s)) {
    if (std::strcmp(s.data.name, ".") == 0) continue;
    if (!MatchesPattern(Upper(s.data.name).c_str(), upperPattern.c_str())) continue;
    out->push_back(std::make_unique<CBrowseItem>(s.data.name, kItemFile, s.driverSearch && s.byteNames, place, 0));
  }
  FindCloseEntry(&s);
}

// The patterns of a file type's text: "Archive files (*.zqa;*.z01)" gives
// "*.zqa" and "*.z01".
std::vector<std::string> PatternsOf(const char* typeText) {
  std::vector<std::string> out;
  const char* open = typeText ? std::strchr(typeText, '(') : nullptr;
  if (!open) return out;
  std::string rest = open + 1;
  std::size_t from = 0;
  // For "*.zqa;*.z01)" the first piece ends at the semicolon, and the second loses its closing
  // bracket. from then lies past the end and stops the loop. Empty pieces are dropped, and a text
  // without a bracket gives no patterns, so no files are listed.
  while (from <= rest.size()) {
    std::size_t semi = rest.find(';', from);
    if (semi == std::string::npos) semi = rest.size();
    std::string piece = rest.substr(from, semi - from);
    from = semi + 1;
    if (!piece.empty() && piece.back() == ')') piece.pop_back();
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// The numbers index the browser icons in the order LoadGuiImages loads them. The range test needs
// the kinds from kPlaceRoot to kPlaceMounts to stay next to each other. An item without a place,
// or with a kind not tested here, gets slot 1.
int IconSlot(const CBrowseItem& item) {
  switch (item.type) {
    case kItemFolder: return item.text == ".." ? 3 : 2;
    case kItemFile: return item.isArchive ? 5 : 4;
    case kItemComputer: return 0;
    default: break;
  }
  const std::int32_t kind = item.place ? item.place->kind : kPlaceNone;
  if (kind >= kPlaceRoot && kind <= kPlaceMounts) return 8;
  if (kind == kPlaceCdDvd) return 7;
  if (kind == kPlaceShare) return 6;
  return 1;
}

// The pictures drawn when the browser's icons were not loaded.
void DrawReplacementIcon(MAS::Bitmap& c, const CBrowseItem& item, int x, int y) {
  // The shapes stay within 14 by 14 pixels from x, y, the height that Draw centres in the row.
  const MAS::Color outline(96, 88, 64), fill(240, 230, 120);
  switch (item.type) {
    case kItemFolder:
      c.RectFill(x + 1, y + 3, x + 13, y + 12, fill);
      c.Rectangle(x + 1, y + 3, x + 13, y + 12, outline);
      c.RectFill(x + 2, y + 1, x + 6, y + 3, fill);
      c.Rectangle(x + 2, y + 1, x + 6, y + 3, MAS::Color(110, 105, 80));
      // The way back to the parent folder gets an arrow pointing up.
      if (item.text == "..") {
        c.VLine(x + 7, y + 5, y + 10, outline);
        c.Line(x + 5, y + 7, x + 7, y + 5, outline);
        c.Line(x + 9, y + 7, x + 7, y + 5, outline);
      }
      return;
    case kItemFile:
      c.RectFill(x + 2, y, x + 11, y + 13, MAS::Color::white);
      c.Rectangle(x + 2, y, x + 11, y + 13, MAS::Color::black);
      c.Line(x + 8, y, x + 11, y + 3, MAS::Color::black);
      c.RectFill(x + 4, y + 7, x + 9, y + 10, item.isArchive ? MAS::Color::red : MAS::Color::white);
      c.Rectangle(x + 4, y + 7, x + 9, y + 10, MAS::Color::black);
      return;
    default:
      break;
  }
  // The box stays cyan when the place has no kind tested below and no partition to take a colour
  // from.
  MAS::Color colour = MAS::Color::cyan;
  if (item.type == kItemComputer) {
    colour = MAS::Color(198, 215, 255);
  } else if (item.place) {
    const std::int32_t kind = item.place->kind;
    if (kind >= kPlaceRoot && kind <= kPlaceMounts) colour = MAS::Color::orange;
    else if (kind == kPlaceShare) colour = MAS::Color::yellow;
    else if (item.place->partition) colour = GetFsKindColour(item.place->partition);
  }
  c.RectFill(x + 4, y + 1, x + 13, y + 12, colour);
  c.Rectangle(x + 4, y + 1, x + 13, y + 12, MAS::Color::black);
}
}  // namespace

// The computer entry ignores the name given and takes message 1707; for other types a null name
// becomes empty. Only files can be marked as archives, so a folder called "x.z01" keeps its folder
// icon.
CBrowseItem::CBrowseItem(const char* name, std::int32_t t, bool convert, BrowseLocation* p, std::int32_t lvl)
    : text(t == kItemComputer ? getMessage(1707) : (name ? name : "")), convertName(convert), type(t), level(lvl),
      place(p) {
  isArchive = t == kItemFile && IsArchiveName(text.c_str());
  if (convertName) {
    bool wide = false;
    for (unsigned char c : text) wide = wide || c >= 0x80;
    // The plain-ASCII form beside a name that has more than ASCII, so that
    // a name whose characters the font lacks can still be told apart.
    if (wide && get_uformat() != U_ASCII) {
      char ascii[kBrowsePathRoom];
      do_uconvert(text.c_str(), U_CURRENT, ascii, U_ASCII, sizeof ascii);
      // Only the shown text gets the addition. text stays the real name, which sorting,
      // preselection and the test for ".." rely on.
      shownText = text + "   [" + ascii + "]";
    }
  }
}

// At least 16 pixels, so that the 14 pixel icon keeps one free above and below.
int CBrowseItem::h() const { return std::max(MAS::ListItem::h(), 16); }

void CBrowseItem::Draw(MAS::Bitmap& canvas, int state) {
  int indent = level * 10;
  // Places are indented by half: in the look-in list the computer starts at 0, places at 5 and the
  // folders under them at 20, 30 and so on.
  if (type == kItemPlace) indent /= 2;
  const MAS::Skin& skin = MAS::TheSkin();
  // The selection bar starts 18 pixels after the indent and leaves the icon uncovered. The width
  // test makes sure that the part cut out of the canvas is not empty.
  if (canvas.w() > indent + 19 && state >= 4 && state <= 5) {
    MAS::Bitmap back = canvas.Sub(indent + 18, 0, canvas.w() - indent - 18, canvas.h());
    back.Clear(skin.GetColor(MAS::Skin::SELECT_BACK));
  }
  const int y = (canvas.h() - 14) / 2;
  const MAS::Bitmap& icon = SharedImages().browserIcons[IconSlot(*this)];
  if (!icon.IsNull())
    icon.DrawSprite(canvas, indent, y);
  else
    DrawReplacementIcon(canvas, *this, indent, y);
  // States 0-1 take the colours of skin state 0, 2-3 of 3, 4-5 of 1, 6-7 of 2.
  static const int kSkinState[8] = {0, 0, 3, 3, 1, 1, 2, 2};
  const int s = kSkinState[state >= 0 && state < 8 ? state : 0];
  const MAS::Font& font = skin.GetFont(skin.stateFont[s]);
  // A skin may leave a state's text colour transparent, meaning the general text colour. A
  // selected row then takes the selection colour whatever the skin's state says.
  MAS::Color fg = skin.stateText[s].IsTransparent() ? skin.GetColor(MAS::Skin::TEXT) : skin.stateText[s];
  if (state >= 4 && state <= 5) fg = skin.GetColor(MAS::Skin::SELECT_TEXT);
  canvas.Text(font, Shown().c_str(), indent + 21, (canvas.h() - font.TextHeight()) / 2, fg, MAS::Color::transparent,
              skin.stateShadow[s]);
}

// Gives null when the entry is not a CBrowseItem, so the result must be tested before use.
const CBrowseItem* BrowseItemAt(const MAS::ListBox& list, int index) {
  return dynamic_cast<const CBrowseItem*>(list.GetItem(index));
}

// A pattern ending in '*', such as "*" or "*.*", takes any name, even one without a dot. Otherwise
// the parts after the last dots must be equal, case included: "A.B.ZQA" matches "*.ZQA", "A.zqa"
// does not.
bool MatchesPattern(const char* name, const char* pattern) {
  if (!name || !pattern) return false;
  const std::size_t n = std::strlen(pattern);
  if (n > 0 && pattern[n - 1] == '*') return true;
  const char* a = std::strrchr(name, '.');
  const char* b = std::strrchr(pattern, '.');
  return a && b && std::strcmp(a + 1, b + 1) == 0;
}

// Puts ".." first, then folders, then the rest, each group by name. Two equal items give false
// both ways, as the sort requires.
bool CompareListItems(const CBrowseItem& a, const CBrowseItem& b) {
  const bool aUp = a.text == "..", bUp = b.text == "..";
  if (aUp != bUp) return aUp;
  const bool aFolder = a.type == kItemFolder, bFolder = b.type == kItemFolder;
  if (aFolder != bFolder) return aFolder;
  return ustrcmp(a.text.c_str(), b.text.c_str()) < 0;
}

bool IsArchiveName(const char* name) {
  const char* dot = name ? std::strrchr(name, '.') : nullptr;
  if (!dot || std::strlen(dot + 1) != 3) return false;
  const char* e = dot + 1;
  if (strcasecmp(e, "zqa") == 0) return true;
  const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(e[0])));
  // After a first character Z, L, E or a hex digit, two hex digits must follow: "z01", "L0F" and
  // "001" count, and so does "ace", whose letters are all hex digits. "exe" fails at the x. "zqa"
  // needs its own test above because q is not a hex digit.
  return (first == 'Z' || first == 'L' || first == 'E' || std::isxdigit(static_cast<unsigned char>(first))) &&
         std::isxdigit(static_cast<unsigned char>(e[1])) && std::isxdigit(static_cast<unsigned char>(e[2]));
}

void FillFileTypes(MAS::ComboBox* box, const char* filter) {
  box->List().DeleteAllItems();
  const std::string all = filter && *filter ? filter : "All files (*.*)";
  std::size_t from = 0;
  // The filter is split at '|' and each part becomes one entry with its patterns still in
  // brackets, where PatternsOf finds them later. An empty part gives an empty entry.
  while (from <= all.size()) {
    std::size_t bar = all.find('|', from);
    if (bar == std::string::npos) bar = all.size();
    box->List().InsertItem(new MAS::ListItemString(all.substr(from, bar - from).c_str()));
    from = bar + 1;
  }
  box->SetSelection(0);
}

// Serves two lists. With lookIn it fills the combo box, with the computer on top and the open
// folders below the current place; without it, it fills fileList with the places alone, and
// lookInBox may be null.
void FillPlaces(bool lookIn, MAS::ComboBox* lookInBox, MAS::ListBox* fileList, const LocationList& places,
                const BrowseLocation* current, const PathComponents& components) {
  MAS::ListBox* list = lookIn ? &lookInBox->List() : fileList;
  list->DeleteAllItems();
  if (lookIn) list->InsertItem(new CBrowseItem(nullptr, kItemComputer, false, nullptr, 0));
  ResetNextFreeDriveLetter();
  int currentAt = 0;
  for (const auto& p : places) {
    // The size before the insertion is the index the place is about to get. If the current place
    // is not found, index 0 stays selected.
    if (p.get() == current) currentAt = list->Size();
    list->InsertItem(new CBrowseItem(LocationLabel(p.get()).c_str(), kItemPlace, false, p.get(), lookIn ? 1 : 0));
  }
  if (!lookIn) {
    list->SetSelection(currentAt);
    return;
  }
  // The folders go in directly after the current place, each one below the last. With the current
  // place at 2 and the components usr and lib, they land at 3 and 4, later places move down by
  // two, and lib ends up selected.
  int at = currentAt;
  if (current) {
    int level = 2;
    for (const std::string& c : components)
      list->InsertItem(new CBrowseItem(c.c_str(), kItemFolder, false, const_cast<BrowseLocation*>(current), level++),
                       ++at);
  }
  lookInBox->SetSelection(at);
  lookInBox->Redraw();
}

void FillFileList(MAS::ListBox* fileList, BrowseLocation** place, std::int32_t depth, const PathComponents& components,
                  const MAS::ComboBox* fileTypeBox, std::int32_t* selectedIndex, const char* preselect,
                  const LocationList& places, bool busy) {
  if (busy) SetCursorOfMain(2);
  fileList->DeleteAllItems();
  if (CMainScreen* m = MainScreen()) m->Idle();
  // Without an open folder the list shows the places. FillPlaces needs the old place to select it,
  // so the pointer is cleared only afterwards. selectedIndex is not written on this path.
  if (depth <= 0 || !*place) {
    FillPlaces(false, nullptr, fileList, places, *place, components);
    fileList->ScrollToSelection();
    *place = nullptr;
    // The cursor is set back on this early way out as well as at the end.
    if (busy) SetCursorOfMain(4);
    return;
  }
  BrowseLocation* here = *place;
  const std::string folder = LocationPath(here, components, true);
  Items items;
  // Added before the device is opened, so the user can leave a folder that cannot be read.
  items.push_back(std::make_unique<CBrowseItem>("..", kItemFolder, false, here, 0));
  {
    // A place read through the driver whose device cannot be opened lists
    // nothing but the way back.
    CPlaceDevice device(here);
    if (device.Usable()) {
      BrowseSearch s;
      for (int r = FindFirstEntry(device.Block(), (folder + "*").c_str(), &s, kFindAll); r == 0;
           r = FindNextEntry(&s)) {
        // Of this search only real subfolders are kept; "." and ".." are skipped because the list
        // already has its own way back.
        if (!(s.data.attrib & kFindDirectory) || std::strcmp(s.data.name, ".") == 0 ||
            std::strcmp(s.data.name, "..") == 0)
          continue;
        items.push_back(std::make_unique<CBrowseItem>(s.data.name, kItemFolder, s.driverSearch && s.byteNames, here, 0));
      }
      FindCloseEntry(&s);
      const char* typeText = "All files (*.*)";
      if (fileTypeBox && fileTypeBox->Selection() >= 0) typeText = fileTypeBox->GetText();
      for (std::string piece : PatternsOf(typeText)) {
        // "*.*" becomes "*" so that names without a dot are found too.
        if (piece == "*.*") piece = "*";
        if (here->kind == kPlaceDriver) {
          ListFiles(folder + piece, &items, here);
          continue;
        }
        // Outside driver places, names may differ by case, so the lower and upper case forms are
        // searched in turn. A pattern that is the same in both, such as "*", is searched once, or
        // its files would appear twice.
        const std::string lower = Lower(piece), upper = Upper(piece);
        ListFiles(folder + lower, &items, here);
        if (upper != lower) ListFiles(folder + upper, &items, here);
      }
    }
  }
  // Sorting comes before the preselection, because the index found below must be the position in
  // the finished list.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return CompareListItems(*a, *b); });
  *selectedIndex = 0;
  // Looks for the first file whose name starts with the given text, ignoring case: "back" selects
  // "Backup.zqa". Folders are passed over, and without a match index 0, the way back, stays
  // selected.
  if (preselect && *preselect) {
    const std::size_t n = std::strlen(preselect);
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i]->type == kItemFile && strncasecmp(items[i]->text.c_str(), preselect, n) == 0) {
        *selectedIndex = static_cast<std::int32_t>(i);
        break;
      }
  }
  InsertAll(fileList, items);
  fileList->SetSelection(*selectedIndex);
  fileList->ScrollToSelection();
  if (busy) SetCursorOfMain(4);
}
