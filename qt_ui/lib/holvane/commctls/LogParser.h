#pragma once
// The reader of the engine's operation journal (stubact.log): a lexer over
// a 4 KiB window of the file, a quick listing of the sessions, and the
// contents of one session (its disks with their partition tables, and the
// operations queued or carried out). The journal's times are UTC.
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QTime>
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"

inline constexpr int kDiskInfoSize = 462;
inline constexpr int kPartitionInfoSize = 1312;

struct QRV_SESSION_TAG {
  QDate startDate;
  QTime startTime;
  QDate endDate;
  QTime endTime;
  bool hasOperations = false;
  bool applied = false;
  quint64 startOffset = 0;
  quint64 endOffset = 0;
  QDateTime StartUtc() const { return QDateTime(startDate, startTime, Qt::UTC); }
};

struct LogDiskEntry {
  int applied = 0;
  int reserved[2] = {0, 0};
  QByteArray diskInfo = QByteArray(kDiskInfoSize, '\0');
  QList<QByteArray> partitions;
};

struct LogEvent {
  QDate date;
  QTime time;
  int isVirtual = 0;
  int actionCode = 0;
  int error = 0;
  QString description;
  quint64 textOffset = 0;
  quint64 endOffset = 0;
};

struct LogSessionData {
  QDate startDate;
  QTime startTime;
  QDate endDate;
  QTime endTime;
  QString os;
  QString engine;
  QList<LogDiskEntry> disks;
  QList<LogEvent> events;
  int committed = 0;
  int virtualCount = 0;
};

class HOLVANE_API CLogParser : public QObject {
  Q_OBJECT
 public:
  enum Token {
    kNew = 0, kTime, kOS, kStub, kDisk, kSize, kModel, kSerial, kCHSSectors, kFullSectors, kC, kH, kS, kApplying,
    kClosing, kOperation, kPartition, kPrimary, kExtended, kLogical, kFree, kError, kCode,
    kHashes = 25, kUnderscores = 26, kString = 27, kNumber = 28, kHexNumber = 29, kColon = 30, kDot = 31,
    kComma = 32, kOpenBracket = 33, kCloseBracket = 34, kOpenParen = 35, kCloseParen = 36, kVirtualMark = 37,
    kUnknown = 38, kEnd = 39, kCannotOpen = 40, kReadFailed = 41
  };

  explicit CLogParser(QObject* parent = nullptr);
  bool Parse(const QString& fileName);
  bool ParseSessionContent(quint64 offset, LogSessionData* content);
  QString ReadText(quint64 from, quint64 to);
  static QString GetTokenName(unsigned code);
  void Close();

 public slots:
  void OnCancel() { m_cancel = true; }

 signals:
  void Error(quint32 code, qint64 offset);
  void NextSession(const QRV_SESSION_TAG* session);
  void ParsingProgress(int percent);
  void ParsingComplete(bool ok);

 private:
  int ReadChar();
  void PushBack(int c);
  qint64 Offset() const;
  bool SeekTo(qint64 offset);
  int NextToken();
  bool Fail(int expected);
  bool Expect(int code);
  bool SkipLine();
  bool ReadRestOfLine();
  bool ReadNumber(quint64* value);
  bool ReadDateTime(QDate* date, QTime* time);
  bool SkipToHashes();
  bool ReadSessionHeader(QRV_SESSION_TAG* tag);
  bool ReadEvent(LogEvent* event);
  bool ReadDisk(LogDiskEntry* disk);
  bool ReadPartitionTable(LogDiskEntry* disk);

  QFile m_file;
  bool m_pushed = false;
  bool m_cancel = false;
  int m_pushedChar = 0;
  int m_token = kCannotOpen;
  QString m_text;
  qint64 m_windowStart = -1;
  int m_windowPos = -1;
  int m_windowLen = 0;
  qint64 m_fileSize = -1;
  // Where the "#" line that ended a session without closing record began.
  qint64 m_lastHashLine = -1;
  char m_window[4096];
};
