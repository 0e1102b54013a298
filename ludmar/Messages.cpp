#include "ludmar/Messages.h"

#include <QDir>
#include <QLockFile>
#include <QMap>
#include <QMutex>
#include <QTextDocument>
#include <QUrl>

#include <memory>

namespace ludmar {
namespace {
BoxHook g_hook;
QMutex g_imagesLock;
QMap<QString, QImage>& Images() {
  static QMap<QString, QImage> images;
  return images;
}
std::unique_ptr<QLockFile> g_instance;
}  // namespace

QMessageBox::StandardButton ShowBox(Box kind, QWidget* parent, const QString& title, const QString& text) {
  if (g_hook) return g_hook(kind, title, text);
  switch (kind) {
    case Box::kCritical:
      return QMessageBox::critical(parent, title, text);
    case Box::kWarning:
      return QMessageBox::warning(parent, title, text);
    case Box::kInformation:
      return QMessageBox::information(parent, title, text);
    case Box::kQuestion:
      return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  }
  return QMessageBox::NoButton;
}

void SetBoxHookForTest(BoxHook hook) { g_hook = std::move(hook); }

void RegisterImage(const QString& name, const QImage& image) {
  static const bool installed = [] {
    QTextDocument::setDefaultResourceProvider([](const QUrl& url) -> QVariant {
      QMutexLocker lock(&g_imagesLock);
      auto it = Images().find(url.toString());
      return it == Images().end() ? QVariant() : QVariant(*it);
    });
    return true;
  }();
  (void)installed;
  QMutexLocker lock(&g_imagesLock);
  Images()[name] = image;
}

bool TakeInstanceLock() {
  auto lock = std::make_unique<QLockFile>(QDir::temp().filePath("{DF562668-6DCE-4e5f-B920-A4D0698138CA}.lock"));
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) return false;
  g_instance = std::move(lock);
  return true;
}

void DropInstanceLock() { g_instance.reset(); }

}  // namespace ludmar
