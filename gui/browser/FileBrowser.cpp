/*
 * Builds the browser dialog from a template table and drives it through its events. The current
 * position is held in place, components and depth, where depth 0 is the list of places and depth 1
 * the top of a place without path components. User actions change these three, then Refill or
 * FillFileList reads the lists again and UpdateButtons derives the button states from the result.
 * Confirming sets result to 0 before the window closes, because MsgClose and Run both read it. The
 * caller then fetches the choice with FillResult.
 */
#include "gui/browser/FileBrowser.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "bio/DiskDescription.h"
#include "gui/EngineClient.h"
#include "gui/GuiEnv.h"
#include "gui/GuiHelpers.h"
#include "gui/MainScreen.h"
#include "gui/browser/PathOps.h"
#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/MessageBoxes.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

namespace {
// The second column is the id that Item() looks up, so the ids here and in the constructor must
// stay in step. Some controls share space on purpose: Eject (207 to 262) overlaps Delete (181 to
// 263) in the row at 130, so they must not be shown together.
const DlgItemTemplate BrowserItems[] = {
    {DLG_SIZE, -1, 0, 0, 270, 184, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_PANEL, 70, 3, 3, 264, 178, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LIST, 20, 7, 22, 256, 121, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 85, 94, 130, 82, 14, 309, 0, 0, 0, {}, KEY_F7, 0, 0},
    {DLG_BUTTON, 86, 7, 130, 82, 14, 310, 0, 0, 0, {}, KEY_F6, 0, 0},
    {DLG_BUTTON, 87, 181, 130, 82, 14, 311, 0, 0, 0, {}, KEY_F8, 0, 0},
    {DLG_LABEL, -1, 8, 10, 65, 8, 1426, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, 29, 8, 149, 50, 8, 1427, 0, 0, 0, {}, 0, 0, 0},
    {DLG_EDIT, 30, 60, 147, 141, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_LABEL, -1, 8, 165, 50, 8, 1428, 0, 0, 0, {}, 0, 0, 0},
    {DLG_COMBO, 40, 60, 163, 141, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 50, 207, 146, 55, 14, 1429, 0, 0, 0, {}, 0, 0, 0},
    {DLG_BUTTON, 51, 207, 162, 55, 14, 1124, 0, 0, KEY_C, {KEY_C, 0, KEY_U, 0, KEY_A, 0, 0, KEY_C, 0}, 0, 0, 0},
    {DLG_BUTTON, 52, 207, 130, 55, 14, 571, 0, 0, 0, {}, KEY_F10, 0, 0},
    {DLG_LABEL, 53, 8, 133, 194, 8, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_FLATBUTTON, 80, 238, 7, 24, 12, 0, 0, 0, 0, {}, KEY_BACKSPACE, 0, 0},
    {DLG_FLATBUTTON, 81, 209, 7, 24, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_COMBO, 21, 55, 7, 178, 12, 0, 0, 0, 0, {}, 0, 0, 0},
    {DLG_END, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, 0, 0, 0},
};
// The first browser of the process clears the remembered location. Later ones keep it, so they can
// reopen where the last choice was made.
bool g_browserCreated = false;

// Showing also enables the widget, so a button that should be visible but grey has to be disabled
// after this call.
void Show(MAS::Widget* w, bool on) {
  if (on) {
    w->Unhide();
    w->Enable();
  } else {
    w->Hide();
    w->Disable();
  }
}

std::string ButtonText(std::uint32_t message, const char* key) { return std::string(MessageText(message)) + " (" + key + ")"; }
}  // namespace

// The widget pointers are valid only after BuildFrom, and the place list must exist before a start
// location can be looked up in it. The file list is not filled here but in MsgInitSkin.
CFileManagerDialog::CFileManagerDialog(const char* title, const BrowseResult* startRecord, const char* filter,
                                       std::uint32_t browseFlags, const CGuiComputer* givenModel)
    : flags(browseFlags) {
  if (!g_browserCreated) {
    RememberedLocation() = BrowseResult{};
    g_browserCreated = true;
  }
  // The model may remain null when none is given and there is no engine client.
  model = givenModel;
  if (!model)
    if (CEngineClient* c = EngineClient()) model = c->GetCurrentModel(false);
  DlgItemTemplate items[sizeof BrowserItems / sizeof BrowserItems[0]];
  std::memcpy(items, BrowserItems, sizeof items);
  BuildFrom(title, items, sizeof items);
  ClearFlag(MAS::W_RESIZABLE);
  lookInBox = static_cast<MAS::ComboBox*>(Item(21));
  fileList = static_cast<MAS::ListBox*>(Item(20));
  fileTypeBox = static_cast<MAS::ComboBox*>(Item(40));
  fileNameEdit = static_cast<MAS::EditBox*>(Item(30));
  openButton = static_cast<MAS::Button*>(Item(50));
  ejectButton = static_cast<MAS::Button*>(Item(52));
  infoLabel = static_cast<MAS::Label*>(Item(53));
  newFolderButton = static_cast<MAS::Button*>(Item(85));
  renameButton = static_cast<MAS::Button*>(Item(86));
  deleteButton = static_cast<MAS::Button*>(Item(87));
  upButton = static_cast<MAS::Button*>(Item(80));
  openButton->MakeExit();
  openButton->Disable();
  Show(ejectButton, false);
  newFolderButton->SetText(ButtonText(309, "F7").c_str());
  renameButton->SetText(ButtonText(310, "F6").c_str());
  deleteButton->SetText(ButtonText(311, "F8").c_str());
  if (!(flags & kBrowseFileOps))
    for (MAS::Widget* w : {newFolderButton, renameButton, deleteButton}) Show(w, false);
  fileNameEdit->SetText("", static_cast<int>(kBrowsePathRoom));
  fileNameEdit->SetType(MAS::EditBox::FILENAME);
  if (flags & kBrowseSave)
    openButton->SetText(MessageText(1430));
  else
    fileNameEdit->Disable();
  static_cast<CFlatButton*>(upButton)->SetIcon(0);
  static_cast<CFlatButton*>(Item(81))->SetIcon(8);
  // This button spans 209 to 233 and would cover the right end of the look-in box, which spans 55
  // to 233.
  Item(81)->Hide();
  lookInBox->SetListHeight(240);
  lookInBox->Enable();
  fileTypeBox->Enable();
  Item(51)->MakeExit();
  FillFileTypes(fileTypeBox, filter);
  BuildLocationList(model, &places, flags);

  if (startRecord) {
    // Works on a copy, since the lookup and the fallback below rewrite the record.
    start = *startRecord;
    start.location.partition = nullptr;  // a caller's pointer is not trusted; the place is found by its numbers
    place = FindStartLocation(&start, places);
    const BrowseResult& remembered = RememberedLocation();
    // The remembered location is the second choice. FillResult stores it without its partition
    // pointer, so the partition is looked up again by disk and partition number before the search
    // is repeated.
    if (!place && ((start.location.kind == kPlaceDriver && !start.location.partition) || remembered.path[0])) {
      const BrowseLocation& r = remembered.location;
      start.location = r;
      start.location.partition = FindModelPartition(r.disk, r.partitionNumber, true, r.topLevel != 0);
      std::snprintf(start.path, sizeof start.path, "%s", remembered.path);
      place = FindStartLocation(&start, places);
    }
    // A path that matched no place is still tried, under the first place of the list.
    if (!place && start.path[0] && !places.empty()) place = places.front().get();
  }
  // A path sets both components and depth. A place without a path opens at its top, depth 1. With
  // neither, depth stays 0 and the browser starts with the list of places.
  if (place && start.path[0]) SetPathComponents(start.path, &components, &depth, place);
  else if (place) depth = 1;
  FillPlaces(true, lookInBox, fileList, places, place, components);
  if (start.fileName[0]) {
    fileNameEdit->SetText(start.fileName, static_cast<int>(kBrowsePathRoom));
    fileName = fileNameEdit->GetText();
    haveFileName = true;
  }
  UpdateButtons();
}

// Empties the published state keys in one call, so that they do not go on describing a dialog that
// is gone.
CFileManagerDialog::~CFileManagerDialog() {
  std::vector<std::pair<std::string, std::string>> gone;
  for (const char* key : {"browser", "browser.items", "browser.selected", "browser.lookin", "browser.depth",
                          "browser.kind", "browser.path", "browser.file", "browser.buttons", "browser.focus"})
    gone.emplace_back(key, "");
  SetUiStates(gone);
}

// The list is filled once the base class has set up the skin. The buttons follow because they
// depend on the selection and on place, which FillFileList may set to null.
void CFileManagerDialog::MsgInitSkin() {
  CTemplateWindow::MsgInitSkin();
  FillFileList(fileList, &place, depth, components, fileTypeBox, &selectedIndex, fileName.c_str(), places, false);
  UpdateButtons();
}

// The result starts at -1, so closing in any way other than a confirmation reports -1. The focus
// starts on Open when a name was already supplied, otherwise on the file list.
int CFileManagerDialog::Run(MAS::Dialog* parent) {
  result = -1;
  SetUiState("browser", Title());
  ReportState();
  Popup(parent, x(), y(), openButton->Disabled() ? static_cast<MAS::Widget*>(fileList) : openButton);
  SetUiState("browser", "");
  return result;
}

// Besides filling the record this updates the remembered location, also when MsgClose calls it and
// the user then declines to overwrite.
bool CFileManagerDialog::FillResult(BrowseResult* out) {
  if (!haveFileName || !place || !out) return false;
  *out = BrowseResult{};
  out->location = *place;
  const std::string path = LocationPath(place, components, false);
  BrowseResult& remembered = RememberedLocation();
  remembered.location = *place;
  // The remembered record outlives this dialog and its model, so it keeps no pointer to a
  // partition.
  remembered.location.partition = nullptr;
  // An empty path is stored as "/", because the constructor takes an empty remembered path to mean
  // that nothing is remembered. In the result, an empty path and the name "a.img" give "/a.img".
  std::snprintf(remembered.path, sizeof remembered.path, "%s", path.empty() ? "/" : path.c_str());
  std::snprintf(out->fileName, sizeof out->fileName, "%s", fileName.c_str());
  std::snprintf(out->path, sizeof out->path, "%s/%s", path.c_str(), fileName.c_str());
  return true;
}

// Answers whether the window may close. Only a confirmed save is checked. If the file exists and
// the user declines, the window stays open.
bool CFileManagerDialog::MsgClose() {
  if (result != 0 || !(flags & kBrowseSave)) return true;
  BrowseResult work;
  if (!FillResult(&work)) return true;
  bool exists;
  {
    // The inner block ends the device object's life before the question is shown.
    CPlaceDevice device(place);
    exists = device.Usable() && PathExists(device.Block(), work.path);
  }
  if (!exists) return true;
  char text[kBrowsePathRoom + 256];
  std::snprintf(text, sizeof text, MessageText(511), work.fileName);
  if (ShowMessageBox(text, nullptr, 1, MessageText(146), true)) return true;
  // Withdraws the confirmation, so that a later Cancel is not reported as a confirmed choice.
  result = -1;
  return false;
}

// Derives all button states anew from the look-in selection, place, depth, list selection and file
// name. Call it after a change to any of these; it also redraws and publishes the state.
void CFileManagerDialog::UpdateButtons() {
  const CBrowseItem* look = BrowseItemAt(lookInBox->List(), lookInBox->Selection());
  const bool cd = look && look->type == kItemPlace && look->place && look->place->kind == kPlaceCdDvd && depth > 0;
  // Never true together with cd, as the file operation buttons and the Eject row use the same
  // space.
  const bool ops = (flags & kBrowseFileOps) && depth > 0 && !cd;
  if (cd) {
    Show(ejectButton, true);
    infoLabel->Unhide();
    infoLabel->SetText(CdDvdInfoText(look->place).c_str());
  } else {
    Show(ejectButton, false);
    infoLabel->SetText(" ");
    infoLabel->Hide();
  }
  // The list begins at 22. A height of 105 ends it at 127 and leaves the row at 130 free for
  // buttons; 121 lets it run to 143, just above the name field at 147.
  fileList->h(dialogTemplate.ScaleY(cd || ops ? 105 : 121));
  for (MAS::Widget* w : {newFolderButton, renameButton, deleteButton}) Show(w, ops);
  if (ops) {
    const CBrowseItem* item = BrowseItemAt(*fileList, fileList->Selection());
    const bool named = item && item->text != "." && item->text != "..";
    // Show has just enabled both buttons, so they are greyed here when nothing is selected or the
    // entry is "." or "..". New folder needs no selection and stays enabled.
    if (!named) {
      renameButton->Disable();
      deleteButton->Disable();
    }
  }
  if (haveFileName && !fileName.empty() && place && depth > 0)
    openButton->Enable();
  else
    openButton->Disable();
  if (depth > 0)
    upButton->Enable();
  else
    upButton->Disable();
  Redraw();
  ReportState();
}

// Publishes the dialog's state as text, with the list entries joined by "|".
void CFileManagerDialog::ReportState() {
  if (!Running() && !Contains(*fileList)) return;
  std::string items;
  for (int i = 0; i < fileList->Size(); ++i) items += (i ? "|" : "") + std::string(fileList->GetItem(i)->GetText());
  const CBrowseItem* sel = BrowseItemAt(*fileList, fileList->Selection());
  std::string buttons;
  // Each button is written as h for hidden, 0 for disabled or 1 for enabled, and hidden wins. A
  // plain open dialog inside a folder with no name chosen gives "open=0 up=1 newfolder=h rename=h
  // delete=h eject=h".
  for (auto [name, w] : {std::pair{"open", static_cast<MAS::Widget*>(openButton)}, {"up", upButton},
                         {"newfolder", newFolderButton}, {"rename", renameButton}, {"delete", deleteButton},
                         {"eject", ejectButton}})
    buttons += std::string(buttons.empty() ? "" : " ") + name + "=" + (w->Hidden() ? "h" : w->Disabled() ? "0" : "1");
  SetUiStates({{"browser.items", items},
               {"browser.selected", sel ? sel->text : ""},
               {"browser.lookin", lookInBox->GetText()},
               {"browser.depth", std::to_string(depth)},
               {"browser.kind", std::to_string(place ? place->kind : 0)},
               {"browser.path", place ? LocationPath(place, components, false) : ""},
               {"browser.file", fileName},
               {"browser.buttons", buttons}});
}

// The look-in box is filled first, while place is still set; FillFileList sets it to null at depth
// 0.
void CFileManagerDialog::Refill(bool busy) {
  FillPlaces(true, lookInBox, fileList, places, place, components);
  FillFileList(fileList, &place, depth, components, fileTypeBox, &selectedIndex, fileName.c_str(), places, busy);
}

// The old components belong to the previous place and are dropped first. Depth 1 with no
// components is the default, which SetPathComponents replaces for places that have a path.
void CFileManagerDialog::EnterPlace(BrowseLocation* chosen) {
  components.clear();
  place = chosen;
  depth = 1;
  // Folder places start at their folder, mounted partitions at their mount
  // folder; a partition read through the driver at its root.
  if (place && place->kind >= kPlaceRoot && place->kind <= kPlaceShare && place->kind != 9)
    SetPathComponents(place->path, &components, &depth, place);
  else if (place && place->partition)
    SetPathComponents(place->partition->info.mountPath, &components, &depth, place);
}

// For a file only the name is taken over; confirming is left to OpenSelected. A place or folder
// moves the position and reads both lists again. Returns -1 only when ".." cannot go up, and then
// the lists are left as they are.
int CFileManagerDialog::OpenListItem(int index) {
  const CBrowseItem* item = BrowseItemAt(*fileList, index);
  if (index < 0 || !item) return 0;
  selectedIndex = index;
  if (item->type == kItemFile) {
    fileNameEdit->SetText(item->text.c_str(), static_cast<int>(kBrowsePathRoom));
    fileName = item->text;
    haveFileName = true;
    return 0;
  }
  if (item->type == kItemPlace) {
    EnterPlace(item->place);
  } else if (item->type == kItemFolder) {
    if (item->text == "..") {
      if (!GoUp(&depth, &components, place)) return -1;
    } else {
      // Components and depth must change together. Entering "boot" from depth 1 with no components
      // gives one component and depth 2.
      components.push_back(item->text);
      ++depth;
    }
  }
  Refill(true);
  return 0;
}

void CFileManagerDialog::LookInChanged(int index) {
  const CBrowseItem* item = BrowseItemAt(lookInBox->List(), index);
  if (!item) return;
  if (item->type == kItemComputer) {
    components.clear();
    // place is left set here; the refill below clears it because depth is 0.
    depth = 0;
  } else if (item->type == kItemPlace) {
    EnterPlace(item->place);
  } else if (item->type == kItemFolder && !IsAtLocationTop(components, place)) {
    // A folder at level n keeps n - 1 components. With usr, share and doc open, choosing level 3
    // keeps usr and share and lowers depth by one; levels below 2 keep none.
    const std::size_t keep = item->level >= 2 ? static_cast<std::size_t>(item->level - 1) : 0;
    while (components.size() > keep) {
      components.pop_back();
      --depth;
    }
  }
  Refill(true);
}

// While opening is set, nested calls return at once and HandleEvent ignores the list's select and
// activate messages, which would otherwise update the buttons in the middle of a refill.
void CFileManagerDialog::OpenSelected() {
  if (opening) return;
  opening = true;
  const int index = fileList->Selection();
  const CBrowseItem* item = BrowseItemAt(*fileList, index);
  // Noted before OpenListItem, because a refill may replace the items and leave the pointer stale.
  const bool isFile = item && item->type == kItemFile;
  OpenListItem(index);
  opening = false;
  if (isFile) {
    // Set before Close, so that MsgClose sees a confirmation and can ask about overwriting.
    result = 0;
    Close(openButton);
    return;
  }
  UpdateButtons();
}

// Makes the selected file the current name without confirming it. With a folder or place selected,
// the earlier name is kept.
void CFileManagerDialog::TakeSelectedFile() {
  const CBrowseItem* item = BrowseItemAt(*fileList, fileList->Selection());
  if (!item || item->type != kItemFile) return;
  selectedIndex = fileList->Selection();
  fileNameEdit->SetText(item->text.c_str(), static_cast<int>(kBrowsePathRoom));
  fileName = item->text;
  haveFileName = true;
  UpdateButtons();
}

// The dialog updates its own state first and passes the message to the base class last. For Open,
// an exit button, result is thus already 0 when the base class handles the click.
void CFileManagerDialog::HandleEvent(MAS::Widget& obj, int msg, int arg1, int arg2) {
  const bool fromList = &obj == fileList;
  if (msg == MAS::MSG_GOTFOCUS) {
    // The state file names the widget with the keys, for tests.
    const std::pair<const MAS::Widget*, const char*> names[] = {
        {fileList, "list"},       {fileNameEdit, "name"},   {fileTypeBox, "type"},     {lookInBox, "lookin"},
        {openButton, "open"},     {Item(51), "cancel"},     {upButton, "up"},          {newFolderButton, "newfolder"},
        {renameButton, "rename"}, {deleteButton, "delete"}, {ejectButton, "eject"}};
    for (const auto& [w, name] : names)
      if (w == &obj) SetUiState("browser.focus", name);
  }
  if (msg == MAS::MSG_ACTIVATE) {
    if (&obj == fileTypeBox) {
      FillFileList(fileList, &place, depth, components, fileTypeBox, &selectedIndex, fileName.c_str(), places, true);
      UpdateButtons();
    } else if (&obj == lookInBox && !lookInBusy) {
      // LookInChanged refills this same box, so the flag keeps an activation raised by the refill
      // from changing the position again.
      lookInBusy = true;
      LookInChanged(arg1);
      UpdateButtons();
      MoveFocus(0);
      lookInBusy = false;
    } else if (&obj == upButton) {
      GoUp(&depth, &components, place);
      Refill(true);
      UpdateButtons();
    } else if (&obj == openButton) {
      fileName = fileNameEdit->GetText();
      haveFileName = true;
      result = 0;
    } else if (&obj == newFolderButton || &obj == renameButton || &obj == deleteButton) {
      bool done;
      if (&obj == newFolderButton)
        done = NewFolder(place, components);
      else if (&obj == renameButton)
        done = RenameSelected(fileList, place, components);
      else
        done = DeleteSelected(fileList, place, components);
      // True also after a failed operation, which has already shown its message; false means it
      // was cancelled or had no usable selection. The folder itself has not changed, so only the
      // file list is read again.
      if (done) {
        FillFileList(fileList, &place, depth, components, fileTypeBox, &selectedIndex, fileName.c_str(), places,
                     true);
        UpdateButtons();
      }
    } else if (&obj == ejectButton) {
      const CBrowseItem* look = BrowseItemAt(lookInBox->List(), lookInBox->Selection());
      if (look && look->place && look->place->kind == kPlaceCdDvd) EjectCDROM(look->place->index);
    } else if (fromList && !opening) {
      UpdateButtons();
    }
  } else if (msg == MAS::MSG_SELECT && fromList && !opening) {
    UpdateButtons();
  } else if (msg == MAS::MSG_CHAR && fromList) {
    UpdateButtons();
    // The scan code is in bits 8 to 15 of the key value: 0x430D yields 0x43.
    const int scan = (arg1 >> 8) & 0xFF;
    if (scan == KEY_ENTER || scan == KEY_ENTER_PAD) {
      OpenSelected();
      // Reached with 0 only for a confirmed file. Entering a folder leaves result at -1 and
      // continues below.
      if (result == 0) return CTemplateWindow::HandleEvent(obj, msg, arg1, arg2);
    }
  } else if (msg == MAS::MSG_DCLICK && fromList) {
    OpenSelected();
  } else if (msg == MAS::MSG_LOSTFOCUS && &obj == fileNameEdit) {
    fileName = fileNameEdit->GetText();
    haveFileName = true;
    UpdateButtons();
  } else if (msg == MAS::MSG_CHAR && &obj == fileNameEdit) {
    // A typed name can be confirmed at once.
    fileName = fileNameEdit->GetText();
    haveFileName = true;
    UpdateButtons();
  }
  // Moving through the list by keyboard carries the selected file into the name field. Once a
  // choice is confirmed this is skipped, so the name cannot change any more.
  if (fromList && (msg == MAS::MSG_CHAR || msg == MAS::MSG_ACTIVATE) && result != 0) TakeSelectedFile();
  CTemplateWindow::HandleEvent(obj, msg, arg1, arg2);
}
