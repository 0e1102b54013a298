// The operation journal reader.
#include "qt_ui/lib/holvane/commctls/LogParser.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstring>

#include "qt_ui/lib/holvane/commctls/DiskNames.h"
#include "vossel/vossel.h"

namespace {

const char* const kKeywords[23] = {"New",        "Time",        "OS",       "Stub",     "Disk",      "Size",
                                   "Model",      "Serial",      "CHSSectors", "FullSectors", "C",       "H",
                                   "S",          "Applying",    "Closing",  "Operation", "PARTITION", "Primary",
                                   "Extended",   "Logical",     "Free",     "Error",     "Code"};

void Put32(QByteArray& record, int offset, quint32 value) { std::memcpy(record.data() + offset, &value, 4); }
void Put16(QByteArray& record, int offset, quint16 value) { std::memcpy(record.data() + offset, &value, 2); }
void PutText(QByteArray& record, int offset, const QByteArray& text, int capacity) {
  const int n = std::min<int>(static_cast<int>(text.size()), capacity - 1);
  std::memcpy(record.data() + offset, text.constData(), static_cast<std::size_t>(n));
}

}  // namespace

CLogParser::CLogParser(QObject* parent) : QObject(parent) {}

QString CLogParser::GetTokenName(unsigned code) {
  if (code < 23) return QString::fromLatin1(kKeywords[code]);
  switch (code) {
    case kHashes: return QStringLiteral("#######");
    case kUnderscores: return QStringLiteral("_______");
    case kString: return QStringLiteral("String");
    case kNumber: return QStringLiteral("Number");
    case kColon: return QStringLiteral(":");
    case kDot: return QStringLiteral(".");
    case kComma: return QStringLiteral(",");
    case kOpenBracket: return QStringLiteral("[");
    case kCloseBracket: return QStringLiteral("]");
    case kOpenParen: return QStringLiteral("(");
    case kCloseParen: return QStringLiteral(")");
    case kVirtualMark: return QStringLiteral(">>");
    case kUnknown: return QStringLiteral("Unknown");
    default: return QString();
  }
}

// ---- characters --------------------------------------------------------------

bool CLogParser::SeekTo(qint64 offset) {
  m_pushed = false;
  if (!m_file.isOpen() || offset < 0 || !m_file.seek(offset)) return false;
  m_windowStart = offset;
  m_windowPos = 0;
  m_windowLen = static_cast<int>(m_file.read(m_window, sizeof m_window));
  return m_windowLen >= 0;
}

int CLogParser::ReadChar() {
  if (m_pushed) {
    m_pushed = false;
    return m_pushedChar;
  }
  if (m_windowLen < 0) return -1;
  if (m_windowPos >= m_windowLen) {
    const qint64 next = m_windowStart + m_windowLen;
    if (!SeekTo(next) || m_windowLen <= 0) {
      // Stay at the end: the offset is the file's size.
      m_windowStart = next;
      m_windowPos = 0;
      m_windowLen = 0;
      return -1;
    }
  }
  return static_cast<unsigned char>(m_window[m_windowPos++]);
}

void CLogParser::PushBack(int c) {
  if (c < 0) return;
  m_pushed = true;
  m_pushedChar = c;
}

qint64 CLogParser::Offset() const { return m_windowStart + m_windowPos - (m_pushed ? 1 : 0); }

// ---- tokens --------------------------------------------------------------------

int CLogParser::NextToken() {
  int c;
  do c = ReadChar();
  while (c >= 0 && QChar(static_cast<char16_t>(c)).isSpace());
  if (c < 0) return m_token = kEnd;
  const auto run = [&](int ch, int token) {
    int n;
    do n = ReadChar();
    while (n == ch);
    PushBack(n);
    return m_token = token;
  };
  switch (c) {
    case '#': return run('#', kHashes);
    case '_': return run('_', kUnderscores);
    case ':': return m_token = kColon;
    case '.': return m_token = kDot;
    case ',': return m_token = kComma;
    case '[': return m_token = kOpenBracket;
    case ']': return m_token = kCloseBracket;
    case '(': return m_token = kOpenParen;
    case ')': return m_token = kCloseParen;
    case '>': {
      const int n = ReadChar();
      if (n == '>') return m_token = kVirtualMark;
      PushBack(n);
      return m_token = kUnknown;
    }
    default: break;
  }
  const QChar first(static_cast<char16_t>(c));
  if (!first.isLetterOrNumber()) return m_token = kUnknown;
  m_text = first;
  for (;;) {
    const int n = ReadChar();
    if (n >= 0 && (QChar(static_cast<char16_t>(n)).isLetterOrNumber() || n == '_')) {
      m_text += QChar(static_cast<char16_t>(n));
      continue;
    }
    PushBack(n);
    break;
  }
  for (int k = 0; k < 23; ++k)
    if (m_text == QLatin1String(kKeywords[k])) return m_token = k;
  bool ok = false;
  m_text.toLongLong(&ok, 10);
  if (ok) return m_token = kNumber;
  m_text.toULongLong(&ok, 16);
  return m_token = ok ? kHexNumber : kString;
}

bool CLogParser::Fail(int expected) {
  emit Error(static_cast<quint32>(expected), Offset());
  return false;
}

// A reader expecting a word takes a word of hexadecimal letters too ("Bad",
// "Add" are words in a journal), and one expecting a number a hexadecimal
// number.
bool CLogParser::Expect(int code) {
  NextToken();
  if (m_cancel || m_token == kReadFailed) return false;
  if (m_token == code) return true;
  if ((code == kString || code == kNumber) && m_token == kHexNumber) return true;
  return Fail(code);
}

bool CLogParser::SkipLine() {
  for (;;) {
    const int c = ReadChar();
    if (c == '\n') return true;
    if (c < 0) {
      m_token = kReadFailed;
      emit Error(kReadFailed, 3);
      return false;
    }
  }
}

bool CLogParser::ReadRestOfLine() {
  m_text.clear();
  for (;;) {
    const int c = ReadChar();
    if (c < 0) {
      m_token = kReadFailed;
      emit Error(kReadFailed, 3);
      return false;
    }
    m_text += QChar(static_cast<char16_t>(c));
    if (c == '\n') break;
  }
  m_token = kString;
  return true;
}

bool CLogParser::ReadNumber(quint64* value) {
  if (!Expect(kNumber)) return false;
  bool ok = false;
  *value = m_token == kHexNumber ? m_text.toULongLong(&ok, 16) : m_text.toULongLong(&ok, 10);
  return true;
}

bool CLogParser::ReadDateTime(QDate* date, QTime* time) {
  quint64 day, month, year, hour, minute, second;
  if (!ReadNumber(&day) || !Expect(kDot) || !ReadNumber(&month) || !Expect(kDot) || !ReadNumber(&year) ||
      !ReadNumber(&hour) || !Expect(kColon) || !ReadNumber(&minute) || !Expect(kColon) || !ReadNumber(&second))
    return false;
  if (!SkipLine()) return false;
  *date = QDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
  *time = QTime(static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second), 0);
  return true;
}

// ---- sessions --------------------------------------------------------------

bool CLogParser::Parse(const QString& fileName) {
  Close();
  m_cancel = false;
  m_file.setFileName(fileName);
  if (!m_file.open(QIODevice::ReadOnly) || !SeekTo(0)) {
    emit Error(kCannotOpen, 0);
    return false;
  }
  // 64-bit sizes and offsets: journals grow past 2 GiB.
  m_fileSize = m_file.size();
  if (m_fileSize == 0) return false;
  while (Offset() < m_fileSize) {
    if (m_cancel) return false;
    QCoreApplication::processEvents();
    QRV_SESSION_TAG tag;
    tag.startOffset = static_cast<quint64>(Offset());
    NextToken();
    if (m_token == kReadFailed) return false;
    if (m_token == kEnd) break;
    // The session starts at its "#" line, after the white space before it.
    tag.startOffset = static_cast<quint64>(Offset() - 1);
    while (tag.startOffset > 0 && m_windowStart <= static_cast<qint64>(tag.startOffset) - 1) {
      const qint64 at = static_cast<qint64>(tag.startOffset) - 1 - m_windowStart;
      if (at < 0 || at >= m_windowLen || m_window[at] != '#') break;
      --tag.startOffset;
    }
    if (!ReadSessionHeader(&tag)) return false;
    tag.endOffset = static_cast<quint64>(Offset());
    emit ParsingProgress(static_cast<int>(static_cast<quint64>(Offset()) * 100 / static_cast<quint64>(m_fileSize)));
    emit NextSession(&tag);
    if (m_token == kEnd) break;
  }
  return !m_cancel;
}

bool CLogParser::ReadSessionHeader(QRV_SESSION_TAG* tag) {
  if (m_token != kHashes) return Fail(kHashes);
  if (!Expect(kNew) || !SkipLine()) return m_token == kReadFailed ? false : m_token != kNew ? false : true;
  if (!Expect(kTime) || !Expect(kColon) || !ReadDateTime(&tag->startDate, &tag->startTime)) return false;
  tag->endDate = QDate();
  tag->endTime = QTime();
  qint64 bracket = -1;
  const auto noteBracket = [&](int from) {
    if (bracket >= 0) return;
    for (int i = from; i < m_windowLen; ++i)
      if (m_window[i] == '[') {
        bracket = m_windowStart + i;
        return;
      }
  };
  for (;;) {
    if (m_cancel) return false;
    // Look for the next "#" with a plain byte search of the window.
    const int from = m_windowPos - (m_pushed ? 1 : 0);
    const void* hit = from < m_windowLen ? std::memchr(m_window + from, '#', static_cast<std::size_t>(m_windowLen - from)) : nullptr;
    if (!hit) {
      if (bracket < 0) noteBracket(from);
      const qint64 next = m_windowStart + m_windowLen;
      if (next >= m_fileSize) {
        SeekTo(m_fileSize);
        m_token = kEnd;
        break;
      }
      if (!SeekTo(next) || m_windowLen <= 0) {
        emit Error(kReadFailed, 4);
        return false;
      }
      continue;
    }
    const int at = static_cast<int>(static_cast<const char*>(hit) - m_window);
    if (bracket < 0) {
      for (int i = from; i < at; ++i)
        if (m_window[i] == '[') {
          bracket = m_windowStart + i;
          break;
        }
    }
    const qint64 lineStart = m_windowStart + at;
    m_pushed = false;
    m_windowPos = at;
    if (!SkipLine()) return m_token == kReadFailed ? (m_token = kEnd, true) : false;
    NextToken();
    if (m_token == kHashes) NextToken();
    if (m_cancel) return false;
    if (m_token == kClosing) {
      if (!SkipLine() || !Expect(kTime) || !Expect(kColon) || !ReadDateTime(&tag->endDate, &tag->endTime)) return false;
      while (NextToken() != kHashes && m_token != kEnd) {
      }
      break;
    }
    if (m_token == kNew) {
      // The session ended without a closing record: it ends where the "#"
      // line of the next one begins.
      SeekTo(lineStart);
      break;
    }
    if (m_token == kEnd) break;
    if (m_token == kApplying) {
      tag->applied = true;
      tag->hasOperations = true;
      bracket = Offset();
    }
  }
  if (bracket >= 0 && bracket < Offset()) tag->hasOperations = true;
  return true;
}

bool CLogParser::ParseSessionContent(quint64 offset, LogSessionData* content) {
  if (!content) return false;
  if (!m_file.isOpen()) {
    emit Error(kCannotOpen, 0);
    return false;
  }
  m_cancel = false;
  if (!SeekTo(static_cast<qint64>(offset)) || m_windowLen <= 0) {
    emit Error(kReadFailed, 5);
    return false;
  }
  if (NextToken() != kHashes) return Fail(kHashes);
  content->committed = content->virtualCount = 0;
  content->disks.clear();
  content->events.clear();
  content->endDate = QDate();
  content->endTime = QTime();
  if (!Expect(kNew) || !SkipLine() || !Expect(kTime) || !Expect(kColon) ||
      !ReadDateTime(&content->startDate, &content->startTime))
    return false;
  if (!Expect(kOS) || !Expect(kString) || !Expect(kColon) || !ReadRestOfLine()) return false;
  content->os = m_text.trimmed();
  if (!Expect(kStub) || !Expect(kString) || !Expect(kColon) || !ReadRestOfLine()) return false;
  content->engine = m_text.trimmed();
  while (NextToken() != kHashes && m_token != kEnd) {
  }
  NextToken();
  bool applying = false;
  // A disk record, kept also when it ends in an error.
  const auto disk = [&] {
    LogDiskEntry entry;
    entry.applied = applying ? 1 : 0;
    const bool ok = ReadDisk(&entry);
    content->disks.append(entry);
    return ok;
  };
  // "[Operation]" (the "[" read) and its event, kept also when it ends in
  // an error.
  const auto operation = [&](LogEvent event, bool isVirtual) {
    if ((isVirtual && !Expect(kOpenBracket)) || !Expect(kOperation) || !Expect(kCloseBracket)) return false;
    event.isVirtual = isVirtual ? 1 : 0;
    const bool ok = ReadEvent(&event);
    content->events.append(event);
    ++(isVirtual ? content->virtualCount : content->committed);
    return ok;
  };
  const auto skipPastHashes = [&] {
    while (NextToken() != kHashes && m_token != kEnd) {
    }
  };
  for (;;) {
    if (m_cancel) return false;
    if (m_token == kReadFailed) return false;
    if (m_token == kEnd) {
      content->endDate = QDate();
      content->endTime = QTime();
      return true;
    }
    if (m_token == kUnderscores) {
      LogEvent event;
      if (!ReadDateTime(&event.date, &event.time)) return m_token == kEnd;
      NextToken();
      if (m_token == kDisk) {
        if (!disk()) return false;
      } else if (m_token == kVirtualMark || m_token == kOpenBracket) {
        if (!operation(event, m_token == kVirtualMark)) return false;
      }
      continue;
    }
    if (m_token == kHashes) {
      const qint64 lineStart = Offset() - 1;
      NextToken();
      if (m_token == kApplying) {
        applying = true;
        skipPastHashes();
        NextToken();
        continue;
      }
      if (m_token == kClosing) {
        if (!SkipLine() || !Expect(kTime) || !Expect(kColon) || !ReadDateTime(&content->endDate, &content->endTime))
          return false;
        skipPastHashes();
        return true;
      }
      if (m_token == kNew) {
        // The session ended without a closing record, where the next one's
        // "#" line begins.
        SeekTo(std::max<qint64>(lineStart, 0));
        content->endDate = QDate();
        content->endTime = QTime();
        return true;
      }
      // Our engine dumps the disks it found under a "#" line of their own.
      if (m_token == kDisk && !disk()) return false;
      continue;
    }
    if (m_token == kOpenBracket) {
      LogEvent event;
      if (!content->events.isEmpty()) {
        event.date = content->events.last().date;
        event.time = content->events.last().time;
      }
      if (!operation(event, false)) return false;
      continue;
    }
    return Fail(kHashes);
  }
}

bool CLogParser::ReadEvent(LogEvent* event) {
  if (!SkipLine() || !ReadRestOfLine()) return m_token == kEnd;
  event->description = QString(m_text).remove(QLatin1Char('>')).trimmed();
  event->textOffset = static_cast<quint64>(Offset());
  for (;;) {
    event->endOffset = static_cast<quint64>(Offset());
    NextToken();
    if (m_cancel || m_token == kReadFailed) return false;
    if (m_token == kHashes || m_token == kUnderscores || m_token == kEnd) return true;
    quint64 number = 0;
    if (m_token == kCode) {
      if (!Expect(kColon) || !ReadNumber(&number)) return false;
      event->actionCode = static_cast<int>(number);
      const char* name = getActCodeComment(event->actionCode);
      if (name && *name) event->description = QString::fromUtf8(name);
    } else if (m_token == kError) {
      if (!Expect(kColon) || !ReadNumber(&number)) return false;
      event->error = static_cast<int>(number);
    }
  }
}

bool CLogParser::ReadDisk(LogDiskEntry* disk) {
  QByteArray& info = disk->diskInfo;
  info.fill('\0', kDiskInfoSize);
  Put32(info, 0, kDiskInfoSize);
  quint64 number;
  if (!ReadNumber(&number) || !Expect(kOpenParen) || !Expect(kString)) return false;
  Put32(info, 324, static_cast<quint32>(number));
  if (m_text != QLatin1String("Basic")) info[366] = static_cast<char>(info[366] | 0x02);
  if (m_text == QLatin1String("GPT")) info[366] = static_cast<char>(info[366] & ~0x02), info[367] = static_cast<char>(info[367] | 0x04);
  if (!Expect(kCloseParen)) return false;
  const auto passTo = [this](int code, QString* collect, const char* separator) {
    for (;;) {
      NextToken();
      if (m_cancel || m_token == kReadFailed || m_token == kEnd) return false;
      if (m_token == code) return true;
      if (collect && (m_token == kString || m_token == kNumber || m_token == kHexNumber)) {
        if (!collect->isEmpty()) *collect += QLatin1String(separator);
        *collect += m_text;
      }
    }
  };
  if (!passTo(kModel, nullptr, "") || !Expect(kColon)) return m_token == kEnd;
  QString model, serial;
  if (!passTo(kSerial, &model, " ")) return m_token == kEnd;
  PutText(info, 422, model.toUtf8().left(39), 40);
  if (!Expect(kColon) || !passTo(kCHSSectors, &serial, "")) return m_token == kEnd;
  PutText(info, 402, serial.toUtf8().left(19), 20);
  const auto field = [&](int keyword, int offset, bool pass) {
    if (pass ? !passTo(keyword, nullptr, "") : !Expect(keyword)) return false;
    quint64 v;
    if (!Expect(kColon) || !ReadNumber(&v)) return false;
    Put32(info, offset, static_cast<quint32>(v));
    return true;
  };
  if (!Expect(kColon)) return false;
  quint64 v;
  if (!ReadNumber(&v)) return false;
  Put32(info, 348, static_cast<quint32>(v));
  if (!field(kFullSectors, 352, true) || !field(kC, 332, true) || !field(kH, 336, true) || !field(kS, 340, true))
    return m_token == kEnd;
  if (!SkipLine()) return m_token == kEnd;
  NextToken();
  if (m_token == kPartition) return ReadPartitionTable(disk);
  while (m_token != kHashes && m_token != kUnderscores && m_token != kEnd) {
    if (m_cancel || m_token == kReadFailed) return false;
    NextToken();
  }
  return true;
}

bool CLogParser::ReadPartitionTable(LogDiskEntry* disk) {
  // The 13 column titles after "PARTITION", by their first and last
  // character, measured from the start of "PARTITION".
  if (!ReadRestOfLine()) return m_token == kEnd;
  const QString header = QStringLiteral("PARTITION") + m_text;
  struct Title {
    int first, last;
  };
  QList<Title> titles;
  for (int pos = 9; titles.size() < 13;) {
    while (pos < header.size() && header[pos].isSpace()) ++pos;
    if (pos >= header.size()) break;
    const int first = pos;
    while (pos < header.size() && !header[pos].isSpace()) ++pos;
    titles.append({first, pos - 1});
  }
  if (titles.size() < 13) return Fail(kPartition);
  quint32 primaries = 0, logicals = 0;
  bool extended = false;
  const auto hex = [](const QString& text, bool* ok) { return text.trimmed().toULongLong(ok, 16); };
  for (;;) {
    const int a = ReadChar(), b = a == ' ' ? ReadChar() : -1;
    if (a != ' ' || b != ' ') {
      PushBack(b >= 0 ? b : a);
      break;
    }
    if (!ReadRestOfLine()) break;
    QString row = m_text;
    while (row.endsWith(QLatin1Char('\n')) || row.endsWith(QLatin1Char('\r'))) row.chop(1);
    // Values stand under their titles, right-aligned, and the engine writes
    // them up to two characters past a title's end; each word goes to the
    // first column (from the one before on) that it ends within. Empty
    // columns (no letter, no file system) are passed over, the label is
    // what follows the last column.
    QStringList columns(14);
    int column = 0, pos = 0, labelFrom = -1;
    while (pos < row.size()) {
      while (pos < row.size() && row[pos].isSpace()) ++pos;
      if (pos >= row.size()) break;
      const int first = pos;
      while (pos < row.size() && !row[pos].isSpace()) ++pos;
      const QString word = row.mid(first, pos - first);
      if (column == 0 && columns[0].isEmpty()) {
        columns[0] = row.left(pos);
        continue;
      }
      int k = std::max(column, 1);
      while (k <= 12 && pos - 1 > titles[k - 1].last + 2) ++k;
      if (k > 12) {
        labelFrom = first;
        break;
      }
      column = k;
      if (!columns[k].isEmpty()) columns[k] += QLatin1Char(' ');
      columns[k] += word;
    }
    if (labelFrom >= 0) columns[13] = row.mid(labelFrom);
    QByteArray p(kPartitionInfoSize, '\0');
    const QString kind = columns[0].trimmed();
    unsigned char flags = 0x20;
    if (kind == QLatin1String("Primary")) flags |= 0x01, ++primaries;
    else if (kind == QLatin1String("Extended")) flags |= 0x03, ++primaries, extended = true;
    else if (kind == QLatin1String("Logical")) ++logicals;
    else if (kind == QLatin1String("Free")) {
      flags |= 0x40;
      if (columns[0].size() > 1 && !columns[0][1].isSpace()) flags |= 0x01, ++primaries;
      else ++logicals;
    } else {
      return false;
    }
    const QString letter = columns[1].trimmed();
    Put16(p, 424, letter.isEmpty() ? 256 : static_cast<quint16>(letter[0].unicode() - 64));
    bool ok = false;
    p[344] = static_cast<char>(hex(columns[3], &ok));
    if (!ok) return false;
    const QString fs = columns[4].trimmed();
    if (!fs.isEmpty() && fs != QLatin1String("UNFORM")) {
      flags |= 0x10;
      p[346] = static_cast<char>(EngineCodeFromKind(static_cast<unsigned>(KindFromName(fs))));
    }
    const struct {
      int column, offset;
    } words[] = {{5, 376}, {6, 380}, {7, 348}, {8, 961}, {9, 957}};
    for (const auto& w : words) {
      Put32(p, w.offset, static_cast<quint32>(hex(columns[w.column], &ok)));
      if (!ok) return false;
    }
    p[951] = static_cast<char>(hex(columns[10], &ok));
    if (!ok) return false;
    for (int c = 11; c <= 12; ++c) {
      const QStringList chs = columns[c].simplified().split(QLatin1Char(' '));
      if (chs.size() != 3) return false;
      for (int i = 0; i < 3; ++i) {
        Put32(p, (c == 11 ? 384 : 396) + 4 * i, static_cast<quint32>(chs[i].toULongLong(&ok, 16)));
        if (!ok) return false;
      }
    }
    PutText(p, 1017, columns.size() > 13 ? columns[13].trimmed().toUtf8() : QByteArray(), 256);
    p[985] = static_cast<char>(flags);
    disk->partitions.append(p);
  }
  Put32(disk->diskInfo, 374, primaries);
  Put32(disk->diskInfo, 378, logicals);
  if (extended) disk->diskInfo[367] = static_cast<char>(disk->diskInfo[367] | 0x01);
  NextToken();
  return true;
}

QString CLogParser::ReadText(quint64 from, quint64 to) {
  QString text;
  if (!m_file.isOpen() || !SeekTo(static_cast<qint64>(from))) return text;
  while (static_cast<quint64>(Offset()) < to) {
    if (!ReadRestOfLine()) break;
    text += m_text;
  }
  return text;
}

void CLogParser::Close() {
  if (m_file.isOpen()) m_file.close();
  m_windowStart = -1;
  m_windowPos = -1;
  m_windowLen = 0;
  m_pushed = false;
}
