#include "medbrin/Instance.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

namespace medbrin {
namespace {
// The name the lock and the boot disc checker share.
const QString kName = QStringLiteral("{DF562668-6DCE-4e5f-B920-A4D0698138CA}");
constexpr int kWaitMs = 2000;
constexpr int kMostTitleBytes = 1024;
}  // namespace

instance_window_server::instance_window_server() : m_server(new QLocalServer(this)) {
  // Only the holder of the lock gets here: a socket of this name is a dead
  // holder's.
  QLocalServer::removeServer(kName);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (m_server->listen(kName)) connect(m_server, &QLocalServer::newConnection, this, &instance_window_server::answer);
}

instance_window_server::~instance_window_server() { m_server->close(); }

bool instance_window_server::listening() const { return m_server->isListening(); }

void instance_window_server::answer() {
  while (QLocalSocket* s = m_server->nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      if (!s->canReadLine() && s->bytesAvailable() < kMostTitleBytes) return;
      const QString title = QString::fromUtf8(s->readLine(kMostTitleBytes)).trimmed();
      bool found = false;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowTitle() != title) continue;
        w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        w->raise();
        w->activateWindow();
        found = true;
        emit raised(w);
        break;
      }
      s->write(found ? "1\n" : "0\n");
      s->flush();
      s->disconnectFromServer();
    });
  }
}

bool raise_running_instance(const QString& title) {
  QLocalSocket s;
  s.connectToServer(kName);
  if (!s.waitForConnected(kWaitMs)) return false;
  s.write(title.toUtf8().left(kMostTitleBytes - 1) + "\n");
  if (!s.waitForBytesWritten(kWaitMs)) return false;
  if (!s.canReadLine() && !s.waitForReadyRead(kWaitMs)) return false;
  return s.readLine().trimmed() == "1";
}

}  // namespace medbrin
