// The assistant balloon and its queue.
#include "qt_ui/lib/holvane/commctls/Assistant.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QToolTip>

#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

namespace {
constexpr int kMargin = 6;
constexpr int kLabelWidth = 400;

// A key names one element below "Assistant"; anything else would reach
// other parts of the settings through the path.
bool IsKeyName(const QString& key) {
  static const QRegularExpression name(QStringLiteral("^[A-Za-z_][A-Za-z0-9_.-]*$"));
  return name.match(key).hasMatch();
}
}  // namespace

CAssistant::CAssistant() : QWidget(nullptr, Qt::Popup) {
  setObjectName("assistant_window");
  QPalette tip = QToolTip::palette();
  tip.setColor(QPalette::Window, tip.color(QPalette::ToolTipBase));
  tip.setColor(QPalette::WindowText, tip.color(QPalette::ToolTipText));
  setPalette(tip);
  setAutoFillBackground(true);
  m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, &CAssistant::CloseAssistant);
}

CAssistant::~CAssistant() { qApp->removeEventFilter(this); }

unsigned CAssistant::TimeOutOf(unsigned flags) {
  if (flags & 0x08) return 5000;
  if (flags & 0x10) return 15000;
  if (flags & 0x20) return 30000;
  if (flags & 0x40) return 60000;
  return 0;
}

void CAssistant::BuildContents() {
  if (m_label) return;
  m_label = new CTaskDlgLabel(this, "task_label");
  m_label->SetCaption(m_title);
  m_label->SetHasCaption(!m_title.isEmpty());
  m_label->SetSubCaption(m_text);
  m_label->SetIcon(m_iconName);
  m_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  connect(m_label, &CTaskDlgLabel::linkClicked, this, &CAssistant::OnLinkClicked);
  m_close = new CTitleButton(this, "titlebar_close_button.png", false);
  m_close->setObjectName("close_button");
  m_close->setAutoRaise(true);
  m_close->setToolButtonStyle(Qt::ToolButtonIconOnly);
  m_close->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  if (m_close->Icon().isNull()) m_close->setText(QStringLiteral("x"));
  connect(m_close, &QToolButton::clicked, this, &CAssistant::CloseAssistant);
  m_check = new QCheckBox(tr("Don't show this notification again"), this);
  m_check->setObjectName("dont_show_check");
  m_check->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  grid->setSpacing(0);
  grid->addWidget(m_label, 0, 0, 2, 1);
  grid->addWidget(m_close, 0, 1);
  grid->addWidget(m_check, 2, 0, 1, 2);
  grid->addItem(new QSpacerItem(1, 0, QSizePolicy::Fixed, QSizePolicy::Expanding), 3, 0);
  // The balloon's size is fixed from the label's measure, not by the grid.
  grid->setSizeConstraint(QLayout::SetNoConstraint);
}

void CAssistant::Show(QWidget* target, QObject* receiver, const QPoint& position, const QString& key, unsigned flags,
                      int placement) {
  BuildContents();
  if (receiver && receiver->metaObject()->indexOfSlot("OnLinkClicked(QString)") >= 0)
    connect(this, SIGNAL(linkClicked(QString)), receiver, SLOT(OnLinkClicked(QString)));
  m_modal = flags & kAssistantModal;
  if (!m_timeOut) m_timeOut = TimeOutOf(flags);
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  if (app && !key.isEmpty() && IsKeyName(key)) {
    CXMLSettingsBlock settings = app->GetAppSettings();
    if (settings.IsValid()) m_settings = settings.GetFirstBlockForPath(QStringLiteral("%1/%2").arg("Assistant", key));
  }
  m_checkShown = (flags & kAssistantCheckBox) && !key.isEmpty() && m_settings.IsValid();
  m_check->setVisible(m_checkShown);
  if (m_checkShown && m_settings.GetBool(QStringLiteral("."), false)) {
    // The user asked not to see this one again.
    m_closed = true;
    if (!m_modal) deleteLater();
    return;
  }

  QPoint anchor;
  QScreen* screen = nullptr;
  if (target) {
    if (placement & kAssistantAbove) anchor = target->mapToGlobal(QPoint(0, 0)) - QPoint(0, 5);
    else anchor = target->mapToGlobal(QPoint(0, target->height() - 1)) + QPoint(0, 5);
    screen = target->screen();
  } else {
    anchor = position.isNull() ? QCursor::pos() : position;
    screen = QGuiApplication::screenAt(anchor);
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(0, 0, 1024, 768);

  const QSize s = m_label->ComputedSize(kLabelWidth);
  const int spacing = 0;
  const int c = m_checkShown ? m_check->sizeHint().height() + spacing : 0;
  int w = s.width() + m_close->width() + spacing;
  if (m_check->sizeHint().width() >= w) w = m_check->sizeHint().width();
  setFixedSize(w + 2 * kMargin, s.height() + 2 * kMargin + c);

  int x = anchor.x(), y = anchor.y();
  if (target && (placement & kAssistantRightAlign)) x += target->width() - width();
  if ((placement & kAssistantKeepOnScreen) && x + width() > area.right()) x = area.right() - width();
  x = qMax(x, 0);
  if (placement & kAssistantAbove) y -= height();
  if (y + height() > area.bottom()) y = area.bottom() - height();
  y = qMax(y, 0);
  m_placed = QPoint(x, y);
  move(m_placed);

  m_region = QRegion(MakeRoundRectPolygon(rect()));
  setMask(m_region);
  show();
  if (m_timeOut) m_timer->start(int(m_timeOut));
  qApp->installEventFilter(this);
  if (m_modal && !m_closed) {
    QEventLoop loop;
    m_loop = &loop;
    loop.exec();
    m_loop = nullptr;
  }
}

void CAssistant::OnLinkClicked(const QString& href) { m_clickedLink = href; }

bool CAssistant::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type t = event->type();
  if ((t != QEvent::MouseButtonPress && t != QEvent::KeyPress) || m_guard || m_closed) return false;
  m_guard = true;
  auto* w = qobject_cast<QWidget*>(watched);
  if (t == QEvent::MouseButtonPress && w && m_label && m_label->isAncestorOf(w)) {
    // Let a link under the pointer take the click before the balloon goes.
    auto* press = static_cast<QMouseEvent*>(event);
    QMouseEvent p(QEvent::MouseButtonPress, press->position(), press->globalPosition(), press->button(),
                  press->buttons(), press->modifiers());
    QApplication::sendEvent(w, &p);
    QMouseEvent r(QEvent::MouseButtonRelease, press->position(), press->globalPosition(), press->button(),
                  press->buttons() & ~press->button(), press->modifiers());
    QApplication::sendEvent(w, &r);
  }
  const bool own = w && (w == m_close || w == m_check || (m_close && m_close->isAncestorOf(w)) ||
                         (m_check && m_check->isAncestorOf(w)));
  if (!own) CloseAssistant();
  m_guard = false;
  return false;
}

void CAssistant::CloseAssistant() {
  if (m_closed) return;
  m_closed = true;
  m_timer->stop();
  qApp->removeEventFilter(this);
  if (m_checkShown) m_settings.PutText(QStringLiteral("."), m_check->isChecked());
  hide();
  if (!m_clickedLink.isEmpty()) emit linkClicked(m_clickedLink);
  if (m_modal) {
    if (m_loop) m_loop->quit();
  } else {
    deleteLater();
  }
}

void CAssistant::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter p(this);
  DrawRoundRect(&p, rect().adjusted(0, 0, -1, -1), QColor(), palette().color(QPalette::Shadow), 0);
}

void CAssistant::closeEvent(QCloseEvent* event) { event->ignore(); }

// ---- the queue ----

CAssistantQueue* CAssistantQueue::Instance() {
  static CAssistantQueue queue;
  return &queue;
}

CAssistantQueue::~CAssistantQueue() {
  m_closing = true;
  for (Request& r : m_requests) delete r.balloon;
  m_requests.clear();
}

void CAssistantQueue::Enqueue(QWidget* target, QObject* receiver, CAssistant* balloon, const QPoint& position,
                              const QString& key, unsigned flags, int placement) {
  connect(balloon, &QObject::destroyed, this, &CAssistantQueue::AssistantDeleted);
  m_requests.append({target, receiver, balloon, placement, flags, position, key});
  ShowNext();
}

void CAssistantQueue::AssistantDeleted() {
  m_showing = false;
  ShowNext();
}

void CAssistantQueue::ShowNext() {
  if (m_closing || m_showing || m_requests.isEmpty()) return;
  const Request r = m_requests.takeFirst();
  m_showing = true;
  QPointer<QWidget> target = r.target;
  if (target && target->focusPolicy() != Qt::NoFocus) target->setFocus();
  r.balloon->Show(target, r.receiver, r.position, r.key, r.flags, r.placement);
  if (r.flags & kAssistantModal) delete r.balloon;
  if (target && target->metaObject() == &QLineEdit::staticMetaObject) static_cast<QLineEdit*>(target.data())->selectAll();
}

void ShowAssistantTextFor(QWidget* target, QObject* receiver, const QString& title, const QString& text,
                          const QString& key, unsigned iconKind, unsigned flags, int placement) {
  if (title.isEmpty() && text.isEmpty()) return;
  auto* balloon = new CAssistant;
  balloon->SetTitle(title);
  balloon->SetText(text);
  balloon->SetIconName(GetMsgBoxIconName(iconKind | kMsgSmallIcon, QString()));
  CAssistantQueue::Instance()->Enqueue(target, receiver, balloon, QPoint(0, 0), key, flags, placement);
}

void ShowAssistantTextFor(QWidget* target, QObject* receiver, const char* childName, const QString& title,
                          const QString& text, const QString& key, unsigned iconKind, unsigned flags, int placement) {
  QWidget* anchor = target;
  if (target && childName && *childName)
    if (auto* child = target->findChild<QWidget*>(QString::fromLatin1(childName))) anchor = child;
  ShowAssistantTextFor(anchor, receiver, title, text, key, iconKind, flags, placement);
}
