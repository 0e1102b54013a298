#pragma once
// The file browser: picks a file to open or a name to save to on any place
// (mounted partitions, partitions read through the driver, CD/DVD drives,
// network shares, the root folder and the well-known mount folders) and,
// when the caller allows it, creates, renames and deletes folders and files
// there.
#include <cstdint>
#include <memory>
#include <string>

#include "gui/browser/BrowserLists.h"
#include "gui/browser/Locations.h"
#include "gui/dialogs/InputDialogs.h"

// Flags of a browser.
enum : std::uint32_t {
  kBrowseFileOps = 0x01,    // New folder, Rename and Delete
  kBrowseNoCdDvd = 0x04,
  kBrowseNoDriver = 0x08,   // no partitions read through the driver
  kBrowseSave = 0x80,       // a name may be typed; an existing file must be confirmed
};

class CFileManagerDialog : public CTemplateWindow {
 public:
  // model null: the engine client's model of the current step.
  CFileManagerDialog(const char* title, const BrowseResult* start, const char* filter, std::uint32_t flags,
                     const CGuiComputer* model);
  ~CFileManagerDialog() override;
  // 0 confirmed, -1 otherwise.
  int Run(MAS::Dialog* parent);
  // The chosen place, its full path and the file name; false without a
  // name or a place.
  bool FillResult(BrowseResult* out);

  void MsgInitSkin() override;
  bool MsgClose() override;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;

  void UpdateButtons();
  int OpenListItem(int index);
  void LookInChanged(int index);

  std::uint32_t flags;
  const CGuiComputer* model;
  LocationList places;
  PathComponents components;
  std::int32_t depth = 0;
  BrowseLocation* place = nullptr;
  BrowseResult start;
  std::string fileName;
  bool haveFileName = false;
  std::int32_t selectedIndex = 0;
  int result = -1;
  bool opening = false, lookInBusy = false;

  MAS::ComboBox *lookInBox, *fileTypeBox;
  MAS::ListBox* fileList;
  MAS::EditBox* fileNameEdit;
  MAS::Button *openButton, *ejectButton, *newFolderButton, *renameButton, *deleteButton, *upButton;
  MAS::Label* infoLabel;

 private:
  void EnterPlace(BrowseLocation* chosen);
  void Refill(bool busy);
  void OpenSelected();
  void TakeSelectedFile();
  void ReportState();
};

// The operations of the browser's folder: each asks, works, reports a
// failure, and answers whether it was carried out (then the list is read
// again).
bool NewFolder(BrowseLocation* place, const PathComponents& components);
bool RenameSelected(MAS::ListBox* fileList, BrowseLocation* place, const PathComponents& components);
bool DeleteSelected(MAS::ListBox* fileList, BrowseLocation* place, const PathComponents& components);
// A name as messages show it: 80 bytes and "..." after a longer one.
std::string ShortName(const std::string& name);
