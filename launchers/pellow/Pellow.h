#pragma once
// The factory launcher: runs the programs of its list one after another,
// hidden, each to its end, showing the first three names, then closes.
#include <QList>
#include <QWidget>

class QLabel;

namespace pellow {

struct TEntry {
  QString name, hint;
  QByteArray command, iconPath, params, afterRun;
};

class TfMain : public QWidget {
  Q_OBJECT
 public:
  explicit TfMain(QWidget* parent = nullptr);
  // False when the program must end at once (a second copy, no INI file).
  bool Ready() const { return m_ready; }
  const QList<TEntry>& Entries() const { return m_entries; }

 private:
  void tFirstStartTimer();
  void RunCommand(const QByteArray& command);
  bool m_ready = true, m_closeAtEnd = false;
  QString m_folder;
  QList<TEntry> m_entries;
  QLabel *Image1, *lTitle, *Label[3];
};

}  // namespace pellow
