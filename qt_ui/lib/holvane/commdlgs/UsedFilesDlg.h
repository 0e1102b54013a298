#pragma once
// The processes that hold files open on a volume, each with its open files,
// as the engine reports them for a used-files token, and the offer to close
// them all by dismounting the volume and retry.
#include <QDialog>
#include <QMap>
#include <QPixmap>
#include <QStringList>
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CCheckListControl;
class CLabelEx;
class CTaskDlgLabel;

// One process: its program and id. Two processes of one program are two
// entries.
struct UsedFilesProcess {
  QString path;
  std::uint32_t pid = 0;
  bool operator<(const UsedFilesProcess& o) const { return path != o.path ? path < o.path : pid < o.pid; }
};

struct UsedFilesList {
  QString device;
  QMap<UsedFilesProcess, QStringList> processes;
};

// The engine's request record: the token and where the answer is left.
struct UsedFilesRequest {
  std::uint32_t token = 0;
  std::uint32_t reserved = 0;
  const void* answer = nullptr;
};
static_assert(sizeof(UsedFilesRequest) == 16);

inline constexpr std::uint32_t kUsedFilesInvalidArgument = 0x01000001;

// Reads an answer buffer: its length, the device name, then per process the
// program, its id, its files and an empty text. False when the buffer is
// malformed before the first process (the list then holds what was read).
HOLVANE_API bool ParseUsedFilesAnswer(const void* answer, UsedFilesList* list);
HOLVANE_API std::uint32_t QueryUsedFiles(std::uint32_t token, UsedFilesList* list);
// "E:" for the drive whose device is that name, or "".
HOLVANE_API QString FindDriveLetterForDevice(const QString& device);
// A program's description from its version resource; "" without one.
HOLVANE_API QString GetFileDescription(const QString& path);
HOLVANE_API QPixmap GetShellIcon(const QString& path, bool small);

// Dismounts the volume of a device; false with the system's error number.
using VolumeDismounter = bool (*)(const QString& device, unsigned* error);
HOLVANE_API void SetVolumeDismounter(VolumeDismounter dismounter);

class HOLVANE_API UsedFilesDlg : public QDialog {
  Q_OBJECT
 public:
  explicit UsedFilesDlg(QWidget* parent = nullptr);
  void SetUsedFilesToken(std::uint32_t token);
  bool FillUsedFiles();
  void ShowList(const UsedFilesList& list);
  bool DismountVolume();
  CCheckListControl* List() const { return m_list; }
  CTaskDlgLabel* TaskLabel() const { return m_label; }
  CLabelEx* ForceDismountLink() const { return m_link; }

 public slots:
  void CloseBtn_clicked() { done(0); }
  void ForceDismountLink_Clicked();

 private:
  CTaskDlgLabel* m_label;
  CCheckListControl* m_list;
  CLabelEx* m_link;
  QString m_device;
  std::uint32_t m_token = 0;
};
