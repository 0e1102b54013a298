// The wait window and the simple progress bar.
#include "qt_ui/lib/holvane/progress/WaitWindow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
const CClassFactoryRegistrar g_registerSimpleProgress("CSimpleProgress", [](QWidget* parent, const char* name) -> QWidget* {
  return new CSimpleProgress(parent, name);
});
constexpr int kMessageWidth = 380;
}  // namespace

CSimpleProgress::CSimpleProgress(QWidget* parent, const char* name) : QProgressBar(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  setTextVisible(false);
  setRange(0, 100);
}

CSimpleProgress::~CSimpleProgress() { setActive(false); }

int CSimpleProgress::Interval() const {
  const int steps = maximum() - minimum();
  return steps > 0 ? std::max(1, m_turnTime / steps) : std::max(1, m_turnTime);
}

void CSimpleProgress::setTurnTime(int turnTime) {
  m_turnTime = turnTime;
  if (m_timer) {
    killTimer(m_timer);
    m_timer = startTimer(Interval());
  }
}

void CSimpleProgress::setActive(bool active) {
  if (active == (m_timer != 0)) return;
  if (active) {
    m_timer = startTimer(Interval());
  } else {
    killTimer(m_timer);
    m_timer = 0;
  }
  reset();
}

void CSimpleProgress::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timer || m_timer == 0) {
    QProgressBar::timerEvent(event);
    return;
  }
  const int next = (value() < minimum() ? minimum() : value()) + 1;
  setValue(next > maximum() ? minimum() : next);
}

CWaitWindow::CWaitWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::CustomizeWindowHint) {
  setObjectName(QStringLiteral("WaitWidget"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("frame3"));
  frame->setFrameShape(QFrame::Panel);
  frame->setFrameShadow(QFrame::Raised);
  outer->addWidget(frame);
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(9, 9, 9, 9);
  inner->setSpacing(8);
  m_label = new CTaskDlgLabel(frame, "m_lpTaskLabel");
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  policy.setHeightForWidth(m_label->sizePolicy().hasHeightForWidth());
  m_label->setSizePolicy(policy);
  m_label->SetHasCaption(false);
  m_label->setMinimumWidth(kMessageWidth);
  inner->addWidget(m_label);
  m_progressFrame = new QFrame(frame);
  m_progressFrame->setObjectName(QStringLiteral("m_lpProgressFrame"));
  auto* barLayout = new QHBoxLayout(m_progressFrame);
  barLayout->setContentsMargins(0, 0, 0, 0);
  barLayout->setSpacing(6);
  m_bar = new CSimpleProgress(m_progressFrame, "progressBar");
  m_cancel = new QPushButton(tr("&Cancel"), m_progressFrame);
  m_cancel->setObjectName(QStringLiteral("cancelButton"));
  barLayout->addWidget(m_bar, 1);
  barLayout->addWidget(m_cancel);
  inner->addWidget(m_progressFrame);
  m_progressFrame->hide();
  m_cancel->hide();
  connect(m_cancel, &QPushButton::clicked, this, &CWaitWindow::CancelOperation);
  SetIcon(QStringLiteral("explorer_large"));
}

CWaitWindow::~CWaitWindow() { close(); }

void CWaitWindow::SetMessage(const QString& text) { m_label->SetSubCaption(text); }

void CWaitWindow::SetIcon(const QString& imageName) { m_label->SetIcon(imageName.toUtf8()); }

void CWaitWindow::ShowProgress(bool on) {
  m_progressFrame->setVisible(on);
  layout()->activate();
}

void CWaitWindow::ShowCancel(bool on) {
  m_cancel->setVisible(on);
  layout()->activate();
}

void CWaitWindow::ShowNow() {
  QCoreApplication::sendPostedEvents(this, QEvent::LayoutRequest);
  layout()->activate();
  show();
  QCoreApplication::sendPostedEvents(this);
}

void CWaitWindow::OnProgressStep(int step) {
  m_bar->setRange(0, 100);
  m_bar->setValue(std::clamp(step, 0, 100));
}
