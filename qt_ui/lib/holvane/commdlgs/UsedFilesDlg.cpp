// The used-files dialog.
#include "qt_ui/lib/holvane/commdlgs/UsedFilesDlg.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSizeGrip>
#include <QVBoxLayout>
#include <cstring>

#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/CheckList.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/DialogParts.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

namespace {
constexpr DWORD kDismountVolume = FSCTL_DISMOUNT_VOLUME;
constexpr DWORD kNormalAttributes = 0x80;

// Reads the answer's items, never past its stated length.
class AnswerReader {
 public:
  explicit AnswerReader(const unsigned char* data) : m_data(data) { std::memcpy(&m_total, data, 4); }
  bool String(QString* out) {
    out->clear();
    std::uint32_t at = m_pos;
    std::u16string s;
    for (;;) {
      if (at + 2 > m_total) return false;
      char16_t c;
      std::memcpy(&c, m_data + at, 2);
      at += 2;
      if (!c) break;
      s.push_back(c);
    }
    m_pos = at;
    *out = QString::fromStdU16String(s);
    return true;
  }
  bool Number(std::uint32_t* out) {
    if (m_pos + 4 > m_total) return false;
    std::memcpy(out, m_data + m_pos, 4);
    m_pos += 4;
    return true;
  }
  bool AtEnd() const { return m_pos >= m_total; }

 private:
  const unsigned char* m_data;
  std::uint32_t m_total = 0;
  std::uint32_t m_pos = 4;
};

bool DismountDevice(const QString& device, unsigned* error) {
  // The volume is the drive whose device is exactly that name.
  for (char c = 'C'; c <= 'Z'; ++c) {
    char target[1024] = {};
    const char name[3] = {c, ':', 0};
    if (!QueryDosDeviceA(name, target, sizeof target) || device != QString::fromLocal8Bit(target)) continue;
    const char path[7] = {'\\', '\\', '.', '\\', c, ':', 0};
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           kNormalAttributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = 0;
      return false;
    }
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, kDismountVolume, nullptr, 0, nullptr, 0, &returned, nullptr);
    *error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return ok;
  }
  *error = 0;
  return false;
}
VolumeDismounter g_dismounter = &DismountDevice;
}  // namespace

void SetVolumeDismounter(VolumeDismounter dismounter) { g_dismounter = dismounter ? dismounter : &DismountDevice; }

bool ParseUsedFilesAnswer(const void* answer, UsedFilesList* list) {
  if (!answer || !list) return false;
  AnswerReader r(static_cast<const unsigned char*>(answer));
  if (!r.String(&list->device)) return false;
  if (list->device.isEmpty()) return true;
  // Every process is read, also after one without open files.
  while (!r.AtEnd()) {
    UsedFilesProcess process;
    if (!r.String(&process.path) || process.path.isEmpty() || !r.Number(&process.pid)) break;
    QStringList files;
    QString file;
    while (r.String(&file) && !file.isEmpty()) files << file;
    list->processes.insert(process, files);
  }
  return true;
}

std::uint32_t QueryUsedFiles(std::uint32_t token, UsedFilesList* list) {
  if (!token || !list) return kUsedFilesInvalidArgument;
  UsedFilesRequest request;
  request.token = token;
  const std::uint32_t e = CallStubAct(322, &request, sizeof request);
  if (e != 0) return e;
  if (request.answer) ParseUsedFilesAnswer(request.answer, list);
  CallStubAct(323, const_cast<void*>(request.answer), 4);
  return 0;
}

QString FindDriveLetterForDevice(const QString& deviceName) {
  const auto query = [](const QString& name) {
    char target[1024] = {};
    if (!QueryDosDeviceA(name.toLocal8Bit().constData(), target, 1023)) return QString();
    return QString::fromLocal8Bit(target).toLower();
  };
  QString device = deviceName.toLower();
  if (device.startsWith(QLatin1String("\\\\?\\"))) device = query(device.mid(4));
  if (device.isEmpty()) return QString();
  for (char c = 'C'; c <= 'Z'; ++c) {
    const QString letter = QStringLiteral("%1:").arg(QLatin1Char(c));
    if (query(letter) == device) return letter;
  }
  return QString();
}

QString GetFileDescription(const QString&) {
  // Programs here carry no version resource; the file name stands for them.
  return QString();
}

QPixmap GetShellIcon(const QString& path, bool small) {
  std::string local;
  if (!MapDrivePath(path.toLocal8Bit().constData(), &local)) return QPixmap();
  const QFileInfo info(QString::fromLocal8Bit(local.c_str()));
  if (!info.exists()) return QPixmap();
  const QIcon icon = QFileIconProvider().icon(info);
  const int s = small ? 16 : 32;
  return icon.isNull() ? QPixmap() : icon.pixmap(s, s);
}

UsedFilesDlg::UsedFilesDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("UsedFilesDlg");
  setSizeGripEnabled(true);
  setWindowTitle(GetProductInfoString(11));
  auto* layout = new QVBoxLayout(this);
  m_label = new CTaskDlgLabel(this, "TaskDlgLabel");
  m_label->SetIcon("opt_hb_exec_page_large.png");
  m_label->SetHasSubCaption(true);
  m_label->SetCaption(tr("View processes and files in use"));
  m_label->SetSubCaption(tr("You can view all files opened by running processes."));
  layout->addWidget(m_label);
  m_list = new CCheckListControl(this, "ProcessAndFilesList");
  m_list->setAllColumnsShowFocus(true);
  m_list->setRootIsDecorated(true);
  m_list->SetDrawLines(false);
  m_list->SetEnableToggleOnDblClick(true);
  m_list->AddColumn(CCheckListControl::kNoProperty, QString(), Qt::AlignLeft);
  m_list->header()->hide();
  layout->addWidget(m_list, 1);
  auto* row = new QHBoxLayout;
  m_link = new CLabelEx(this, "ForceDismountLink");
  m_link->SetHyperLinkMode(true);
  m_link->setText(tr("Close all opened files and retry the operation"));
  m_link->hide();
  auto* close = NamedButton(this, "CloseBtn", tr("&Close"));
  row->addWidget(m_link);
  row->addStretch(1);
  row->addWidget(close);
  layout->addLayout(row);
  connect(close, &QPushButton::clicked, this, &UsedFilesDlg::CloseBtn_clicked);
  connect(m_link, qOverload<>(&CLabelEx::Clicked), this, &UsedFilesDlg::ForceDismountLink_Clicked);
}

void UsedFilesDlg::SetUsedFilesToken(std::uint32_t token) {
  m_token = token;
  m_link->setVisible(token != 0);
}

bool UsedFilesDlg::FillUsedFiles() {
  if (!m_token) return false;
  UsedFilesList list;
  const std::uint32_t e = QueryUsedFiles(m_token, &list);
  if (e != 0) {
    IssueError(this, e, nullptr, nullptr);
    return false;
  }
  ShowList(list);
  return true;
}

void UsedFilesDlg::ShowList(const UsedFilesList& list) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_list->DeleteAllItems();
  m_device = list.device;
  const QString letter = FindDriveLetterForDevice(m_device);
  CCheckListItem* after = nullptr;
  for (auto it = list.processes.begin(); it != list.processes.end(); ++it) {
    auto* item = new CCheckListItem(m_list, QVariant(), after);
    item->RemoveCheckBox();
    const QString name = QFileInfo(QString(it.key().path).replace('\\', '/')).fileName() +
                         QStringLiteral(", PID %1").arg(it.key().pid);
    const QString description = GetFileDescription(it.key().path);
    item->setText(0, description.isEmpty() ? name : description + QStringLiteral(" (") + name + ')');
    const QPixmap icon = GetShellIcon(it.key().path, true);
    if (!icon.isNull()) item->setIcon(0, icon);
    CCheckListItem* childAfter = nullptr;
    for (const QString& file : it.value()) {
      auto* child = new CCheckListItem(item, QVariant(), childAfter);
      child->RemoveCheckBox();
      if (!letter.isEmpty() && file.startsWith(m_device, Qt::CaseInsensitive)) {
        const QString shown = letter + file.mid(m_device.size());
        child->setText(0, shown);
        const QPixmap fileIcon = GetShellIcon(shown, true);
        if (!fileIcon.isNull()) child->setIcon(0, fileIcon);
      } else {
        child->setText(0, file);
      }
      childAfter = child;
    }
    after = item;
  }
  if (!letter.isEmpty())
    m_label->SetSubCaption(tr("You can view all files opened on volume <b>%1</b> by running processes.").arg(letter));
  QApplication::restoreOverrideCursor();
}

bool UsedFilesDlg::DismountVolume() {
  unsigned error = 0;
  if (g_dismounter(m_device, &error)) return true;
  if (error) {
    const QString text = GetSystemErrorText(error);
    if (!text.isEmpty()) IssueErrorMessage(this, text);
  }
  return false;
}

void UsedFilesDlg::ForceDismountLink_Clicked() {
  const int answer = VandrelMsgBox(
      this, tr("Are you sure you want to close all opened files and retry?"),
      tr("All opened files, including running applications, will be closed. If you were in the middle of something, "
         "the <b>information you were working on might be lost.</b>"),
      QString(), QString(), kIconWarning, 3, 0x304, 0, QString(), nullptr);
  if (answer == 3 && DismountVolume()) {
    done(1);
    return;
  }
  FillUsedFiles();
}
