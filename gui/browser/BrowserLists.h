#pragma once
// The file browser's three lists: the file types of its filter, the look-in
// box (the places, with the folders of the current place below it) and the
// file list (the folders and files of the current folder, or the places at
// the "My computer" level), and their items.
#include <cstdint>
#include <string>

#include "gui/browser/Locations.h"
#include "platform/masking/masking.h"

enum BrowseItemType : std::int32_t { kItemFolder = 0, kItemFile = 1, kItemPlace = 2, kItemComputer = 3 };

class CBrowseItem : public MAS::ListItem {
 public:
  CBrowseItem(const char* name, std::int32_t type, bool convertName, BrowseLocation* place, std::int32_t level);
  const char* GetText() const override { return text.c_str(); }
  void Draw(MAS::Bitmap& canvas, int state) override;
  int h() const override;
  // What is drawn: the name, with its plain-ASCII form beside it for an
  // 8-bit name from the driver that holds other characters.
  const std::string& Shown() const { return convertName && !shownText.empty() ? shownText : text; }

  std::string text;
  std::string shownText;
  bool convertName = false;
  bool isArchive = false;
  std::int32_t type;
  std::int32_t level;
  BrowseLocation* place;  // the place of a place item, or where a folder or file lies; not owned
};

void FillFileTypes(MAS::ComboBox* box, const char* filter);
// Look-in mode fills the box with "My computer", the places and the folders
// of the current place; list mode fills the file list with the places.
void FillPlaces(bool lookIn, MAS::ComboBox* lookInBox, MAS::ListBox* fileList, const LocationList& places,
                const BrowseLocation* current, const PathComponents& components);
// The folders and files of the current folder that the selected file type
// admits, sorted; the places at depth 0 (then *place becomes null).
void FillFileList(MAS::ListBox* fileList, BrowseLocation** place, std::int32_t depth, const PathComponents& components,
                  const MAS::ComboBox* fileTypeBox, std::int32_t* selectedIndex, const char* preselect,
                  const LocationList& places, bool busy);
bool MatchesPattern(const char* name, const char* pattern);
bool CompareListItems(const CBrowseItem& a, const CBrowseItem& b);
bool IsArchiveName(const char* name);
const CBrowseItem* BrowseItemAt(const MAS::ListBox& list, int index);
