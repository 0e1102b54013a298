#include "ludmar/Messages.h"

#include <QMap>
#include <QMutex>
#include <QTextDocument>
#include <QUrl>

namespace ludmar {
namespace {
BoxHook g_hook;
QMutex g_imagesLock;
QMap<QString, QImage>& Images() {
  static QMap<QString, QImage> images;
  return images;
}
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

}  // namespace ludmar
