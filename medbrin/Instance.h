#pragma once
// The window of the builder that already runs: the instance that holds the
// single-instance lock answers on a local socket of the lock's name, and
// brings its top-level window of the title it is asked for to the front.
#include <QObject>
#include <QString>

class QLocalServer;
class QWidget;

namespace medbrin {

class instance_window_server : public QObject {
  Q_OBJECT
 public:
  // Listens under the lock's name in the temporary folder, replacing the
  // socket a dead holder left behind.
  instance_window_server();
  ~instance_window_server() override;
  bool listening() const;

 signals:
  // A window was brought to the front for a later start.
  void raised(QWidget* window);

 private:
  void answer();
  QLocalServer* m_server;
};

// Asks the running instance to bring its window of that title to the front;
// true when it found one. Waits at most a second or two for the answer.
bool raise_running_instance(const QString& title);

}  // namespace medbrin
