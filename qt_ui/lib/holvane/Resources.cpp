// Resources by name and help texts.
#include "qt_ui/lib/holvane/Resources.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QMovie>
#include <QPixmap>
#include <QStyle>
#include <QTextDocument>
#include <QUiLoader>
#include <QVBoxLayout>
#include <QWhatsThis>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/support/HtmlTemplates.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"

namespace {
// Finds pictures, movies and forms by name and sets what's-this help on widgets. Pictures come
// first from the registered source functions and then from the image folder; LoadResourcePicture
// and LoadIconSet build on that search. LoadWidgetFromUIFile creates a form, gives it help texts
// through SetWhatsThisStandardText and puts it into the parent. The list of sources has no lock,
// and it is a static inside a function so that it exists even for a source added during static
// initialization.
QList<ImageSourceFn>& ImageSources() {
  static QList<ImageSourceFn> sources;
  return sources;
}
}  // namespace

void AddImageSource(ImageSourceFn source) {
  if (source && !ImageSources().contains(source)) ImageSources().append(source);
}

// The list holds plain function pointers, so a library has to remove its source before it is
// unloaded.
void RemoveImageSource(ImageSourceFn source) { ImageSources().removeAll(source); }

QImage LoadResourceImage(const QString& name) {
  // The loop runs over the live list, so a source must not add or remove sources while it is being
  // asked.
  for (ImageSourceFn source : ImageSources()) {
    QImage image = source(name);
    if (!image.isNull()) return image;
  }
  const QString path = GetAbsFileName(1, name);
  QImage image;
  // "logo" is tried as resource/img/logo and then as resource/img/logo.png.
  if (image.load(path) || image.load(path + QStringLiteral(".png"))) return image;
  return QImage();
}

QPixmap LoadResourcePicture(const QWidget* widget, const QString& name) {
  const QImage image = LoadResourceImage(name);
  if (!image.isNull()) return QPixmap::fromImage(image);
  static const struct {
    const char* prefix;
    QStyle::StandardPixmap pixmap;
  } kStandard[] = {{"warning", QStyle::SP_MessageBoxWarning},  {"info", QStyle::SP_MessageBoxInformation},
                   {"error", QStyle::SP_MessageBoxCritical},   {"question", QStyle::SP_MessageBoxQuestion},
                   {"newfolder", QStyle::SP_FileDialogNewFolder}, {"delete", QStyle::SP_TrashIcon},
                   {"host", QStyle::SP_DriveNetIcon},          {"eject", QStyle::SP_DriveCDIcon}};
  for (const auto& k : kStandard) {
    // The underscore is part of the match: "info_small" is found, "info" and "information_small"
    // are not.
    if (!name.startsWith(QLatin1String(k.prefix) + QLatin1Char('_'))) continue;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const int size = style->pixelMetric(
        name.contains(QLatin1String("_small")) ? QStyle::PM_SmallIconSize : QStyle::PM_MessageBoxIconSize, nullptr, widget);
    return style->standardIcon(k.pixmap, nullptr, widget).pixmap(size, size);
  }
  return QPixmap();
}

QIcon LoadIconSet(const QString& name) {
  const QPixmap normal = QPixmap::fromImage(LoadResourceImage(name));
  if (normal.isNull()) return QIcon();
  // A missing variant falls back to the normal picture, so the icon does not rely on the style to
  // derive a hot or disabled one.
  const auto variant = [&](const char* suffix) {
    const QPixmap p = QPixmap::fromImage(LoadResourceImage(name + QLatin1String(suffix)));
    return p.isNull() ? normal : p;
  };
  QIcon icon;
  icon.addPixmap(normal, QIcon::Normal, QIcon::Off);
  icon.addPixmap(variant("_hot"), QIcon::Active, QIcon::Off);
  icon.addPixmap(variant("_disabled"), QIcon::Disabled, QIcon::Off);
  return icon;
}

QMovie* LoadMovie(const QString& name) {
  const QString path = GetAbsFileName(1, name) + QStringLiteral(".gif");
  if (!QFile::exists(path)) return nullptr;
  auto* movie = new QMovie(path);
  if (!movie->isValid()) {
    delete movie;
    return nullptr;
  }
  return movie;
}

QMovie* SetUpMovie(QWidget* parent, const QString& name, const QByteArray& labelName) {
  // The label is looked up before the movie is loaded, so a missing label leaves no movie without
  // an owner.
  auto* label = parent ? parent->findChild<QLabel*>(QString::fromLatin1(labelName)) : nullptr;
  if (!label) return nullptr;
  QMovie* movie = LoadMovie(name);
  if (!movie) return nullptr;
  label->setMovie(movie);
  movie->start();
  // Pausing has no effect on a movie that was not started, so start comes first; the label then
  // shows a still frame until ShowMovie runs it. The label does not own the movie.
  movie->setPaused(true);
  return movie;
}

void ShowMovie(QWidget* parent, QMovie* movie, const char* childName, bool run) {
  if (!movie || !parent) return;
  QWidget* child = parent->findChild<QWidget*>(QString::fromLatin1(childName));
  if (!child) return;
  child->setVisible(run);
  // Only a stopped movie is started; a paused one goes on from the frame where it stood.
  if (run && movie->state() == QMovie::NotRunning) movie->start();
  movie->setPaused(!run);
}

namespace {

// Forms name the library's own controls by class; those come from the class
// factory, everything else from Qt's loader.
class CFormLoader : public QUiLoader {
 public:
  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    if (QWidget* own = CreateRegisteredWidget(className.toLatin1(), parent, name.toLatin1().constData())) {
      // The name lets findChild, which the movie functions here use, find the library's own
      // controls in a form as well.
      own->setObjectName(name);
      return own;
    }
    return QUiLoader::createWidget(className, parent, name);
  }
};

}  // namespace

// *widget receives the form or, on failure, the label with the message, so only the result tells
// them apart. Without a parent the widget is neither shown nor laid out, and the caller owns it.
bool LoadWidgetFromUIFile(QWidget* parent, QObject* connector, const QString& uiFile, QWidget** widget,
                          QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical) {
  if (widget) *widget = nullptr;
  const QString path = GetAppSubDirectory(2) + uiFile;
  QFile file(path);
  QWidget* form = nullptr;
  if (file.open(QIODevice::ReadOnly)) {
    CFormLoader loader;
    form = loader.load(&file, parent);
  }
  const bool ok = form != nullptr;
  if (ok) {
    SetWhatsThisStandardText(form, connector);
    form->setSizePolicy(horizontal, vertical);
    if (parent) {
      form->move(0, 0);
      form->show();
    }
  } else {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    label->setText(QObject::tr("Could not load user interface from file with name \"%1\". Please make sure the file exists.").arg(path));
    form = label;
  }
  if (parent) {
    // The parent must not have a layout yet, since Qt refuses a second one.
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(form);
    layout->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
  }
  if (widget) *widget = form;
  return ok;
}

CDefContextHelpReceiver::CDefContextHelpReceiver(QObject* receiver) {
  // The connection is made by name; the check spares receivers without the slot a run-time warning
  // from Qt.
  if (receiver && receiver->metaObject()->indexOfSlot("OnRequestDefContextHelp(QString&)") >= 0)
    connect(this, SIGNAL(RequestDefContextHelp(QString&)), receiver, SLOT(OnRequestDefContextHelp(QString&)));
}

QString CDefContextHelpReceiver::GetText(const QString& defaultText) {
  QString text = defaultText;
  // The text goes by reference and a receiver in the same thread is called directly, so its change
  // is in text when emit returns.
  if (!signalsBlocked()) emit RequestDefContextHelp(text);
  return text;
}

void SetWhatsThisStandardText(QWidget* root, QObject* helpReceiver) {
  // The connection lasts for this call only. If the slot empties the text, no widget or action is
  // changed.
  CDefContextHelpReceiver receiver(helpReceiver);
  const QString text = receiver.GetText(QObject::tr("No help topic is associated with this item"));
  if (!text.isEmpty()) ApplyWhatsThisText(root, text);
}

void ApplyWhatsThisText(QObject* root, const QString& standardText) {
  if (!root) return;
  // Rich text lets the help window wrap long lines. A text wrapped once counts as rich, so a
  // second run does not wrap it again.
  const auto wrap = [](const QString& t) { return QStringLiteral("<qt>%1</qt>").arg(t); };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // Left without a text of its own, an inner part such as the viewport passes a help request on
    // to the scroll area.
    if (qobject_cast<QAbstractScrollArea*>(w->parentWidget())) continue;
    const QString current = w->whatsThis();
    if (current.isEmpty()) w->setWhatsThis(standardText);
    else if (!Qt::mightBeRichText(current)) w->setWhatsThis(wrap(current));
  }
  for (QAction* a : root->findChildren<QAction*>()) {
    const QString current = a->whatsThis();
    if (current.isNull()) a->setWhatsThis(standardText);
    else if (!Qt::mightBeRichText(current)) a->setWhatsThis(wrap(current));
  }
}

void ShowWhatsThisTemplate(QWidget* widget, const CPropertyBag* values, const QString& templateName,
                           const QPoint* position) {
  QTextDocument factory;
  QString text;
  LoadAndParseHTMLTemplate(&factory, templateName, values, nullptr, false, &text);
  if (text.isNull()) return;
  // A position of (0, 0) counts as none and falls back to the mouse pointer.
  const QPoint at = position && !position->isNull() ? *position : QCursor::pos();
  QWhatsThis::showText(at, text, widget);
}

bool SendEmailNotification(int context) {
  // Without a sender the answer is false at once; the engine is asked only when a sender exists
  // but refuses the bag. The sender is released once on either path.
  IActionImpl* sender = CreateDlgInstance("CEmailNotificationSender", nullptr, nullptr, nullptr, context, QVariant());
  if (!sender) return false;
  CPropertyBag bag;
  bag.Write(QStringLiteral("IsGUIClient"), 1);
  if (sender->Accepts(&bag)) {
    const bool sent = sender->Run(&bag) == 0;
    sender->Release();
    return sent;
  }
  sender->Release();
  // The engine's own notification object (535): our engine answers with
  // none, so the mail is not reported as sent.
  void* object = nullptr;
  return CallStubAct(535, &object, 4) == 0 && object != nullptr;
}
