// The progress dialog, its widget and the cluster map.
#include "qt_ui/lib/holvane/progress/ProgressDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMovie>
#include <QPainter>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/progress/TrayIcon.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "vossel/vossel.h"

namespace {

const CClassFactoryRegistrar g_registerDefragBitmap("CDefragBitmap", [](QWidget* parent, const char* name) -> QWidget* {
  return new CDefragBitmap(parent, name);
});

constexpr int kCellStep = 14;
constexpr int kCellOrigin = 5;

QString ActionName(std::uint32_t code) {
  const char* name = getActCodeComment(static_cast<std::int32_t>(code));
  return name ? QString::fromUtf8(name) : QString();
}

CVandrelApp* App() { return qobject_cast<CVandrelApp*>(QCoreApplication::instance()); }

}  // namespace

// ---- cluster map -----------------------------------------------------------

CDefragBitmap::CDefragBitmap(QWidget* parent, const char* name) : QFrame(parent), m_message(tr("Choose partition...")) {
  if (name) setObjectName(QString::fromLatin1(name));
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CDefragBitmap::SetMessage(const QString& text) {
  m_showMessage = true;
  m_message = text;
  update();
}

bool CDefragBitmap::Update(const ClusterMapSource* source, bool repaint) {
  if (!source || !source->state) return false;
  m_states.resize(static_cast<qsizetype>(source->cells));
  for (std::uint32_t i = 0; i < source->cells; ++i) m_states[i] = static_cast<char>(source->state(source, i));
  m_empty = false;
  m_showMessage = false;
  if (repaint) update(contentsRect());
  return true;
}

QSize CDefragBitmap::sizeHint() const {
  ensurePolished();
  return QSize(-1, -1);
}

// Every cell that is counted is drawn: a cell needs 14 pixels from x = 5
// on, so the columns are the cells that fit in w - 5 (the count the map
// divides by matches what is drawn, and the last cell shows the volume's
// last state).
int CDefragBitmap::CellCount(int w, int h) {
  const auto fit = [](int length) { return length - kCellOrigin >= kCellStep ? (length - kCellOrigin) / kCellStep : 0; };
  return fit(w) * fit(h);
}

std::uint32_t CDefragBitmap::StateIndex(std::uint32_t states, int k, int cells) {
  if (cells <= 0 || states == 0) return 0;
  if (cells == 1) return 0;
  // Spread the states over the cells so that the first cell shows the
  // first state and the last cell the last.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(states - 1) * static_cast<std::uint64_t>(k)) /
                                    static_cast<std::uint64_t>(cells - 1));
}

QColor CDefragBitmap::StateColor(std::uint8_t state) {
  switch (state) {
    case 0: return QColor(Qt::lightGray);
    case 1: return QColor(Qt::green);
    case 2: return QColor(Qt::red);
    case 3: return QColor(Qt::blue);
    case 4: return QColor(Qt::darkGreen);
    default: return QColor(Qt::darkGray);
  }
}

void CDefragBitmap::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  const QRect r = contentsRect();
  QPainter painter(this);
  painter.setClipRect(r);
  painter.fillRect(r, palette().color(QPalette::Window));
  painter.setPen(Qt::darkGray);
  painter.setBrush(Qt::darkGray);
  if (m_showMessage) {
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(r, Qt::AlignCenter | Qt::TextWordWrap, m_message);
    return;
  }
  if (!m_empty && m_states.isEmpty()) return;
  const int w = r.width(), h = r.height();
  const int columns = (w - kCellOrigin) / kCellStep;
  const int cells = CellCount(w, h);
  if (cells == 0 || columns == 0) return;
  const auto states = static_cast<std::uint32_t>(m_states.size());
  for (int k = 0; k < cells; ++k) {
    const int x = r.left() + kCellOrigin + (k % columns) * kCellStep;
    const int y = r.top() + kCellOrigin + (k / columns) * kCellStep;
    const QColor colour =
        m_empty ? QColor(Qt::darkGray) : StateColor(static_cast<std::uint8_t>(m_states[StateIndex(states, k, cells)]));
    painter.setPen(Qt::darkGray);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRect(x + 1, y + 1, 12, 12), 25, 25, Qt::RelativeSize);
  }
}

// ---- progress widget -------------------------------------------------------

template <class T>
T* CProgressWidget::Child(const char* name) const {
  return findChild<T*>(QString::fromLatin1(name));
}

CProgressWidget::CProgressWidget(CProgressImpl* bridge, QWidget* parent, const QString& formFile,
                                 const QString& animation, const CQRVEvent* begin)
    : QWidget(parent), m_bridge(bridge) {
  if (bridge) connect(bridge, &CProgressImpl::EventNotification, this, &CProgressWidget::OnEventNotification);
  const QPixmap icon = LoadResourcePixmap("work1_small.png");
  if (!icon.isNull()) setWindowIcon(icon);
  if (CVandrelApp* app = App()) {
    QWidget* top = parent ? parent->window() : this;
    m_settings = app->GetAppSettings().GetFirstBlockForPath(QString::fromLatin1(top->metaObject()->className()));
    m_tray = app->GetSystemTrayIcon();
    if (m_tray) connect(m_tray.data(), &CTrayIcon::clicked, this, qOverload<const QPoint&>(&CProgressWidget::DoRestoreFromTray));
  }
  LoadWidgetFromUIFile(this, this, formFile, nullptr, QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
  if (auto* log = Child<QTreeWidget>("TeletypeListCtrl")) {
    log->setColumnCount(1);
    log->setHeaderHidden(true);
    log->setSortingEnabled(false);
    log->setRootIsDecorated(false);
  }
  if (auto* map = Child<CDefragBitmap>("DefragBitmapCtrl")) map->SetMessage(tr("Analyzing fragmentation... Please, wait..."));
  if (auto* tabs = Child<QTabWidget>("TabWidgetCtrl"))
    if (auto* page = Child<QWidget>("BitmapPage")) {
      const int index = tabs->indexOf(page);
      if (index >= 0) tabs->removeTab(index);
    }
  SetCancelEnabled(m_cancel != nullptr);
  SetTimes(ProgressStatistics{}, 1);
  m_movie = SetUpMovie(this, animation.isEmpty() ? QStringLiteral("generic_progress") : animation, "ProgressMovieLabel");
  ShowMovie(this, m_movie, "ProgressMovieLabel", true);
  if (QObject* more = Child<QWidget>("MoreOptionsSwitch")) {
    if (m_settings.GetBool(QStringLiteral("ExpandOptions"), false)) more->setProperty("Expanded", true);
    if (more->metaObject()->indexOfSignal("StateChanged(bool)") >= 0)
      connect(more, SIGNAL(StateChanged(bool)), this, SLOT(MoreOptionsSwitch_StateChanged(bool)));
  }
  if (auto* tray = Child<QWidget>("MinimizeToTray")) {
    tray->setVisible(m_tray != nullptr);
    tray->setEnabled(m_tray != nullptr);
    if (m_tray) connect(tray, SIGNAL(Clicked()), this, SLOT(MinimizeToTray_Clicked()));
  }
  if (auto* shutdown = Child<QCheckBox>("ShutdownOnCompleteCheckBox")) {
    shutdown->setChecked(GetProductFlags() & 4);
    connect(shutdown, &QCheckBox::toggled, this, &CProgressWidget::ShutdownOnCompleteCheckBox_toggled);
  }
  BeginOperations(begin ? begin->operations : nullptr);
  if (auto* autoClose = Child<QCheckBox>("ProgressCloseAutoCheckBox")) {
    bool found = false;
    const bool on = ReadCloseOnFinish(&found);
    autoClose->setChecked(on);
    autoClose->setVisible(found);
    connect(autoClose, &QCheckBox::toggled, this, &CProgressWidget::ProgressCloseAutoCheckBox_toggled);
  }
}

CProgressWidget::~CProgressWidget() { delete m_movie; }

bool CProgressWidget::ReadCloseOnFinish(bool* found) {
  if (found) *found = false;
  CPropertyBag bag;
  if (bag.ReadSettingsData() != 0) return false;
  if (found) *found = true;
  return bag.ReadBool(QStringLiteral("UICloseProgressDlgOnFinish"), false);
}

void CProgressWidget::WriteCloseOnFinish(bool on) {
  CPropertyBag bag;
  if (bag.ReadSettingsData() != 0) return;
  bag.Write(QStringLiteral("UICloseProgressDlgOnFinish"), on);
  bag.WriteSettingsData();
}

void CProgressWidget::OnEventNotification(QEvent* event) {
  auto* e = dynamic_cast<CQRVEvent*>(event);
  if (!e) return;
  switch (static_cast<int>(event->type())) {
    case kPercentEvent: SetPercent(e->level, e->value); break;
    case kClusterMapEvent:
      if (e->level == 8) ShowClusterMap(static_cast<const ClusterMapSource*>(e->map));
      break;
    case kLogLineEvent: AddLogLine(e->comment, e->transient, e->lineKind); break;
    case kStatisticsEvent: SetStatistics(e->level, e->statistics); break;
    case kOperationsBeginEvent: BeginOperations(e->operations); break;
    case kOperationsEndEvent: EndOperations(); break;
    case kStepEvent: BeginStep(e->step); break;
    case kCancelFunctionEvent: SetCancelFunction(e->cancel); break;
    case kConfirmCancelEvent: ConfirmCancel(e); break;
    default: break;
  }
}

void CProgressWidget::SetPercent(int level, int percent) {
  const char* names[3] = {"MainProgressBar", "OpProgressBar", "SubOpProgressBar"};
  if (level < 0 || level > 2) return;
  if (level == 0) {
    m_overall = percent;
    UpdateOverallCaption(QString(), percent);
  }
  if (auto* bar = Child<QProgressBar>(names[level])) {
    bar->setRange(0, 100);
    bar->setValue(std::clamp(percent, 0, 100));
  }
}

void CProgressWidget::SetComment(int level, const QString& text) {
  if (text.isEmpty()) return;
  const char* names[3] = {"MainCommentLabel", "OpCommentLabel", "SubOpCommentLabel"};
  if (level < 0 || level > 2) return;
  if (level == 1 && m_state == kCancelConfirmed) return;
  if (auto* label = Child<QLabel>(names[level])) label->setText(text);
}

void CProgressWidget::UpdateOverallCaption(const QString& operation, int percent) {
  const QString text = operation.isEmpty() ? tr("Overall progress %1 %").arg(percent)
                                           : tr("Overall progress %1 % (%2)").arg(percent).arg(operation);
  if (m_tray) m_tray->SetToolTip(text);
  if (auto* dialog = qobject_cast<CProgressDialog*>(parentWidget())) dialog->setWindowTitle(text);
}

void CProgressWidget::AddLogLine(const QString& raw, bool transient, int kind) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return;
  auto* log = Child<QTreeWidget>("TeletypeListCtrl");
  if (!log) return;
  if (m_transient && log->topLevelItemCount() > 0) delete log->takeTopLevelItem(log->topLevelItemCount() - 1);
  m_transient = transient;
  auto* row = new QTreeWidgetItem(log, QStringList(text));
  row->setIcon(0, LoadResourcePixmap(kind == 1 ? "warning_small" : kind == 2 ? "error_small" : "info_small"));
  log->scrollToItem(row);
}

void CProgressWidget::BeginOperations(const void* block) {
  if (!block) return;
  auto* list = Child<QListWidget>("OpListCtl");
  if (!list) return;
  std::uint32_t count;
  std::memcpy(&count, static_cast<const std::uint8_t*>(block) + 4, 4);
  list->clear();
  const QPixmap empty = LoadResourcePixmap("empty_small");
  int widest = 0;
  const QFontMetrics metrics(font());
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t code;
    std::memcpy(&code, static_cast<const std::uint8_t*>(block) + 8 + 4 * i, 4);
    const QString name = ActionName(code);
    new QListWidgetItem(QIcon(empty), name, list);
    widest = std::max(widest, metrics.horizontalAdvance(name));
  }
  list->setMinimumWidth(widest + 4 * std::max(empty.width(), 16));
  if (auto* frame = Child<QWidget>("AllOperationsFrame")) frame->setVisible(count > 1);
  if (layout()) layout()->activate();
}

void CProgressWidget::BeginStep(int index) {
  auto* list = Child<QListWidget>("OpListCtl");
  if (m_state != kRunning || !list || list->count() == 0 || index < 0 || index >= list->count()) return;
  if (m_current >= 0 && m_current < list->count()) list->item(m_current)->setIcon(QIcon(LoadResourcePixmap("done_small")));
  QListWidgetItem* row = list->item(index);
  row->setIcon(QIcon(LoadResourcePixmap("current_item_small")));
  list->setCurrentItem(row);
  list->scrollToItem(row);
  m_current = index;
  UpdateOverallCaption(row->text(), m_overall);
  SetComment(1, tr("<b>%1</b> progress:").arg(row->text()));
  SetPercent(1, 0);
  SetPercent(2, 0);
}

void CProgressWidget::SetTimes(const ProgressStatistics& s, int level) {
  if (level != 1) return;
  const auto show = [this](const char* name, std::uint32_t h, std::uint32_t m, std::uint32_t sec) {
    if (auto* label = Child<QLabel>(name))
      label->setText(QStringLiteral("<b>%1</b>").arg(QTime(static_cast<int>(h % 24), static_cast<int>(m % 60), static_cast<int>(sec % 60)).toString(QStringLiteral("hh:mm:ss"))));
  };
  show("TimeElapsedLabel", s.elapsedH, s.elapsedM, s.elapsedS);
  show("TimeRemainedLabel", s.remainingH, s.remainingM, s.remainingS);
}

QString CProgressWidget::BuildStatisticsHtml(const ProgressStatistics& s) {
  QString html = QStringLiteral("<qt><table width='100%'>");
  const auto section = [&html](const QString& title, const QStringList& rows) {
    if (rows.isEmpty()) return;
    html += QStringLiteral("<tr bgcolor='#C0C0C0'><td colspan='2'><nobr>%1</nobr></td></tr>").arg(title);
    for (const QString& row : rows) html += QStringLiteral("<tr>") + row + QStringLiteral("</tr>");
  };
  const auto cell = [](const QString& label, const QString& value) {
    return QStringLiteral("<td>%1</td><td><b>%2</b></td>").arg(label, value);
  };
  const auto time = [](std::uint32_t seconds) {
    return QTime(0, 0, 0).addSecs(static_cast<int>(seconds)).toString(QStringLiteral("hh:mm:ss"));
  };
  const auto bytes = [](std::uint32_t units) { return static_cast<quint64>(units) * 512u; };
  QStringList rows;
  if (s.readTime) rows << cell(tr("Read time:"), time(s.readTime));
  if (s.writeTime) rows << cell(tr("Write time:"), time(s.writeTime));
  section(tr("Time"), rows);
  rows.clear();
  if (s.readSpeed) rows << cell(tr("Read speed:"), GetFormattedSize(bytes(s.readSpeed), false, true));
  if (s.writeSpeed) rows << cell(tr("Write speed:"), GetFormattedSize(bytes(s.writeSpeed), false, true));
  if (s.readWriteSpeed) rows << cell(tr("Read/write speed:"), GetFormattedSize(bytes(s.readWriteSpeed), false, true));
  section(tr("Speed"), rows);
  rows.clear();
  if (s.dataRead) rows << cell(tr("Data read:"), GetFormattedSize(bytes(s.dataRead)));
  if (s.dataWritten) rows << cell(tr("Data written:"), GetFormattedSize(bytes(s.dataWritten)));
  section(tr("Disk read/write statistic"), rows);
  rows.clear();
  if (s.dataProcessed) rows << cell(tr("Data processed:"), GetFormattedSize(bytes(s.dataProcessed)));
  if (s.dataToProcess) rows << cell(tr("Data to process:"), GetFormattedSize(bytes(s.dataToProcess)));
  section(tr("Data processing"), rows);
  return html + QStringLiteral("</table></qt>");
}

void CProgressWidget::SetStatistics(int level, const void* block) {
  if (!block) return;
  ProgressStatistics s;
  std::memcpy(&s, block, sizeof s);
  SetTimes(s, level);
  if (level != 1) return;
  if (auto* browser = Child<QTextBrowser>("StatHTMLBrowser")) browser->setHtml(BuildStatisticsHtml(s));
}

void CProgressWidget::ShowClusterMap(const ClusterMapSource* map) {
  auto* bitmap = Child<CDefragBitmap>("DefragBitmapCtrl");
  auto* tabs = Child<QTabWidget>("TabWidgetCtrl");
  if (!map || !bitmap || !tabs) return;
  auto* page = Child<QWidget>("BitmapPage");
  if (page && tabs->indexOf(page) < 0 && tabs->count() < 3) {
    tabs->addTab(page, tr("Fragmentation Bitmap"));
    tabs->setCurrentWidget(page);
  }
  if (!bitmap->isHidden() || !bitmap->testAttribute(Qt::WA_WState_ExplicitShowHide)) bitmap->Update(map, true);
}

void CProgressWidget::EndOperations() {
  const bool cancelled = m_state == kCancelConfirmed;
  m_state = kFinished;
  if (auto* tray = Child<QWidget>("MinimizeToTray")) tray->setEnabled(false);
  if (auto* shutdown = Child<QWidget>("ShutdownOnCompleteCheckBox")) shutdown->setEnabled(false);
  ShowMovie(this, m_movie, "ProgressMovieLabel", false);
  SetComment(1, tr("Operation progress:"));
  SetPercent(1, 0);
  SetPercent(2, 0);
  if (auto* list = Child<QListWidget>("OpListCtl")) {
    if (cancelled) {
      for (int i = std::max(m_current, 0); i < list->count(); ++i) list->item(i)->setIcon(QIcon(LoadResourcePixmap("cancel_small")));
    } else if (list->count() > 0) {
      list->item(list->count() - 1)->setIcon(QIcon(LoadResourcePixmap("done_small")));
    }
  }
  DoRestoreFromTray();
  SetCancelEnabled(true);
  if (auto* button = Child<QPushButton>("ProgressCancelBtn")) button->setText(tr("&Close"));
  if (auto* dialog = qobject_cast<CProgressDialog*>(parentWidget())) dialog->Finish(!(GetProductFlags() & 4));
}

void CProgressWidget::ProgressCancelBtn_clicked() {
  if (m_state == kCancelConfirmed) return;
  if (m_state == kFinished) {
    if (auto* dialog = qobject_cast<CProgressDialog*>(parentWidget())) dialog->Finish(false);
    return;
  }
  if (m_cancel) SetCancelEnabled(m_cancel(1) != 0);
}

void CProgressWidget::SetCancelFunction(int (*cancel)(int)) {
  m_cancel = cancel;
  SetCancelEnabled(cancel != nullptr);
}

void CProgressWidget::SetCancelEnabled(bool on) {
  if (auto* button = Child<QPushButton>("ProgressCancelBtn")) button->setEnabled(on);
  emit CancelButtonStateChanged(on);
}

void CProgressWidget::ConfirmCancel(CQRVEvent* event) {
  bool confirmed = true;
  if (m_state != kFinished) {
    const QString lost = event->dataMayBeLost ? tr("If you break this operation the data can be lost or corrupted.") : QString();
    const QString text = tr("You are about to break <b>%1</b> operation.<br/>%2").arg(ActionName(static_cast<std::uint32_t>(event->step)), lost);
    confirmed = VandrelMsgBox(this, tr("Do you want to abort the operation?"), text, QString(), QString(), kIconWarning, 3,
                              0x304, 0, QString(), nullptr) == 3;
    if (confirmed) RemoveProductFlags(4);
    if (m_state != kFinished) {
      if (auto* button = Child<QPushButton>("ProgressCancelBtn")) button->setEnabled(!confirmed);
      if (confirmed) {
        ShowMovie(this, m_movie, "ProgressMovieLabel", false);
        m_state = kCancelConfirmed;
      }
    }
  }
  if (event->posterWaits) {
    if (m_bridge) m_bridge->SetAnswer(event, confirmed ? 1 : 0);
  } else if (confirmed && m_cancel) {
    m_cancel(0);
  }
}

void CProgressWidget::MinimizeToTray_Clicked() {
  CVandrelApp* app = App();
  if (!app || !m_tray) return;
  app->HideApplicationWidgets();
  m_tray->show();
}

void CProgressWidget::DoRestoreFromTray() {
  CVandrelApp* app = App();
  if (!app || !m_tray || !app->ApplicationWidgetsAreHidden()) return;
  m_tray->hide();
  app->RestoreApplicationWidgets();
}

void CProgressWidget::DoRestoreFromTray(const QPoint&) { DoRestoreFromTray(); }

void CProgressWidget::ProgressCloseAutoCheckBox_toggled(bool on) { WriteCloseOnFinish(on); }

void CProgressWidget::MoreOptionsSwitch_StateChanged(bool on) {
  m_settings.PutText(QStringLiteral("ExpandOptions"), on);
}

void CProgressWidget::ShutdownOnCompleteCheckBox_toggled(bool on) {
  if (on) AddProductFlags(4);
  else RemoveProductFlags(4);
}

// ---- dialog ----------------------------------------------------------------

CProgressDialog::CProgressDialog(CProgressImpl* bridge, QWidget* parent, const QString& formFile,
                                 const QString& animation, const CQRVEvent* begin, unsigned flags)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::CustomizeWindowHint), m_flags(flags) {
  setObjectName(QStringLiteral("progress_dialog"));
  setWindowModality(Qt::ApplicationModal);
  m_widget = new CProgressWidget(bridge, this, formFile, animation, begin);
  m_widget->setMinimumHeight(500);
  if (flags & kDlgHideTrayControl)
    if (auto* tray = m_widget->findChild<QWidget*>(QStringLiteral("MinimizeToTray"))) tray->hide();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  layout->addWidget(m_widget);
  layout->activate();
  resize(std::max(500, layout->sizeHint().width()), layout->sizeHint().height());
  if (flags & kDlgMinimizeToTray) QTimer::singleShot(0, this, &CProgressDialog::OnTimer);
}

void CProgressDialog::Finish(bool honourSetting) {
  if (honourSetting && (m_flags & kDlgCloseOnlyWhenAsked)) {
    bool found = false;
    const bool on = CProgressWidget::ReadCloseOnFinish(&found);
    if (!found || !on) return;
  }
  accept();
}

void CProgressDialog::reject() { m_widget->ProgressCancelBtn_clicked(); }

void CProgressDialog::OnTimer() { m_widget->MinimizeToTray_Clicked(); }

QDialog* MakeProgressDialog(CProgressImpl* bridge, QWidget* parent, const QString& formFile, const QString& animation,
                            const CQRVEvent* begin, unsigned flags) {
  return new CProgressDialog(bridge, parent, formFile, animation, begin, flags);
}

int GetEmbeddedProgressWidget(QWidget* parent, int, int, QWidget** result) {
  if (!result) return static_cast<int>(holvaneerr::kInvalidArgument);
  *result = new CProgressWidget(CProgressImpl::Instance(), parent, QStringLiteral("progressdlgform.ui"), QString(), nullptr);
  return 0;
}
