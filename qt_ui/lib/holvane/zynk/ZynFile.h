#pragma once
#include <cstdint>
// A file inside a volume the file-system driver reads, as a QIODevice:
// opened in the driver's "r/w/a[+]b/t" modes, read and written through the
// driver API library, with the driver's error codes and their texts.
#include <QIODevice>
#include <QString>
#include <memory>
#include <string>

#include "qt_ui/lib/holvane/HolvaneExport.h"

// The driver's answer for a path that names nothing.
inline constexpr std::uint32_t kZynNotFound = 0xA000010E;
// The path kind of a UTF-16 path in the driver's records.
inline constexpr unsigned char kZynPathUtf16 = 2;

// A path's UTF-16 units, as the driver takes them.
inline std::u16string Utf16Path(const QString& path) {
  return std::u16string(reinterpret_cast<const char16_t*>(path.utf16()), static_cast<std::size_t>(path.size()));
}

namespace ZYNK {
class CRWBlock;
}
struct ZynDriverOps;

// The text of a driver code; "Unknown error" for a code not in the table.
HOLVANE_API QString GetZynkErrorText(quint32 code);

class HOLVANE_API CZYNFile : public QIODevice {
  Q_OBJECT
 public:
  CZYNFile(std::shared_ptr<ZYNK::CRWBlock> block, const QString& path, QObject* parent = nullptr);
  ~CZYNFile() override;

  bool open(OpenMode mode) override;
  void close() override;
  bool isSequential() const override { return false; }
  // The whole 64-bit size; 0 when closed or on an error.
  qint64 size() const override;
  bool seek(qint64 pos) override;
  bool flush();
  // The driver mode text an open mode gives: "r", "w", "r+", "w+", "a",
  // "a+", then "b" or "t"; empty when the mode neither reads nor writes.
  static QByteArray ModeText(OpenMode mode);

  quint32 GetLastError() const { return m_lastError; }
  QString GetErrorString() const { return GetZynkErrorText(m_lastError); }
  QString GetPath() const { return m_path; }

 protected:
  qint64 readData(char* data, qint64 length) override;
  qint64 writeData(const char* data, qint64 length) override;

 private:
  bool Exists() const;
  // The driver of the file's volume.
  const ZynDriverOps& Driver() const;
  std::shared_ptr<ZYNK::CRWBlock> m_block;
  QString m_path;
  void* m_file = nullptr;
  quint32 m_lastError = 0;
};
