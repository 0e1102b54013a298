// The host program of the wizard libraries: loads one by its file name,
// calls its exports in the order the libraries expect (version, description,
// initialisation, the check, the run, the end) and shows the wizard.
//   wizardhost [--own-repository] [--set KEY=VALUE]... LIBRARY
// Each export's answer is printed as a line "name=value". With
// ZWIZHOST_STATE naming a file, the shown wizard's page is written there
// ("page=<id>") whenever it changes, whether its Next button takes a click
// ("next=1" or "next=0") whenever that changes, how many keys the program
// has handled ("keys=<n>"), and with each of those changes the texts the
// wizard's shown labels and text views hold ("label.<object name>=<plain
// text>", "text.<object name>=<plain text>"), each list's shown rows
// ("list.<object name>=<row> / <row>", a row's columns between " | ") and
// its current row ("current.<object name>=<row>"), a list's lines again
// whenever its rows change, the object names of the shown buttons that show
// neither text nor picture ("blank=<name>,<name>") and the key letters two
// shown controls that take keys share ("clash=<letter>,<letter>"), one
// line each. A dialog shown over the wizard is named with its labels' texts
// once it takes the keys ("box=<title>: <text> / <text>", "box=" once it is
// gone); a message box of the library also gives its text
// ("box.text=<text>") and whether it is shown, once drawn ("boxed=1" or
// "boxed=0"). The title and text of each assistant balloon it shows
// ("assistant=<title>", "assistant.text=<text>") and whether one is shown
// ("balloon=1" or "balloon=0") are written too. With ZWIZHOST_LOCATE naming
// widgets (object names, comma-separated), each page change and each key
// handled also write where the wizard's shown widget of each name has its
// centre on the screen ("at.<name>=x,y"), for a driver that clicks it.
// Exit status: 0 the wizard ended accepted, 3 it ended otherwise, 4 the
// library answered that it cannot run (its wizard is then not started), 1
// the library or engine did not start.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLibrary>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace {

void Print(const char* key, const QString& value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}
QString Hex(std::uint32_t v) { return QStringLiteral("0x%1").arg(v, 0, 16); }

bool IsModifier(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return true;
    default:
      return false;
  }
}

// Reports the wizard's page changes, its Next button and the keys handled
// to the state file, for a driver that waits on what the wizard shows.
class PageReporter : public QObject {
  Q_OBJECT
 public:
  explicit PageReporter(QString path) : m_path(std::move(path)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (auto* list = qobject_cast<QTreeWidget*>(watched)) WatchList(list);
        // A box is told once it takes the keys (below): shown, it may not
        // yet be on the screen, and a key sent then goes to the wizard under
        // it, which the box blocks.
        if (IsBox(watched)) m_unactivatedBoxes.insert(watched);
        if (watched->inherits("CWizard97") && !m_watched.contains(watched)) {
          m_watched.append(watched);
          connect(watched, SIGNAL(AfterPageChanged(int, int)), this, SLOT(OnPage(int, int)));
          const auto* next = watched->findChild<QPushButton*>(QStringLiteral("next"), Qt::FindDirectChildrenOnly);
          Write(QStringLiteral("keys=%1\nnext=%2\nshown=%3\n")
                    .arg(m_keys)
                    .arg(next && next->isEnabled() ? 1 : 0)
                    .arg(static_cast<QWidget*>(watched)->windowTitle()));
        }
        // A balloon's title is its label's caption.
        if (watched->inherits("CAssistant"))
          if (const QObject* label = watched->findChild<QObject*>(QStringLiteral("task_label")))
            Write(QStringLiteral("assistant=%1\nassistant.text=%2\nballoon=1\n")
                      .arg(label->property("Caption").toString(),
                           label->property("SubCaption").toString().simplified()));
        if (watched->inherits("VandrelMessageBox")) {
          const auto text = [watched](const char* name) {
            const auto* label = watched->findChild<QLabel*>(QString::fromLatin1(name));
            return label ? label->text().simplified() : QString();
          };
          Write(QStringLiteral("box.text=%1\n").arg(text("m_lpContentsText")));
          m_unpaintedBoxes.insert(watched);
        }
        break;
      case QEvent::Paint:
        // A box counts as shown once it is drawn: a picture taken then has it.
        if (m_unpaintedBoxes.remove(watched)) Write(QStringLiteral("boxed=1\n"));
        break;
      case QEvent::WindowActivate:
        if (m_unactivatedBoxes.remove(watched))
          Write(QStringLiteral("box=%1: %2\n").arg(static_cast<QWidget*>(watched)->windowTitle(), Texts(watched)));
        break;
      case QEvent::Hide:
        if (IsBox(watched)) {
          m_unactivatedBoxes.remove(watched);
          Write(QStringLiteral("box=\n"));
        }
        // A shown balloon takes the keys until it goes.
        if (watched->inherits("CAssistant")) Write(QStringLiteral("balloon=0\n"));
        // A key that closes a box is not counted: its release finds no window.
        if (watched->inherits("VandrelMessageBox")) {
          m_unpaintedBoxes.remove(watched);
          Write(QStringLiteral("boxed=0\n"));
        }
        break;
      case QEvent::EnabledChange:
        if (watched->objectName() == QLatin1String("next") && m_watched.contains(watched->parent()))
          Write(Labels(static_cast<QWidget*>(watched->parent())) +
                QStringLiteral("next=%1\n").arg(static_cast<QWidget*>(watched)->isEnabled() ? 1 : 0));
        break;
      case QEvent::KeyRelease: {
        // A key's release comes after its press has been handled (a
        // shortcut takes the press and never passes it on); it is counted
        // once the event loop is back, past the release's own handling.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (watched->isWindowType() && !key->isAutoRepeat() && !IsModifier(key->key()))
          QTimer::singleShot(0, this, [this] {
            // A key may move what is to be clicked next: told before the count.
            WriteLocations();
            Write(QStringLiteral("keys=%1\n").arg(++m_keys));
          });
        break;
      }
      default:
        break;
    }
    return false;
  }
 public slots:
  void OnPage(int id, int) {
    Write(Labels(qobject_cast<QWidget*>(sender())) + QStringLiteral("page=%1\n").arg(id));
    // Once the page's layout has settled.
    QTimer::singleShot(0, this, [this] { WriteLocations(); });
  }

 private:
  // A dialog over the wizard: a message box, a question, a file dialog.
  static bool IsBox(QObject* o) {
    auto* w = qobject_cast<QDialog*>(o);
    return w && w->isWindow() && !o->inherits("CWizard97");
  }
  // A box's shown texts, in the order of its labels.
  static QString Texts(QObject* box) {
    QStringList texts;
    for (const QLabel* l : box->findChildren<QLabel*>())
      if (!l->text().isEmpty()) texts << QTextDocumentFragment::fromHtml(l->text()).toPlainText().simplified();
    return texts.join(QStringLiteral(" / "));
  }
  // What the wizard's shown labels and text views read, one line each,
  // written before the change that a driver waits on: once it sees the
  // change, it sees them too.
  static QString Labels(QWidget* wizard) {
    QString lines;
    if (!wizard) return lines;
    for (const QLabel* l : wizard->findChildren<QLabel*>())
      if (!l->objectName().isEmpty() && l->isVisible()) {
        const bool rich = l->textFormat() == Qt::RichText ||
                          (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
        const QString text = rich ? QTextDocumentFragment::fromHtml(l->text()).toPlainText() : l->text();
        lines += QStringLiteral("label.%1=%2\n").arg(l->objectName(), text.simplified());
      }
    for (const QTextEdit* t : wizard->findChildren<QTextEdit*>())
      if (!t->objectName().isEmpty() && t->isVisible())
        lines += QStringLiteral("text.%1=%2\n").arg(t->objectName(), t->toPlainText().simplified());
    lines += Lists(wizard);
    // The shown buttons that show nothing (no text, no picture), and the
    // letters two shown controls that take keys share ("&Next", "File
    // &name"): the key then moves between them and presses neither.
    QStringList blank;
    QMap<QChar, int> letters;
    const auto mnemonic = [&letters](const QString& text) {
      for (qsizetype i = 0; i + 1 < text.size(); ++i)
        if (text[i] == QLatin1Char('&')) {
          if (text[i + 1] != QLatin1Char('&')) ++letters[text[i + 1].toLower()];
          ++i;
        }
    };
    for (const QAbstractButton* b : wizard->findChildren<QAbstractButton*>())
      if (b->isVisible()) {
        if (b->text().isEmpty() && b->icon().isNull()) blank << b->objectName();
        if (b->isEnabled()) mnemonic(b->text());
      }
    for (const QLabel* l : wizard->findChildren<QLabel*>())
      if (l->isVisible() && l->buddy() && l->buddy()->isEnabled()) mnemonic(l->text());
    QStringList clash;
    for (auto it = letters.cbegin(); it != letters.cend(); ++it)
      if (it.value() > 1) clash << QString(it.key());
    lines += QStringLiteral("blank=%1\nclash=%2\n").arg(blank.join(QLatin1Char(',')), clash.join(QLatin1Char(',')));
    return lines;
  }
  // A list's rows as they are shown (those under a closed row are not),
  // each with its columns between " | ", and the current row.
  static QString Lists(QWidget* wizard) {
    QString lines;
    const auto columns = [](const QTreeWidgetItem* row) {
      QStringList texts;
      for (int c = 0; c < row->columnCount(); ++c) texts << row->text(c).simplified();
      return texts.join(QStringLiteral(" | "));
    };
    for (const QTreeWidget* t : wizard->findChildren<QTreeWidget*>()) {
      if (t->objectName().isEmpty() || !t->isVisible()) continue;
      QStringList rows;
      for (QTreeWidgetItemIterator it(const_cast<QTreeWidget*>(t)); *it; ++it) {
        bool shown = true;
        for (const QTreeWidgetItem* p = (*it)->parent(); p && shown; p = p->parent()) shown = p->isExpanded();
        if (shown) rows << columns(*it);
      }
      lines += QStringLiteral("list.%1=%2\ncurrent.%1=%3\n")
                   .arg(t->objectName(), rows.join(QStringLiteral(" / ")),
                        t->currentItem() ? columns(t->currentItem()) : QString());
    }
    return lines;
  }
  // A shown list's rows are told again whenever they change, once the
  // change is done: a driver waits on what the list shows.
  void WatchList(QTreeWidget* list) {
    if (m_lists.contains(list)) return;
    m_lists.insert(list);
    const auto changed = [this] {
      if (m_listsPending) return;
      m_listsPending = true;
      QTimer::singleShot(0, this, [this] {
        m_listsPending = false;
        if (auto* wizard = m_watched.isEmpty() ? nullptr : qobject_cast<QWidget*>(m_watched.last().data()))
          Write(Lists(wizard));
      });
    };
    QAbstractItemModel* model = list->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, changed);
    connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
    connect(model, &QAbstractItemModel::modelReset, this, changed);
    connect(model, &QAbstractItemModel::dataChanged, this, changed);
    connect(list, &QTreeWidget::itemExpanded, this, changed);
    connect(list, &QTreeWidget::itemCollapsed, this, changed);
    connect(list, &QTreeWidget::currentItemChanged, this, changed);
    connect(list, &QObject::destroyed, this, [this, list] { m_lists.remove(list); });
  }
  // Where the shown widgets ZWIZHOST_LOCATE names have their centres on the
  // screen now.
  void WriteLocations() {
    const QStringList names = QString::fromLocal8Bit(qgetenv("ZWIZHOST_LOCATE")).split(',', Qt::SkipEmptyParts);
    auto* wizard = m_watched.isEmpty() ? nullptr : qobject_cast<QWidget*>(m_watched.last().data());
    if (!wizard || names.isEmpty()) return;
    for (const QString& name : names)
      for (QWidget* w : wizard->findChildren<QWidget*>(name))
        if (w->isVisible()) {
          const QPoint at = w->mapToGlobal(w->rect().center());
          Write(QStringLiteral("at.%1=%2,%3\n").arg(name).arg(at.x()).arg(at.y()));
          break;
        }
  }
  void Write(const QString& line) {
    QFile f(m_path);
    if (f.open(QIODevice::Append)) f.write(line.toUtf8());
  }
  QString m_path;
  QList<QPointer<QObject>> m_watched;
  QSet<QObject*> m_unpaintedBoxes, m_unactivatedBoxes, m_lists;
  bool m_listsPending = false;
  int m_keys = 0;
};

template <typename T>
T Resolve(QLibrary& library, const char* name, bool* ok) {
  auto p = reinterpret_cast<T>(library.resolve(name));
  if (!p) {
    std::fprintf(stderr, "wizardhost: %s has no export %s\n", library.fileName().toUtf8().constData(), name);
    *ok = false;
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (const unsigned e = HolvaneInit(argc, argv, nullptr, 1)) {
    std::fprintf(stderr, "wizardhost: the desktop library did not start (0x%x)\n", e);
    return 1;
  }
  const QStringList args = QCoreApplication::arguments().mid(1);
  bool own = false;
  QString file;
  CPropertyBag bag;
  for (int i = 0; i < args.size(); ++i) {
    if (args[i] == "--own-repository") {
      own = true;
    } else if (args[i] == "--set" && i + 1 < args.size()) {
      const QString pair = args[++i];
      const int eq = pair.indexOf('=');
      if (eq <= 0) {
        std::fprintf(stderr, "wizardhost: --set wants KEY=VALUE\n");
        return 2;
      }
      const QString key = pair.left(eq), value = pair.mid(eq + 1);
      if (value == "true" || value == "false")
        bag.Write(key, QVariant(value == "true"));
      else
        bag.Write(key, QVariant(value));
    } else if (file.isEmpty()) {
      file = args[i];
    } else {
      std::fprintf(stderr, "usage: wizardhost [--own-repository] [--set KEY=VALUE]... LIBRARY\n");
      return 2;
    }
  }
  if (file.isEmpty()) {
    std::fprintf(stderr, "usage: wizardhost [--own-repository] [--set KEY=VALUE]... LIBRARY\n");
    return 2;
  }
  QLibrary library(file);
  if (!library.load()) {
    std::fprintf(stderr, "wizardhost: %s\n", library.errorString().toUtf8().constData());
    return 1;
  }
  bool ok = true;
  auto version = Resolve<GetWizardLibVersionInfoProc>(library, "GetWizardLibVersionInfo", &ok);
  auto info = Resolve<GetWizardInfoProc>(library, "GetWizardInfo", &ok);
  auto init = Resolve<InitWizardLibProc>(library, "InitWizardLib", &ok);
  auto initWith = Resolve<InitWizardLibWithRepositoryProc>(library, "InitWizardLibWithRepository", &ok);
  auto can = Resolve<CanExecuteWizardProc>(library, "CanExecuteWizard", &ok);
  auto start = Resolve<StartWizardProc>(library, "StartWizard", &ok);
  auto done = Resolve<DoneWithWizardLibProc>(library, "DoneWithWizardLib", &ok);
  if (!ok) return 1;

  PageReporter reporter(QString::fromLocal8Bit(qgetenv("ZWIZHOST_STATE")));
  if (qEnvironmentVariableIsSet("ZWIZHOST_STATE")) qApp->installEventFilter(&reporter);

  WIZARD_LIB_VERSION_INFO v{20, 0, 0, 0, 0};
  const std::uint32_t vr = version(&v);
  Print("GetWizardLibVersionInfo", Hex(vr));
  Print("Version", QString::number(v.Version));
  Print("Flags", Hex(v.Flags));
  WIZARD_INFO wi;
  Print("GetWizardInfo", Hex(info(&wi)));
  Print("Title", wi.Title);
  Print("Description", wi.Description);

  // The host's own repository, unless the library is to make its own.
  CMVCRepository* repository = nullptr;
  QVariant root;
  std::uint32_t r;
  if (own) {
    r = init(false);
    Print("InitWizardLib", Hex(r));
  } else {
    repository = new CMVCRepository;
    new CQRVManager(repository, repository, "qrvmanager");
    root = repository->GetQRVRootID();
    r = initWith(repository, &root);
    Print("InitWizardLibWithRepository", Hex(r));
  }
  int status = 0;
  if (r == 0) {
    bool runs = true;
    if (repository) {
      // A host works with its engine loaded: the objects the library asks
      // about exist before it is asked whether it can run.
      // The host's engine offers the recorders that write disc images.
      COpenManagerArg open(nullptr, QString(), mvc::kOpenWithRecorderImages, false, true);
      open.SetRepository(repository);
      if (const unsigned long e = repository->ExecuteCommand(mvc::kOpenManager, root, &open, mvc::kSynchronous)) {
        std::fprintf(stderr, "wizardhost: the engine did not open (0x%lx)\n", e);
        runs = false;
        status = 1;
      }
      if (runs) {
        runs = can(repository, &bag);
        Print("CanExecuteWizard", runs ? "true" : "false");
        // A wizard that cannot run on this computer with these settings is
        // not started.
        if (!runs) status = 4;
      }
    }
    if (runs) {
      const std::uint32_t s = start(nullptr, &bag);
      Print("StartWizard", Hex(s));
      status = s == 0 ? 0 : 3;
    }
    Print("DoneWithWizardLib", Hex(done()));
  } else {
    status = 1;
  }
  // Deleting the repository unloads its manager and stops the engine it started.
  delete repository;
  HolvaneDone(true);
  return status;
}

#include "WizardHost.moc"
