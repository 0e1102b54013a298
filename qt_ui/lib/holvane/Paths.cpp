// Folders, drives and the shell, over the Win32 stand-in.
#include "qt_ui/lib/holvane/Paths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QRegularExpression>

#include "platform/win32/Drives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Folders.h"
#include "platform/win32/Process.h"

namespace {

// Builds paths from folder numbers and relative texts, and asks the Win32 layer about system
// folders, drives and media. GetAbsFileName and GetAbsFileNameEx rest on GetAppSubDirectory, which
// starts from the program's folder cached here or from a system folder function. The drive
// functions take their roots from DriveRoots and the kind of a drive from GetDriveTypeFlags. No
// lock guards the cached folder. CRWBlockMPtr stands apart and counts references of a partition
// block.
QString g_appFolder;
bool g_appFolderKnown = false;

QString AppFolder() {
  // applicationDirPath needs an application object. Before there is one the result is empty and
  // not cached, so a later call still finds the real folder.
  if (!g_appFolderKnown && QCoreApplication::instance()) {
    g_appFolder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    g_appFolderKnown = true;
  }
  return g_appFolder;
}

QString WithSlash(QString s) {
  if (!s.isEmpty() && !s.endsWith('/')) s += '/';
  return s;
}

// Windows forms count as absolute here too: "D:/x", "\\server\x".
bool IsRelativePath(const QString& p) {
  if (p.startsWith('/') || p.startsWith('\\')) return false;
  return !(p.size() >= 2 && p[0].isLetter() && p[1] == ':');
}

}  // namespace

void SetAppFolderForTest(const QString& folder) {
  g_appFolder = WithSlash(folder);
  g_appFolderKnown = true;
}

QString GetAppSubDirectory(const QVariant& folder) {
  const QString app = AppFolder();
  if (folder.typeId() == QMetaType::QString) {
    const QString text = folder.toString();
    // The added "/" makes an empty text count as absolute, so it comes back empty. With the
    // program in /opt/app, "skins" gives "/opt/app/skins", with no closing slash.
    return IsRelativePath(text + '/') ? app + text : text;
  }
  if (folder.typeId() != QMetaType::Int && folder.typeId() != QMetaType::UInt) return app;
  switch (folder.toInt()) {
    case 1: return app + QStringLiteral("resource/img/");
    case 2: return app + QStringLiteral("resource/ui/");
    case 3: return app + QStringLiteral("resource/lang/");
    case 5: return app + QStringLiteral("resource/xml/");
    case 6: return app + QStringLiteral("resource/html/");
    case 8: return GetTempDirectory();
    case 9: return GetDocumentsFolder();
    // Asking for 10 or 11 also creates the folder; 10 is common to all users, 11 belongs to the
    // current one.
    case 10: return GetUserDataDirectory(true, true, QString(), QString());
    case 11: return GetUserDataDirectory(false, true, QString(), QString());
    case 12:
    // cleanPath resolves the ".." and drops the closing slash, hence the one added: "/opt/app/../"
    // becomes "/opt" and then "/opt/".
    case 13: return QDir::cleanPath(app + QStringLiteral("../")) + '/';
    case 14: return GetSystemDriveRoot();
    default: return app;  // 4, 7 and any other number
  }
}

QString GetAbsFileNameEx(const QVariant& folder, const QString& subFolder, const QString& fileName, bool create) {
  QString base = GetAppSubDirectory(folder);
  if (!subFolder.isEmpty()) base += WithSlash(subFolder);
  // subFolder may climb: "/opt/app/" with "../data" gives "/opt/app/../data/", cleaned to
  // "/opt/data/".
  if (base.contains('.')) base = QDir::cleanPath(base) + '/';
  // A folder given without its "/" is not glued to the file's name.
  base = WithSlash(base);
  if (create && !EnsureDirectory(base)) return QString();
  return base + fileName;
}

QString GetAbsFileName(const QVariant& folder, const QString& fileName) {
  return GetAbsFileNameEx(folder, QString(), fileName, false);
}

// mkdir makes a single level, so this fails when the parent folder is absent.
bool EnsureDirectory(const QString& path) {
  const QDir dir(path);
  return dir.exists() || QDir().mkdir(path);
}

// A success code other than S_OK, such as S_FALSE, fills *path and still returns false, so callers
// have to go by the result and not by whether the text is empty.
bool GetFolderPath(int csidl, QString* path) {
  *path = QString();
  char16_t buffer[MAX_PATH] = {};
  const HRESULT r = SHGetFolderPathW(nullptr, csidl, nullptr, 0, buffer);
  if (r >= 0) *path = QString::fromUtf16(buffer);
  return r == S_OK;
}

QString GetUserDataDirectory(bool common, bool create, const QString& vendor, const QString& product) {
  QString folder;
  // Falls back from the wanted folder to the roaming one and then to the temporary one.
  // GetFolderPath empties the text first, so nothing is left over from a failed try.
  if (!GetFolderPath(common ? CSIDL_COMMON_APPDATA : CSIDL_LOCAL_APPDATA, &folder) &&
      !GetFolderPath(CSIDL_APPDATA, &folder))
    folder = GetTempDirectory();
  if (folder.isEmpty()) return QString();
  folder = WithSlash(folder);
  if (!vendor.isEmpty()) folder += vendor + '/';
  folder += (product.isEmpty() ? GetAppBaseModuleName() : product) + '/';
  // Vendor and product may both be new: every missing level is made.
  if (create && !QDir().mkpath(folder)) return QString();
  return folder;
}

QString GetDocumentsFolder() {
  QString folder;
  if (!GetFolderPath(CSIDL_PERSONAL, &folder)) return QString();
  return WithSlash(folder);
}

QString GetTempDirectory() {
  const DWORD need = GetTempPathA(0, nullptr);
  QByteArray buffer(static_cast<int>(need), 0);
  if (need == 0 || GetTempPathA(need, buffer.data()) == 0) return QString();
  const QString folder = QFile::decodeName(buffer.constData());
  if (!EnsureDirectory(folder)) return QString();
  return folder;
}

QString GetSystemDriveRoot() {
  char buffer[MAX_PATH] = {};
  if (GetWindowsDirectoryA(buffer, sizeof buffer) == 0) return QString();
  const QString text = QString::fromLocal8Bit(buffer);
  const int slash = text.indexOf('\\');
  return slash < 0 ? QString() : text.left(slash + 1);
}

QString GetAppBaseModuleName() {
  if (!QCoreApplication::instance()) return QString();
  return BaseModuleNameOf(QCoreApplication::applicationFilePath());
}

QString BaseModuleNameOf(const QString& path) {
  const int slash = path.lastIndexOf('/');
  if (slash < 0) return path;
  const QString name = path.mid(slash + 1);
  // Only the last extension goes: "/x/a.tar.gz" gives "a.tar". A name whose only dot comes first,
  // such as ".profile", stays whole.
  const int dot = name.lastIndexOf('.');
  return dot > 0 ? name.left(dot) : name;
}

QString GetSystemErrorText(unsigned error) { return QString::fromLocal8Bit(Win32ErrorText(error).c_str()); }

bool ShellExecuteFile(const QString& file, const QString& parameters, const QString& noAssociationNote,
                      QString* error) {
  const HINSTANCE r = ShellExecuteA(nullptr, nullptr, file.toLocal8Bit().constData(),
                                    parameters.toLocal8Bit().constData(), nullptr, SW_SHOW);
  if (r > 32) return true;
  QString reason = GetSystemErrorText(GetLastError());
  if (r == SE_ERR_NOASSOC && !noAssociationNote.isEmpty()) reason += QStringLiteral("<br>") + noAssociationNote;
  // Long paths lose their middle at 380 pixels, which keeps the file's name readable. Font metrics
  // need a running application object.
  const QString shortName = QFontMetrics(QApplication::font()).elidedText(file, Qt::ElideMiddle, 380);
  // Both values go into one arg call, so a "%2" inside the file's name is not taken for a
  // placeholder.
  const QString text = !reason.isEmpty()
                           ? QObject::tr("Could not run <b>%1</b>. The reason is the following: %2").arg(shortName, reason)
                           : QObject::tr("Could not run <b>%1</b>").arg(shortName);
  if (error) *error = text;
  return false;
}

// Only the part before the first backslash counts: "D:/films/a.avi" is asked for as "D:\". A path
// that starts with a single slash has no drive part and gives 0.
unsigned GetDriveTypeFlags(const QString& path) {
  QString p = path;
  p.replace('/', '\\');
  if (p.startsWith(QLatin1String("\\\\"))) return 0x80;
  const int slash = p.indexOf('\\');
  const QString drive = slash < 0 ? p : p.left(slash);
  if (drive.isEmpty()) return 0;
  const QByteArray root = (drive + '\\').toLocal8Bit();
  // Keeps the system from opening a message box for a drive that is not ready. The switch below
  // must not return early, or the old mode would not be put back.
  const UINT old = SetErrorMode(SEM_FAILCRITICALERRORS);
  const UINT type = GetDriveTypeA(root.constData());
  unsigned flags = 0;
  switch (type) {
    case DRIVE_NO_ROOT_DIR: flags = 0x01; break;
    case DRIVE_REMOVABLE: {
      char device[512] = {};
      const QByteArray name = root.left(2);
      // Floppies are reported as removable too; the device name behind the letter tells them
      // apart, so root is cut to the form "A:" for the query.
      flags = QueryDosDeviceA(name.constData(), device, sizeof device) &&
                      QString::fromLocal8Bit(device).toLower().contains(QLatin1String("floppy"))
                  ? 0x40
                  : 0x02;
      break;
    }
    case DRIVE_CDROM: flags = 0x04; break;
    case DRIVE_RAMDISK: flags = 0x08; break;
    case DRIVE_FIXED: flags = 0x10; break;
    case DRIVE_REMOTE: flags = 0x20; break;
    default: flags = 0; break;
  }
  SetErrorMode(old);
  return flags;
}

namespace {

QStringList DriveRoots() {
  QStringList roots;
  QByteArray buffer;
  DWORD got = 0, need = 0;
  // Each call reads the mount table afresh: a mount made between the two
  // calls makes the list longer than asked for, so ask again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    need = GetLogicalDriveStringsA(0, nullptr);
    // The extra zero byte guarantees an end for the loop that walks the list below.
    buffer = QByteArray(static_cast<int>(need) + 1, 0);
    got = GetLogicalDriveStringsA(need, buffer.data());
    if (got != 0 && got <= need) break;
  }
  if (got == 0 || got > need) {
    for (const QFileInfo& d : QDir::drives()) roots << d.filePath();
    return roots;
  }
  // The roots lie one after another, each closed by a zero, and an empty text ends the list: "C:\"
  // takes four bytes, so the next root starts at offset 4.
  for (const char* p = buffer.constData(); *p; p += std::strlen(p) + 1) roots << QString::fromLocal8Bit(p).toUpper();
  return roots;
}

}  // namespace

QList<QFileInfo> GetLogicalDriveList() {
  QList<QFileInfo> list;
  for (const QString& root : DriveRoots()) list << QFileInfo(root);
  return list;
}

QString GetDriveDisplayName(const QString& path, const QString& fallbackPattern) {
  QString p = path;
  p.replace('/', '\\');
  // For a network path the search starts behind the two leading backslashes, so "\\server\share"
  // gives "\\server\" and not a lone "\".
  const int from = GetDriveTypeFlags(p) == 0x80 ? 2 : 0;
  const int slash = p.indexOf('\\', from);
  QString root = slash < 0 ? p : p.left(slash + 1);
  if (!root.endsWith('\\')) root += '\\';
  std::string name;
  if (GetDriveShellDisplayName(root.toLocal8Bit().constData(), &name)) return QString::fromUtf8(name.c_str());
  // The closing backslash is left out of the pattern's value: "Drive %1" gives "Drive C:".
  if (!fallbackPattern.isEmpty()) return fallbackPattern.arg(root.left(root.size() - 1));
  return root;
}

void EjectVolume(char driveLetter, bool onlyWithMedium) {
  const QByteArray device = QStringLiteral("\\\\.\\%1:").arg(QChar::fromLatin1(driveLetter)).toLatin1();
  HANDLE h = CreateFileA(device.constData(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  // A check result of 0 means a medium is present, so with onlyWithMedium an empty drive is left
  // alone.
  if (!onlyWithMedium || DeviceIoControlNoData(h, IOCTL_STORAGE_CHECK_VERIFY) == 0)
    DeviceIoControlNoData(h, IOCTL_STORAGE_EJECT_MEDIA);
  CloseHandle(h);
}

unsigned DeviceIoControlNoData(void* device, unsigned code) {
  // Clears an older error so that it cannot be returned as this call's.
  SetLastError(0);
  DWORD returned = 0;
  if (DeviceIoControl(device, code, nullptr, 0, nullptr, 0, &returned, nullptr)) return 0;
  return GetLastError();
}

void EjectAllCDs(bool onlyWithMedium) {
  for (const QString& root : DriveRoots())
    if (GetDriveTypeFlags(root) == 0x04) EjectVolume(root[0].toLatin1(), onlyWithMedium);
}

bool HasCDDrive() {
  for (const QString& root : DriveRoots())
    if (GetDriveTypeFlags(root) == 0x04) return true;
  return false;
}

bool IsPartitionPathName(const QString& text) {
  static const QRegularExpression address(
      QStringLiteral("disk\\d{1,2}\\.part\\d{1,2}\\.partlog\\d{1,2}\\.primary(yes|no)"));
  return !text.isEmpty() && address.match(text).hasMatch();
}

// Takes over the caller's reference without adding one; a copy, by contrast, adds its own.
CRWBlockMPtr::CRWBlockMPtr(IRWBlockHolder* block) : m_block(block) {}

CRWBlockMPtr::CRWBlockMPtr(const CRWBlockMPtr& other) : m_block(other.m_block) {
  if (m_block) m_block->AddRef();
}

CRWBlockMPtr& CRWBlockMPtr::operator=(const CRWBlockMPtr& other) {
  if (other.m_block == m_block) return *this;
  // The new block is referenced before the old one is dropped, in case deleting the old one
  // releases another reference to the new one.
  if (other.m_block) other.m_block->AddRef();
  if (m_block && m_block->Release()) delete m_block;
  m_block = other.m_block;
  return *this;
}

CRWBlockMPtr::~CRWBlockMPtr() {
  if (m_block && m_block->Release()) delete m_block;
  m_block = nullptr;
}
