#pragma once
// Pictures, movies and forms by name from the resource folders, what's-this
// help texts, and the mail notification.
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSizePolicy>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CPropertyBag;
class QMovie;
class QPoint;
class QWidget;

// The image sources added here (a program's built-in pictures) answer first,
// in the order added; then resource/img/<name>, or with ".png" added; a null
// image when none has it.
HOLVANE_API QImage LoadResourceImage(const QString& name);
// The same picture as a pixmap.
inline QPixmap LoadResourcePixmap(const char* name) { return QPixmap::fromImage(LoadResourceImage(QString::fromLatin1(name))); }
// A picture by name for a widget: the program's own (as LoadResourceImage
// finds it), else, for the names of things the platform draws itself (the
// message kinds "warning", "info", "error", "question"; the browser's tools
// "newfolder", "delete", "host", "eject"), the style's standard icon at the
// size the name asks ("_small" or large); a null pixmap for other names.
HOLVANE_API QPixmap LoadResourcePicture(const QWidget* widget, const QString& name);
using ImageSourceFn = QImage (*)(const QString& name);
// Adding a source twice keeps one.
HOLVANE_API void AddImageSource(ImageSourceFn source);
HOLVANE_API void RemoveImageSource(ImageSourceFn source);
// Normal, "_hot" (active) and "_disabled" pictures; empty without the normal one.
HOLVANE_API QIcon LoadIconSet(const QString& name);
// resource/img/<name>.gif, paused; null when there is none. The caller owns it.
HOLVANE_API QMovie* LoadMovie(const QString& name);
HOLVANE_API QMovie* SetUpMovie(QWidget* parent, const QString& name, const QByteArray& labelName);
HOLVANE_API void ShowMovie(QWidget* parent, QMovie* movie, const char* childName, bool run);
// A form of resource/ui/ into parent; without one, a label that says so
// (false).
HOLVANE_API bool LoadWidgetFromUIFile(QWidget* parent, QObject* connector, const QString& uiFile, QWidget** widget,
                                      QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical);

class HOLVANE_API CDefContextHelpReceiver : public QObject {
  Q_OBJECT
 public:
  explicit CDefContextHelpReceiver(QObject* receiver);
  // The default, as a receiver of the signal may have changed it.
  QString GetText(const QString& defaultText);
 signals:
  void RequestDefContextHelp(QString& strHelp);
};

HOLVANE_API void SetWhatsThisStandardText(QWidget* root, QObject* helpReceiver);
HOLVANE_API void ApplyWhatsThisText(QObject* root, const QString& standardText);
HOLVANE_API void ShowWhatsThisTemplate(QWidget* widget, const CPropertyBag* values, const QString& templateName,
                                       const QPoint* position);
// Through the notification action object, else the engine's notification,
// which our engine does not offer (false).
HOLVANE_API bool SendEmailNotification(int context);
