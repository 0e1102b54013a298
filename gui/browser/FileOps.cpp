// New folder, Rename and Delete of the file browser.
#include <cstdio>
#include <string>

#include "gui/GuiEnv.h"
#include "gui/browser/FileBrowser.h"
#include "gui/browser/PathOps.h"
#include "gui/dialogs/MessageBoxes.h"
#include "vossel/vossel.h"

namespace {
constexpr int kNameLimit = 512;

// The message with the name in it. The name is an argument, never part of
// the format: a name from a volume may hold "%".
std::string Format(std::uint32_t message, const std::string& name) {
  char text[kBrowsePathRoom + 512];
  std::snprintf(text, sizeof text, MessageText(message), ShortName(name).c_str());
  return text;
}

// Runs the work under the simple wait window.
template <class Work>
int Waiting(Work work) {
  ShowSimpleWait(MessageText(1717));
  const int r = work();
  CloseSimpleWait();
  return r;
}

// The device of a place read through the driver, or the reason nothing can
// be done there: its paths must never be taken for the running system's.
bool DeviceOrError(const CPlaceDevice& device, std::uint32_t message, const std::string& name) {
  if (device.Usable()) return true;
  ShowErrorMessage(Format(message, name).c_str(), getErrorDescription(0x10023));
  return false;
}
}  // namespace

std::string ShortName(const std::string& name) { return name.size() > 80 ? name.substr(0, 80) + "..." : name; }

bool NewFolder(BrowseLocation* place, const PathComponents& components) {
  CTextInputDialog input(MessageText(309), MessageText(309), true, true, kNameLimit);
  if (input.Run(GetMainDialog()) != 0) return false;
  const std::string name = input.Text();
  const std::string path = LocationPath(place, components, true) + name;
  CPlaceDevice device(place);
  if (!DeviceOrError(device, 1710, name)) return true;
  const int r = Waiting([&] { return MakeFolder(device.Block(), path.c_str()); });
  if (r == 2)
    ShowMessageBox(Format(1710, name).c_str(), MessageText(1709), 2, MessageText(147), true);
  else if (r == 1)
    ShowErrorMessage(Format(1710, name).c_str());
  return true;
}

bool RenameSelected(MAS::ListBox* fileList, BrowseLocation* place, const PathComponents& components) {
  const CBrowseItem* item = BrowseItemAt(*fileList, fileList->Selection());
  if (!item || item->text == "." || item->text == "..") return false;
  const std::string oldName = item->text;
  CTextInputDialog input(MessageText(310), oldName.c_str(), true, true, kNameLimit);
  if (input.Run(GetMainDialog()) != 0) return false;
  const std::string newName = input.Text();
  if (!ShowMessageBox(Format(1716, oldName).c_str(), nullptr, 1, MessageText(146), false)) return false;
  const std::string folder = LocationPath(place, components, true);
  CPlaceDevice device(place);
  if (!DeviceOrError(device, 1715, oldName)) return true;
  const int r = Waiting(
      [&] { return RenamePath(device.Block(), (folder + oldName).c_str(), (folder + newName).c_str()); });
  if (r != 0) ShowErrorMessage(Format(1715, oldName).c_str());
  return true;
}

bool DeleteSelected(MAS::ListBox* fileList, BrowseLocation* place, const PathComponents& components) {
  const CBrowseItem* item = BrowseItemAt(*fileList, fileList->Selection());
  if (!item || item->text == "." || item->text == "..") return false;
  const std::string name = item->text;
  const bool folder = item->type == kItemFolder;
  if (!ShowMessageBox(Format(folder ? 1713 : 1714, name).c_str(), nullptr, 1, MessageText(146), false)) return false;
  const std::string path = LocationPath(place, components, true) + name;
  CPlaceDevice device(place);
  if (!DeviceOrError(device, 1712, name)) return true;
  const int r = Waiting([&] { return DeletePath(device.Block(), path.c_str(), folder); });
  if (r != 0) ShowErrorMessage(Format(1712, name).c_str(), r == 2 ? MessageText(317) : nullptr);
  return true;
}
