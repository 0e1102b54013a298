// The engine's questions: code -> prompt -> answer.
#include "qt_ui/lib/holvane/progress/Prompts.h"

#include <QApplication>
#include <QDir>
#include <cstring>

#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/DefragReportDlg.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FailureDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/QuestionDialogs.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "vossel/vossel.h"

namespace {

// The engine's archive-password field and the merged partition's name field.
constexpr int kArchivePasswordField = PasswordDlg::kMaxPasswordBytes + 1;
constexpr int kArchivePasswordChars = 13;
constexpr int kMergedNameField = 63;

// Button words: id in the low byte, 0x100 default, 0x200 escape.
constexpr unsigned kYes = 3, kNo = 4, kOk = 1, kCancel = 2, kAbort = 5, kRetry = 6, kIgnore = 7, kIgnoreAll = 8,
                   kClose = 12, kContinue = 15, kTryAgain = 16;
constexpr unsigned kDefault = 0x100, kEscape = 0x200;

struct Warning {
  const char* title;
  const char* text;
  unsigned button1, button2;
};
constexpr unsigned kPairA1 = kYes, kPairA2 = kNo | kDefault | kEscape;
constexpr unsigned kPairB1 = kYes | kDefault, kPairB2 = kNo | kEscape;
constexpr unsigned kPairC1 = kClose | kDefault | kEscape;

const Warning kOperationWarnings[24] = {
    {"Delete extended partition?", "This is the extended partition! All logical partitions inside it <b>will be deleted!</b>", kPairA1, kPairA2},
    {"Hide extended partition?", "This is the extended partition! All logical partitions inside it  <b>will be hidden!</b>", kPairA1, kPairA2},
    {"Delete bootable partition?", "Bootable partition is about to be deleted. Your computer may no longer boot correctly.", kPairA1, kPairA2},
    {"Remove bootable partition?", "You will have no bootable partitions. Your computer may no longer boot correctly.", kPairA1, kPairA2},
    {"Hide partition?", "You will have no accessible partitions. Your computer may no longer work correctly.", kPairA1, kPairA2},
    {"Create primary partition?", "You will have more than one primary partitions.", kPairB1, kPairB2},
    {"Mark partition as active?", "You will have more than one partition marked as active, which might render your system <b>unbootable</b>.", kPairA1, kPairA2},
    {"Format partition with FAT32?", "FAT32 is accessible only under <b>Windows family OS</b> !", kPairB1, kPairB2},
    {"Format partition as HPFS?", "HPFS is accessible only under <b>OS/2</b> !", kPairB1, kPairB2},
    {"Move partition?", "Your hard disk cannot have more than four primary partitions! The source partition can only be moved, not copied.", kPairA1, kPairA2},
    {"Hide partition?", "New partition <b>will be hidden.</b>", kPairA1, kPairA2},
    {"Insufficient disk space", "Target disk is too small! Not all partitions will be copied/restored! Would you like to continue?", kPairA1, kPairA2},
    {"Continue to copy disk?", "Target hard disk is not free! All hard disk contents <b>will be lost!</b>", kPairA1, kPairA2},
    {"Continue to copy the partition?", "Copy destination is not free! The content of the partition <b>will be lost!</b>", kPairA1, kPairA2},
    {nullptr, nullptr, 0, 0},
    {nullptr, nullptr, 0, 0},
    {"Operation will destroy the data. Would you like to continue?", "All the old data <b>will be lost!</b>", kPairA1, kPairA2},
    {"Continue to copy the partition?", "All the data up to the end of tape <b>will be lost!</b>", kPairA1, kPairA2},
    {"Cannot change SID", "Cannot perform SID changing on local disk in Windows mode. Please use DOS SID changer utility.", kPairC1, 0},
    {"Continue to resize the partition?", "There are lost clusters on this partition. All these clusters will be removed during resize operation!", kPairA1, kPairA2},
    {"Delete the system partition?", "You are <b>about to destroy</b> the partition with current OS! Your computer may no longer boot correctly.", kPairA1, kPairA2},
    {"Format partition with NTFS?", "NTFS is accessible only under <b>Windows NT/2000/XP/Vista!</b>", kPairB1, kPairB2},
    {"Format partition with Linux file system?", "This file system is accessible only under <b>Linux</b> !", kPairA1, kPairA2},
    {"Would you like to abort defragmentation?", "You <b>may lose your data</b> if you abort defragmentation now!", kPairA1, kPairA2},
};

QString TrPrompt(const char* text) { return QObject::tr(text); }

int Box(QWidget* parent, const QString& title, const QString& text, unsigned icon, unsigned b1, unsigned b2 = 0,
        unsigned b3 = 0) {
  return VandrelMsgBox(parent, title, text, QString(), QString(), icon, b1, b2, b3, QString(), nullptr);
}

// Question 1: every warning whose bit is set is shown, lowest bit first; one
// No ends the question. (Showing only the lowest bit let one Yes consent to
// warnings the user never saw.)
int OperationWarnings(QWidget* parent, std::uint32_t bits) {
  bits &= 0xFFFFFF;
  if (bits == 0) return Box(parent, TrPrompt("Are you sure?"), QString(), kIconWarning, kPairA1, kPairA2) == kYes ? 1 : 0;
  for (int bit = 0; bit < 24; ++bit) {
    if (!(bits & (1u << bit))) continue;
    const Warning& w = kOperationWarnings[bit];
    int pressed;
    if (!w.title) pressed = Box(parent, TrPrompt("Are you sure?"), QString(), kIconWarning, kPairA1, kPairA2);
    else pressed = Box(parent, TrPrompt(w.title), TrPrompt(w.text), kIconWarning, w.button1, w.button2);
    if (pressed != kYes) return 0;
  }
  return 1;
}

int InsufficientSpace(QWidget* parent, int reason) {
  if (reason < 0 || reason > 2) return 1;
  const QString text =
      reason == 1
          ? TrPrompt("The amount of free space on the destination is less then the amount of data on the source disk/partition.<br>Due to the compression the image may take less space.<br>If it does not fit it will be splitted into several parts and you will be prompted to find a destination for subsequent parts.")
          : TrPrompt("The image file you are creating will be larger than the amount of free space on the destination.<br>It will be splitted into several parts and you will be prompted to find a destination for subsequent parts.");
  const QString title = TrPrompt("Insufficient disk space. Would you like to continue?");
  if (reason == 2)
    return Box(parent, title, text, kIconWarning, kContinue | kDefault, kAbort | kEscape) == kContinue ? 1 : 0;
  const int pressed = Box(parent, title, text, kIconWarning, kContinue | kDefault, kRetry, kAbort | kEscape);
  return pressed == kContinue ? 1 : pressed == kRetry ? 2 : 0;
}

int EngineMessage(QWidget* parent, std::uint32_t word) {
  const char* message = getMessage(word & 0xFFFFFF);
  const QString title = message ? QString::fromUtf8(message) : QString();
  const unsigned buttons = (word >> 28) & 3;
  unsigned first = kOk, second = 0;
  if (buttons == 1) first = kYes, second = kNo;
  else if (buttons == 2) first = kOk, second = kCancel;
  if (second == 0) {
    first |= kDefault | kEscape;
  } else if (word & (1u << 27)) {
    second |= kDefault;
    first |= kEscape;
  } else {
    first |= kDefault;
    second |= kEscape;
  }
  static const unsigned icons[4] = {kIconWarning, kIconError, kIconInfo, kIconQuestion};
  const int pressed = Box(parent, title, QString(), icons[(word >> 30) & 3], first, second);
  return pressed == static_cast<int>(first & 0xFF) ? 1 : 0;
}

// Questions 11 and 14: the chosen path goes into the engine's buffer, which
// held the expected path.
int ArchiveVolumePath(QWidget* parent, char* buffer, unsigned dialogFlags, IQuestion* question) {
  QString path = QString::fromUtf8(buffer, static_cast<int>(strnlen(buffer, kEnginePathBufferSize - 1)));
  if (path.startsWith('/')) path = path.mid(path.lastIndexOf('/') + 1);
  FileDlgParams params;
  params.controlFlags = 7;
  params.rootMask = 27;
  params.dialogFlags = dialogFlags;
  params.enumerator = dynamic_cast<IFsItemEnum*>(question);
  params.caption = (dialogFlags & 1) ? TrPrompt("Please specify where to store next archive volume")
                                     : TrPrompt("Please specify where to find next archive volume");
  params.fileName = path;
  buffer[0] = '\0';
  if (!GetFileName(parent, &params)) return 0;
  const QByteArray chosen = params.result.toUtf8();
  if (static_cast<std::size_t>(chosen.size()) >= kEnginePathBufferSize) return 0;
  std::memcpy(buffer, chosen.constData(), static_cast<std::size_t>(chosen.size()) + 1);
  return 1;
}

std::uint32_t Word(const void* data, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(data) + offset, 4);
  return v;
}

QString DecimalName(const void* data, std::size_t offset) {
  const char* p = static_cast<const char*>(data) + offset;
  return QString::fromUtf8(p);
}

}  // namespace

int RunQuestionPrompt(QWidget* parent, unsigned code, void* data, const QString& text, IQuestion* question) {
  if (!parent) parent = QApplication::activeWindow();
  CWaitCursor lifted(true);
  const auto value = [data] { return static_cast<int>(reinterpret_cast<std::intptr_t>(data)); };
  switch (code) {
    case 1:
      return OperationWarnings(parent, static_cast<std::uint32_t>(value()));
    case 2:
      return ShowDiskIOFailureDlg(parent, static_cast<quint32>(value()));
    case 32: {
      // The engine's password field: 13 characters at most, and never more
      // bytes than the field holds with its terminating zero.
      if (!data) return 0;
      auto* field = static_cast<char*>(data);
      std::memset(field, 0, kArchivePasswordField);
      QString password;
      if (!AskArchivePassword(parent, &password)) return 0;
      const QByteArray bytes = CutUtf8(password.left(kArchivePasswordChars), kArchivePasswordField - 1);
      std::memcpy(field, bytes.constData(), static_cast<std::size_t>(bytes.size()));
      return 1;
    }
    case 53: {
      if (!data) return RefusalAnswer(code);
      if (GetProductFlags() & 4) return 1;
      const auto* report = static_cast<const FsReport*>(data);
      if (report->flag1 || report->flag2) return 1;
      return ShowDefragReportDlg(parent, text, report) ? 1 : 0;
    }
    case 55: {
      if (!data) return 0;
      auto* field = static_cast<char*>(data);
      const QString current = QString::fromUtf8(field, static_cast<int>(qstrnlen(field, kMergedNameField)));
      QString name;
      if (!AskFolderName(QString(), QString(),
                         TrPrompt("Can not use name <b>%1</b> for merged partition, cause this name is already in use! Please enter new name.")
                             .arg(current.toHtmlEscaped()),
                         "warning_large.png", parent, &name))
        return 0;
      const QByteArray bytes = CutUtf8(name, kMergedNameField - 1);
      std::memset(field, 0, kMergedNameField);
      std::memcpy(field, bytes.constData(), static_cast<std::size_t>(bytes.size()));
      return 1;
    }
    case 0xF0001: {
      const int result = ShowTransferErrorDlg(parent, text);
      return result == 2 ? 1 : result == 3 ? 2 : 0;
    }
    case 4:
      return Box(parent, TrPrompt("Some operations from the previous session should be completed. Continue?"),
                 TrPrompt("The previous session of <ProductShortName> has been unexpectedly interrupted. To avoid a possible data loss, please complete unfinished operations."),
                 kIconWarning, kYes | kDefault, kNo | kEscape) == kYes ? 1 : 0;
    case 7:
      return Box(parent, TrPrompt("Would you like to convert FAT16 to FAT32 ?"), QString(), 0, kYes | kDefault,
                 kNo | kEscape) == kYes ? 1 : 0;
    case 8: {
      const QString body = data ? TrPrompt("Please insert next disk with file <b>%1</b>").arg(QString::fromUtf8(static_cast<const char*>(data)))
                                : TrPrompt("Please insert next disk");
      return Box(parent, TrPrompt("A next disk is required. Do you want to continue the operation?"), body, kIconInfo,
                 kContinue | kDefault, kCancel | kEscape) == kContinue ? 1 : 0;
    }
    case 11:
    case 14:
      if (!data) return 0;
      return ArchiveVolumePath(parent, static_cast<char*>(data), code == 11 ? 3 : 2, question);
    case 34:
      return InsufficientSpace(parent, value());
    case 51: {
      const int n = value();
      const QString body = n <= 1 ? TrPrompt("There is a <b>bad block</b> on the target volume. This can prevent full defragmentation of the volume.")
                                  : TrPrompt("There are <b>%1 bad blocks</b> on the target volume. This can prevent full defragmentation of the volume.").arg(n);
      return Box(parent, TrPrompt("Bad blocks were found during defragmentation. Would you like to continue?"), body,
                 kIconWarning, kPairA1, kPairA2) == kYes ? 1 : 0;
    }
    case 52: {
      if (!data) return 0;
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      std::uint16_t hasName;
      std::memcpy(&hasName, bytes + 4, 2);
      const QString name = hasName ? DecimalName(data, 7) : QString();
      const QString body = bytes[6] ? TrPrompt("Folder <b>%1</b> cannot be defragmented because of bad blocks. The folder will consist of <b>%2</b> fragments.")
                                    : TrPrompt("File <b>%1</b> cannot be defragmented because of bad blocks. The file will consist of <b>%2</b> fragments.");
      return Box(parent, TrPrompt("Full defragmentation cannot be completed due to bad blocks. Would you like to continue?"),
                 body.arg(name).arg(Word(data, 0)), kIconWarning, kPairA1, kPairA2) == kYes ? 1 : 0;
    }
    case 54:
      Box(parent, TrPrompt("You do not need to defragment this volume."), QString(), kIconInfo, kClose | kDefault | kEscape);
      return 0;
    case 56:
    case 57: {
      const char* title = code == 56 ? "Unable to merge security descriptors of %1 files." : "Unable to merge object id attribute of %1 files.";
      const char* body = code == 56 ? "Do you want to continue and let these files to have default full access security?"
                                    : "Do you want to continue and remove these attributes?";
      return Box(parent, TrPrompt(title).arg(value()), TrPrompt(body), kIconWarning, kPairA1, kPairA2) == kYes ? 1 : 0;
    }
    case 258:
      if (value() == 1)
        return Box(parent, TrPrompt("Insert a new disc in CD-RW or DVD-RW drive"),
                   TrPrompt("Media is not valid for writing. Please insert another disc to continue."), kIconInfo,
                   kTryAgain | kDefault, kCancel | kEscape) == kTryAgain ? 1 : 0;
      if (value() == 2) return ShowEmptyMediaDlg(parent, text);
      return 0;
    case 259: {
      if (!data) return RefusalAnswer(code);
      const int pressed = Box(parent, TrPrompt("Integrity error has occured"),
                              TrPrompt("Archive integrity error between sectors: <b>%1</b> and <b>%2</b> !").arg(Word(data, 0)).arg(Word(data, 4)),
                              kIconError, kIgnore, kIgnoreAll, kAbort | kDefault | kEscape);
      return pressed == kIgnore ? 0 : pressed == kIgnoreAll ? 1 : 2;
    }
    case 260:
      return Box(parent, TrPrompt("Proceed with Hot Backup?"),
                 TrPrompt("The partition is locked by another process.<br>Would you like to proceed with <b>Hot Backup</b> without restarting your computer ?"),
                 kIconInfo, kYes | kDefault, kNo | kEscape) == kYes ? 1 : 0;
    case 261: {
      int index = 0;
      return AskHotBackupDriveLetter(parent, text, &index) == 1 ? 'C' + index : 0;
    }
    case 262:
      return Box(parent, TrPrompt("Hot Backup temporary storage not found. Would you like to continue?"),
                 TrPrompt("Unable to use any present system drive for Hot Backup temporary file.<br>It is possible to start backup without temporary file but process will not be finished if resources going low."),
                 kIconWarning, kContinue, kCancel | kEscape) == kContinue ? 1 : 0;
    case 263:
      IssueErrorMessage(parent, TrPrompt("It is not possible to back up specified partition to itself using Hot Backup feature.<br>Turn off option <b>Copy All Sectors 1:1</b> or specify another destination"));
      return 0;
    case 264:
      AddProductFlags(1);
      return 0;
    case 266:
      IssueErrorMessage(parent, data ? TrPrompt("The KXW file <b>%1</b> could not be loaded.").arg(QString::fromUtf8(static_cast<const char*>(data)))
                                     : TrPrompt("The KXW file could not be loaded."));
      return 0;
    case 267: {
      if (!data) return 0;
      const std::uint32_t zero = 0, two = 2;
      std::memcpy(static_cast<std::uint8_t*>(data) + 12, &zero, 4);
      std::memcpy(static_cast<std::uint8_t*>(data) + 16, &two, 4);
      return 0;
    }
    case 269: {
      if (!data) return 0;
      const char* descriptor = *static_cast<const char* const*>(data);
      if (!descriptor) return 0;
      QString name = QString::fromUtf8(descriptor + 20);
      if (name.isEmpty()) return 0;
      name = name.mid(name.lastIndexOf(':') + 1);
      const int pos = MsgBoxWithButtonTexts(parent, text,
                                            TrPrompt("Please insert CD labeled <b>CD%1</b>. and press <b>Retry</b>.<br>Press <b>Select</b> to select file manualy, or press <b>Cancel</b> to abort operation").arg(name),
                                            QString(), QString(), kIconWarning, TrPrompt("&Retry"), TrPrompt("&Select"), TrPrompt("&Cancel"), 0, 2,
                                            QString(), nullptr);
      return pos == 0 ? 1 : pos == 1 ? 0 : -1;
    }
    case 270:
      return Box(parent, TrPrompt("Insert a new disc in CD-RW or DVD-RW drive"),
                 TrPrompt("Please insert new empty disc to burn image to.<br>Mark this disc as <b>Backup_CD%1</b> after burning").arg(value()),
                 kIconInfo, kContinue, kCancel | kEscape) == kContinue ? 1 : 0;
    case 271: {
      if (!data) return RefusalAnswer(code);
      const char* name = getActCodeComment(static_cast<std::int32_t>(Word(data, 0)));
      const auto letter = static_cast<const std::uint8_t*>(data)[8];
      return ShowRebootRequiredDlg(parent, text, name ? QString::fromUtf8(name) : QString(),
                                   letter ? letter : RebootRequiredDlg::kNoVolume, Word(data, 4));
    }
    case 273:
      return EngineMessage(parent, static_cast<std::uint32_t>(value()));
    case 277:
      return 1;
    case 279:
    case 280:
      return Box(parent, code == 279 ? TrPrompt("Target disk not found. Do you want to continue?")
                                     : TrPrompt("Partitions structure differs from archive. Do you want to continue?"),
                 QString(), kIconWarning, kContinue, kCancel | kDefault | kEscape) == kContinue ? 1 : 0;
    case 0xF0003: {
      static const char* const titles[4] = {"Can not transfer selected items.",
                                            "There is not enough space to burn this compilation.",
                                            "Can not set recorder speed.", "Session error occured."};
      const int index = value() >= 0 && value() < 4 ? value() : 0;
      // Esc aborts; it must not ask for new media.
      const int pos = MsgBoxWithButtonTexts(parent, TrPrompt(titles[index]), TrPrompt("Please specify what to do next."), QString(),
                                            QString(), kIconWarning, TrPrompt("&Retry"), TrPrompt("&Abort"), TrPrompt("&New media"), 0, 1,
                                            QString(), nullptr);
      return pos == 0 ? 1 : pos == 2 ? 2 : 0;
    }
    case 0xF0002:
    case 0xF0004: {
      // A folder, or an ISO image to write; both need the item and the
      // asker's item enumerator.
      auto* item = static_cast<CFSItem*>(data);
      if (!item || !question) return 0;
      if (code == 0xF0002) {
        FolderDlgParams params;
        params.controlFlags = 7;
        params.rootMask = 19;
        params.enumerator = dynamic_cast<IFsItemEnum*>(question);
        params.caption = TrPrompt("<ProductShortName>");
        params.initialFolder = item->GetPath().isEmpty() ? QStringLiteral("/") : item->GetPath();
        if (!SelectFolder(parent, &params)) return 0;
        *item = CFSItem(params.result);
        return 1;
      }
      FileDlgParams params;
      params.controlFlags = 7;
      params.rootMask = 19;
      params.dialogFlags = 1;
      params.enumerator = dynamic_cast<IFsItemEnum*>(question);
      params.caption = TrPrompt("<ProductShortName>");
      QString start = item->isValid() ? item->GetPath() : QDir::homePath();
      if (!item->isValid() && !start.endsWith(QLatin1Char('/'))) start += QLatin1Char('/');
      params.fileName = start;
      params.filters = QStringList{TrPrompt("ISO images (*.iso)"), TrPrompt("All files (*.*)")};
      params.filterIndex = 0;
      if (!GetFileName(parent, &params)) return 0;
      *item = CFSItem(params.result);
      return 1;
    }
    default:
      // Questions whose dialogs the library does not have yet (37, 256,
      // 257) and unknown codes are refused: nothing
      // was asked, so nothing is consented to.
      return RefusalAnswer(code);
  }
}
