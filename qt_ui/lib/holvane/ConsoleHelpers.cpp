// The wait cursor guard and the splitter sizes.
#include "qt_ui/lib/holvane/ConsoleHelpers.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QTextStream>

CWaitCursor::CWaitCursor(QCursor cursor) : m_cursor(cursor), m_set(true) { QApplication::setOverrideCursor(m_cursor); }

CWaitCursor::CWaitCursor(bool lift) {
  if (!lift) return;
  if (const QCursor* current = QApplication::overrideCursor()) {
    m_cursor = *current;
    m_lifted = true;
    QApplication::restoreOverrideCursor();
  }
}

CWaitCursor::~CWaitCursor() {
  if (m_set)
    QApplication::restoreOverrideCursor();
  else if (m_lifted)
    QApplication::setOverrideCursor(m_cursor);
}

void RestoreSplitterSizes(const CXMLSettingsBlock& settings, const QString& key, QSplitter* splitter) {
  if (!splitter) return;
  const QString text = settings.GetFirstChildBlock(key).GetCData(QString());
  QByteArray bytes = text.toUtf8();
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QTextStream in(&buffer);
  const QString line = in.readLine().trimmed();
  static const QRegularExpression form(QStringLiteral("^\\[(\\d{1,6}(,\\d{1,6})*)\\]$"));
  const QRegularExpressionMatch m = form.match(line);
  if (!m.hasMatch()) return;
  QList<int> sizes;
  for (const QString& s : m.captured(1).split(',')) sizes << s.toInt();
  if (sizes.size() != splitter->count()) return;
  splitter->setSizes(sizes);
}

bool SaveSplitterSizes(CXMLSettingsBlock settings, const QString& key, const QSplitter* splitter) {
  if (!splitter) return false;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    QTextStream out(&buffer);
    QStringList parts;
    for (int s : splitter->sizes()) parts << QString::number(s);
    out << '[' << parts.join(',') << ']';
  }
  buffer.close();
  CXMLSettingsBlock block = settings.GetFirstBlockForPath(key);
  return block.IsValid() && block.PutCData(QStringLiteral("."), QString::fromUtf8(bytes));
}
