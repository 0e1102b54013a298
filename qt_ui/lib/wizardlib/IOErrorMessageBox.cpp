// The I/O fault question.
#include "qt_ui/lib/wizardlib/IOErrorMessageBox.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Resources.h"

namespace {
constexpr int kWrapWidth = 340, kMinWidth = 384, kMinHeight = 109;
}

CIOErrorMessageBox::CIOErrorMessageBox(QWidget* parent, const char* name, bool modal, Qt::WindowFlags flags)
    : QDialog(parent, flags) {
  setObjectName(name ? QString::fromLatin1(name) : QStringLiteral("CIOErrorMessageBox"));
  setModal(modal);
  m_layout = new QVBoxLayout(this);
  m_layout->setObjectName("CIOErrorMessageBoxLayout");
  m_layout->setContentsMargins(11, 11, 11, 11);
  m_layout->setSpacing(6);
  m_frame = new QFrame(this);
  m_frame->setObjectName("LabelFrame");
  m_frame->setFrameShape(QFrame::NoFrame);
  m_frame->setFrameShadow(QFrame::Plain);
  m_frameLayout = new QGridLayout(m_frame);
  m_frameLayout->setObjectName("LabelFrameLayout");
  m_frameLayout->setContentsMargins(11, 11, 11, 11);
  m_frameLayout->setSpacing(6);
  DlgIcon = new QLabel(m_frame);
  DlgIcon->setObjectName("DlgIcon");
  DlgIcon->setScaledContents(false);
  DlgIcon->setAlignment(Qt::AlignTop);
  m_frameLayout->addWidget(DlgIcon, 0, 0);
  m_frameLayout->addItem(new QSpacerItem(10, 10, QSizePolicy::Fixed, QSizePolicy::Minimum), 0, 1);
  MessageText = new QLabel(m_frame);
  MessageText->setObjectName("MessageText");
  MessageText->setTextFormat(Qt::RichText);
  MessageText->setAlignment(Qt::AlignTop);
  MessageText->setWordWrap(true);
  MessageText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  m_frameLayout->addWidget(MessageText, 0, 2);
  m_layout->addWidget(m_frame);
  m_buttonRow = new QHBoxLayout;
  m_buttonRow->setObjectName("layout2");
  m_buttonRow->setSpacing(6);
  m_buttonRow->addStretch(1);
  const auto make = [this](const char* object) {
    auto* b = new QPushButton(this);
    b->setObjectName(QString::fromLatin1(object));
    b->setAutoDefault(false);
    m_buttonRow->addWidget(b);
    connect(b, &QPushButton::clicked, this, &CIOErrorMessageBox::OnBtn_clicked);
    return b;
  };
  btnAbort = make("btnAbort");
  btnRetry = make("btnRetry");
  btnIgnore = make("btnIgnore");
  btnIgnoreAll = make("btnIgnoreAll");
  m_buttonRow->addStretch(1);
  m_layout->addLayout(m_buttonRow);
  languageChange();
  resize(QSize(kMinWidth, kMinHeight).expandedTo(minimumSizeHint()));
  init();
}

void CIOErrorMessageBox::init() {
  m_icon = QPixmap::fromImage(LoadResourceImage("error_large.png"));
  if (m_icon.isNull()) m_icon = style()->standardPixmap(QStyle::SP_MessageBoxCritical);
  DlgIcon->setPixmap(m_icon);
  m_textWidth = 0;
  m_textHeight = 0;
  m_buttons[kAbort] = btnAbort;
  m_buttons[kRetry] = btnRetry;
  m_buttons[kIgnore] = btnIgnore;
  m_buttons[kIgnoreAll] = btnIgnoreAll;
  adjustSize();
}

void CIOErrorMessageBox::languageChange() {
  setWindowTitle(tr("Form1"));
  MessageText->setText(tr("Hard disk 0: I/O fault!"));
  btnAbort->setText(tr("&Abort"));
  btnAbort->setShortcut(QKeySequence(tr("Alt+A")));
  btnRetry->setText(tr("&Retry"));
  btnRetry->setShortcut(QKeySequence(tr("Alt+R")));
  btnIgnore->setText(tr("&Ignore"));
  btnIgnore->setShortcut(QKeySequence(tr("Alt+I")));
  btnIgnoreAll->setText(tr("Ignore A&ll"));
  btnIgnoreAll->setShortcut(QKeySequence(tr("Alt+L")));
}

void CIOErrorMessageBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) languageChange();
  QDialog::changeEvent(event);
}

void CIOErrorMessageBox::SetMessageText(const QString& strText) {
  m_text = strText;
  QTextDocument doc;
  doc.setDefaultFont(MessageText->font());
  doc.setHtml(strText);
  doc.setTextWidth(kWrapWidth);
  m_textWidth = qMin(kWrapWidth, static_cast<int>(doc.idealWidth() + 0.5));
  m_textHeight = static_cast<int>(doc.size().height() + 0.5);
  MessageText->setMinimumWidth(m_textWidth);
  adjustSize();
  MessageText->setText(strText);
}

void CIOErrorMessageBox::adjustSize() {
  ensurePolished();
  int buttonsWidth = 0, buttonsHeight = 0;
  for (QPushButton* b : {btnAbort, btnRetry, btnIgnore, btnIgnoreAll}) {
    buttonsWidth += b->sizeHint().width();
    buttonsHeight = qMax(buttonsHeight, b->sizeHint().height());
  }
  buttonsWidth += 3 * m_buttonRow->spacing();
  const QMargins outer = m_layout->contentsMargins(), inner = m_frameLayout->contentsMargins();
  const int iconWidth = m_icon.isNull() ? 0 : m_icon.width();
  const int iconHeight = m_icon.isNull() ? 0 : m_icon.height();
  const int contentWidth = iconWidth + 10 + 2 * m_frameLayout->spacing() + m_textWidth + inner.left() + inner.right();
  const int contentHeight = qMax(iconHeight, m_textHeight) + inner.top() + inner.bottom();
  const int width = qMax(buttonsWidth, contentWidth) + outer.left() + outer.right();
  const int height = contentHeight + m_layout->spacing() + buttonsHeight + outer.top() + outer.bottom();
  resize(QSize(width, height).expandedTo(QSize(kMinWidth, kMinHeight)).expandedTo(minimumSizeHint()));
}

void CIOErrorMessageBox::OnBtn_clicked() {
  for (int i = 0; i < 4; ++i)
    if (sender() == m_buttons[i]) {
      done(i);
      return;
    }
}

void CIOErrorMessageBox::reject() { btnAbort->animateClick(); }

void CIOErrorMessageBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    btnAbort->animateClick();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
