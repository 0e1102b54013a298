#include "qt_ui/lib/holvane/zynk/ZynFile.h"

#include <QCoreApplication>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/zynk/ZynDriver.h"
#include "zynkapi/zynkapi.h"

namespace {

constexpr quint32 kNoSuchObject = 0xA0000117;

struct ErrorText {
  quint32 code;
  const char* text;
};
const ErrorText kErrorTexts[] = {
    {0xA0000101, "Bad or unexpected parameter passed"},
    {0xA0000102, "Memory manager is not initiated"},
    {0xA0000103, "Bad RW Block"},
    {0xA0000106, "Unkonown or unsupported file system"},
    {0xA0000107, "Not enough memory"},
    {0xA0000108, "Bad or corrupted ZYNK file"},
    {0xA0000109, "Error opening root directory"},
    {0xA000010A, "Error opening file"},
    {0xA000010B, "File creation error"},
    {0xA000010C, "File read error"},
    {0xA000010D, "File write error"},
    {0xA000010E, "File does not exists"},
    {0xA000010F, "File already exists"},
    {0xA0000110, "No root directory found"},
    {0xA0000111, "ZYNK object is not initiated"},
    {0xA0000112, "Current directory is missing"},
    {0xA0000113, "Bad object name"},
    {0xCE, "File name length exceed range"},
    {0xA0000114, "Wrong string type"},
    {0xA0000116, "Unable to close object"},
    {0xA0000117, "No such file or directory"},
    {0xA0000119, "Bad type of object"},
    {0xA000011B, "Directory creation error"},
    {0xA000011C, "No File System Integrity"},
    {0xA000011D, "Can not delete opened file"},
    {0xA000011E, "Can not delete opened directory"},
    {0xA000011F, "Bad file attributes"},
    {0xA0000120, "Object is write protected"},
    {0xA0000121, "Directory is not empty"},
    {0xA0000122, "File contains no data"},
    {0xA0000123, "Not enough free space"},
    {0xA0000124, "Function or feature is not implemented"},
    {0xA0000125, "The output buffer is too small to return any data"},
    {0xA0000126, "The output buffer is too small to hold all of the data but can hold some entries"},
    {0xA0000127, "Bad read/write block"},
    {0xA0000128, "Operation cancelled by user"},
    {0xA0000129, "Object format is wrong or unsupported"},
    {0xA000012A, "Wrong data in archive, data may be encrypted"},
};

}  // namespace

QString GetZynkErrorText(quint32 code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return QCoreApplication::translate("CZYNFile", e.text);
  // The engine's refusals of a partition's files have texts of their own.
  QString text;
  if (GetErrorDescription(code, nullptr, text) && !text.isEmpty()) return text;
  return QCoreApplication::translate("CZYNFile", "Unknown error");
}

CZYNFile::CZYNFile(std::shared_ptr<ZYNK::CRWBlock> block, const QString& path, QObject* parent)
    : QIODevice(parent), m_block(std::move(block)), m_path(path) {}

CZYNFile::~CZYNFile() { close(); }

const ZynDriverOps& CZYNFile::Driver() const { return ZynDriverOf(m_block.get()); }

QByteArray CZYNFile::ModeText(OpenMode mode) {
  QByteArray text;
  if (!(mode & ReadWrite) && !(mode & Append)) return text;
  if (mode & Append) text = (mode & ReadOnly) ? "a+" : "a";
  else if ((mode & ReadWrite) == ReadWrite) text = (mode & Truncate) ? "w+" : "r+";
  else text = (mode & ReadOnly) ? "r" : "w";
  return text + ((mode & Text) ? "t" : "b");
}

bool CZYNFile::Exists() const {
  ZYNK::t_FileInfo info{};
  const std::u16string wide = Utf16Path(m_path);
  const quint32 rc = ZynDriverOf(m_block.get()).getObjInfo(m_block.get(), kZynPathUtf16, wide.c_str(), &info);
  return rc != kZynNotFound && rc != kNoSuchObject;
}

bool CZYNFile::open(OpenMode mode) {
  if (!m_block || m_file || m_path.isEmpty()) return false;
  if (mode & Append) mode |= WriteOnly;
  const QByteArray text = ModeText(mode);
  if (text.isEmpty()) return false;
  const std::u16string wide = Utf16Path(m_path);
  m_file = Driver().openFile(m_block.get(), kZynPathUtf16, wide.c_str(), text.constData());
  // A missing file opened to read and write is made. Only when it is
  // missing: "w+" empties a file that failed to open for another reason.
  if (!m_file && text.startsWith("r+") && !Exists()) {
    const QByteArray create = "w+" + text.right(1);
    m_file = Driver().openFile(m_block.get(), kZynPathUtf16, wide.c_str(), create.constData());
  }
  m_lastError = Driver().lastError();
  if (!m_file) {
    setErrorString(GetErrorString());
    return false;
  }
  // Straight to the driver: the device keeps no read buffer of its own.
  QIODevice::open(mode | Unbuffered);
  if (mode & Append) {
    std::uint64_t end = 0;
    m_lastError = Driver().getFileSize(m_file, &end);
    QIODevice::seek(static_cast<qint64>(end));
  }
  return true;
}

void CZYNFile::close() {
  if (!m_file) return;
  m_lastError = Driver().closeFile(m_file);
  m_file = nullptr;
  QIODevice::close();
}

bool CZYNFile::flush() {
  if (!m_file) return false;
  m_lastError = Driver().flushFile(m_file);
  return m_lastError == 0;
}

qint64 CZYNFile::size() const {
  if (!m_file) return 0;
  std::uint64_t size = 0;
  if (Driver().getFileSize(m_file, &size) != 0) return 0;
  return static_cast<qint64>(size);
}

bool CZYNFile::seek(qint64 pos) {
  if (!m_file || pos < 0) return false;
  m_lastError = Driver().setFilePointer(m_file, static_cast<quint64>(pos), ZYNK_FROM_START);
  if (m_lastError != 0) return false;
  return QIODevice::seek(pos);
}

qint64 CZYNFile::readData(char* data, qint64 length) {
  if (length == 0) return 0;
  if (!data) {
    qWarning("CZYNFile::readBlock: Null pointer error");
    return -1;
  }
  if (!m_file) {
    qWarning("CZYNFile::readBlock: File not open");
    return -1;
  }
  if (!(openMode() & ReadOnly)) {
    qWarning("CZYNFile::readBlock: Read operation not permitted");
    return -1;
  }
  // The driver takes 32-bit lengths.
  const auto chunk = static_cast<quint32>(std::min<qint64>(length, std::numeric_limits<quint32>::max()));
  quint32 got = 0;
  m_lastError = Driver().readFile(m_file, data, chunk, &got);
  if (m_lastError != 0) {
    setErrorString(GetErrorString());
    return -1;
  }
  return got;
}

qint64 CZYNFile::writeData(const char* data, qint64 length) {
  if (length == 0) return 0;
  if (!data) {
    qWarning("CZYNFile::writeBlock: Null pointer error");
    return -1;
  }
  if (!m_file) {
    qWarning("CZYNFile::writeBlock: File not open");
    return -1;
  }
  if (!(openMode() & WriteOnly)) {
    qWarning("CZYNFile::writeBlock: Write operation not permitted");
    return -1;
  }
  if (openMode() & Append) {
    // Every write goes to the end.
    std::uint64_t end = 0;
    if (Driver().getFileSize(m_file, &end) == 0 && static_cast<qint64>(end) != pos()) seek(static_cast<qint64>(end));
  }
  const auto chunk = static_cast<quint32>(std::min<qint64>(length, std::numeric_limits<quint32>::max()));
  quint32 written = 0;
  const quint32 rc = Driver().writeFile(m_file, data, chunk, &written);
  if (rc != 0 || written != chunk) {
    // The write's own error stays the last error.
    m_lastError = rc != 0 ? rc : 0xA000010D;
    setErrorString(GetErrorString());
    return written > 0 ? written : -1;
  }
  m_lastError = 0;
  return written;
}
