// The message box.
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QtMath>
#include <QToolButton>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"

namespace {

const char* const kButtonCaptions[18] = {
    "",       QT_TRANSLATE_NOOP("VandrelMessageBox", "&OK"),        QT_TRANSLATE_NOOP("VandrelMessageBox", "&Cancel"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "&Yes"),   QT_TRANSLATE_NOOP("VandrelMessageBox", "&No"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "&Abort"), QT_TRANSLATE_NOOP("VandrelMessageBox", "&Retry"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "&Ignore"), QT_TRANSLATE_NOOP("VandrelMessageBox", "I&gnore All"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "Yes to &All"), QT_TRANSLATE_NOOP("VandrelMessageBox", "N&o to All"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "R&un"),   QT_TRANSLATE_NOOP("VandrelMessageBox", "&Close"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "&Replace"), QT_TRANSLATE_NOOP("VandrelMessageBox", "&Delete"),
    QT_TRANSLATE_NOOP("VandrelMessageBox", "Co&ntinue"), QT_TRANSLATE_NOOP("VandrelMessageBox", "&Try Again"),
    ""};

// A rich text in which no run of shown characters without a space (an
// entity counts as one) stays unbreakable past kLongestRun of them: a
// zero-width space follows each character from there on.
constexpr int kLongestRun = 24;
QString BreakAnywhere(const QString& html) {
  QString out;
  out.reserve(html.size() * 2);
  int run = 0;
  for (qsizetype i = 0; i < html.size(); ++i) {
    const QChar c = html[i];
    if (c == QLatin1Char('<')) {
      const qsizetype close = html.indexOf(QLatin1Char('>'), i);
      const qsizetype end = close < 0 ? html.size() - 1 : close;
      const QStringView tag = QStringView(html).mid(i, end - i + 1);
      // A new line ends the run; other tags are no part of it.
      if (tag.startsWith(u"<br", Qt::CaseInsensitive) || tag.startsWith(u"<p", Qt::CaseInsensitive) ||
          tag.startsWith(u"</p", Qt::CaseInsensitive))
        run = 0;
      out += tag;
      i = end;
      continue;
    }
    if (c.isSpace()) {
      run = 0;
      out += c;
      continue;
    }
    qsizetype last = i;
    if (c == QLatin1Char('&')) {
      const qsizetype semi = html.indexOf(QLatin1Char(';'), i);
      if (semi > i && semi - i < 10) last = semi;
    } else if (c.isHighSurrogate() && i + 1 < html.size()) {
      last = i + 1;
    }
    out += QStringView(html).mid(i, last - i + 1);
    i = last;
    if (++run >= kLongestRun) out += QChar(0x200B);
  }
  return out;
}

QLabel* RichLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::RichText);
  l->setWordWrap(true);
  l->setOpenExternalLinks(false);
  return l;
}

}  // namespace

VandrelMessageBox::VandrelMessageBox(QWidget* parent, const char* name) : QDialog(parent) {
  setObjectName(QString::fromLatin1(name ? name : "VandrelMessageBox"));
  setModal(true);
  setSizeGripEnabled(false);
  auto* layout = new QVBoxLayout(this);

  auto* contents = new QWidget(this);
  contents->setObjectName("m_lpContentsArea");
  auto* contentsLayout = new QHBoxLayout(contents);
  m_icon = new QLabel(contents);
  m_icon->setObjectName("m_lpContentsIcon");
  auto* texts = new QVBoxLayout;
  m_title = RichLabel(contents, "m_lpContentsTitle");
  m_text = RichLabel(contents, "m_lpContentsText");
  texts->addWidget(m_title);
  texts->addWidget(m_text);
  contentsLayout->addWidget(m_icon, 0, Qt::AlignTop);
  contentsLayout->addLayout(texts, 1);
  layout->addWidget(contents);

  m_moreView = new CAppTextBrowser(this, "m_lpMoreOptionsView");
  m_moreView->setFrameStyle(QFrame::NoFrame);
  m_moreView->SetDrawMode(CAppTextBrowser::eDrawModePaletteBkgnd);
  m_moreView->SetCalcExactHeight(true);
  // The box gives the details the height they need: they never scroll.
  m_moreView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_moreView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(m_moreView);

  auto* row = new QHBoxLayout;
  m_moreOpt = new QToolButton(this);
  m_moreOpt->setObjectName("m_lpMoreOpt");
  m_moreOpt->setCheckable(true);
  m_moreOpt->setAutoRaise(true);
  m_moreOpt->setText(tr("More options"));
  connect(m_moreOpt, &QToolButton::toggled, this, [this](bool expanded) {
    m_moreOpt->setText(expanded ? tr("Fewer options") : tr("More options"));
    m_moreView->setVisible(expanded);
    // The box grows by the details (and shrinks again without them): the
    // texts above keep their room and the details need no scroll bar.
    FitToTexts();
  });
  m_dontShowAgain = new QCheckBox(tr("Do not show this message again"), this);
  m_dontShowAgain->setObjectName("m_lpDontShowAgain");
  row->addWidget(m_moreOpt);
  row->addWidget(m_dontShowAgain);
  row->addStretch(1);
  for (int i = 0; i < 3; ++i) {
    m_buttons[i] = new QPushButton(this);
    m_buttons[i]->setObjectName(QStringLiteral("btn%1").arg(i + 1));
    m_buttons[i]->setAutoDefault(false);
    connect(m_buttons[i], &QPushButton::clicked, this, &VandrelMessageBox::OnBtn_clicked);
    row->addWidget(m_buttons[i]);
  }
  layout->addLayout(row);

  m_footer = new QFrame(this);
  m_footer->setObjectName("m_lpFooterArea");
  m_footer->setFrameStyle(QFrame::NoFrame);
  auto* footerLayout = new QVBoxLayout(m_footer);
  auto* line = new QFrame(m_footer);
  line->setObjectName("line3");
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  auto* footRow = new QHBoxLayout;
  m_footIcon = new QLabel(m_footer);
  m_footIcon->setObjectName("m_lpFootNotesIcon");
  m_footText = RichLabel(m_footer, "m_lpFootNotes");
  footRow->addWidget(m_footIcon, 0, Qt::AlignTop);
  footRow->addWidget(m_footText, 1);
  footerLayout->addWidget(line);
  footerLayout->addLayout(footRow);
  layout->addWidget(m_footer);

  connect(m_text, &QLabel::linkActivated, this, &VandrelMessageBox::ContentLinkClicked);
  connect(m_moreView, &CAppTextBrowser::linkClicked, this, &VandrelMessageBox::MoreOptionsLinkClicked);
  connect(m_footText, &QLabel::linkActivated, this, &VandrelMessageBox::FootNotesLinkClicked);
  connect(&m_timer, &QTimer::timeout, this, &VandrelMessageBox::OnAutoEnableTimeout);

  setWindowTitle(QStringLiteral("Form1"));
  m_dontShowAgain->hide();
  m_moreOpt->hide();
  m_footer->hide();
  m_moreView->hide();
  SetButton(0, 0);
  // A busy program's wait cursor does not belong over a question.
  if (const QCursor* c = QApplication::overrideCursor()) {
    m_savedCursor = *c;
    m_cursorSaved = true;
    QApplication::restoreOverrideCursor();
  }
}

VandrelMessageBox::~VandrelMessageBox() {
  if (m_cursorSaved) QApplication::setOverrideCursor(m_savedCursor);
}

void VandrelMessageBox::ClearIds() {
  for (unsigned& id : m_ids) id = 0;
  m_defaultPos = m_escapePos = m_delayedPos = -1;
}

void VandrelMessageBox::ApplyFlags(int position, unsigned flags) {
  QPushButton* b = m_buttons[position];
  if (flags & kMsgBtnDefault) {
    m_defaultPos = position;
    b->setAutoDefault(true);
    b->setDefault(true);
    b->setFocus();
  }
  if (flags & kMsgBtnEscape) m_escapePos = position;
  if (flags & kMsgBtnDelayed) {
    m_delayedPos = position;
    m_delayedCaption = b->text();
    m_secondsLeft = 3;
  }
}

void VandrelMessageBox::UpdateButtons() {
  for (int i = 0; i < 3; ++i) m_buttons[i]->setVisible(m_ids[i] != 0);
  adjustSize();
}

void VandrelMessageBox::SetButton(int position, unsigned word) {
  const unsigned id = word & 0xFF;
  if (position < 0 || position > 2 || id >= 18) return;
  if (!m_idMode) ClearIds();
  m_buttons[position]->setText(tr(kButtonCaptions[id]));
  m_ids[position] = id;
  ApplyFlags(position, word);
  m_idMode = true;
  UpdateButtons();
}

void VandrelMessageBox::SetButtonText(int position, const QString& text, int flags) {
  if (position < 0 || position > 2) return;
  if (m_idMode) ClearIds();
  m_buttons[position]->setText(text);
  m_ids[position] = 1;
  ApplyFlags(position, static_cast<unsigned>(flags));
  m_idMode = false;
  UpdateButtons();
}

void VandrelMessageBox::SetTitleText(const QString& text) {
  m_titleText = text.isEmpty() ? QString() : QStringLiteral("<b>%1</b>").arg(text);
  m_title->setText(m_titleText);
  m_title->setVisible(!text.isEmpty());
  adjustSize();
}

void VandrelMessageBox::SetMessageText(const QString& text) {
  m_messageText = text;
  m_text->setText(text);
  adjustSize();
}

QString VandrelMessageBox::TitleText() const { return m_titleText; }
QString VandrelMessageBox::MessageText() const { return m_messageText; }

void VandrelMessageBox::ShowTexts(bool breakAnywhere) {
  const auto shown = [breakAnywhere](const QString& text) { return breakAnywhere ? BreakAnywhere(text) : text; };
  m_title->setText(shown(m_titleText));
  m_text->setText(shown(m_messageText));
  m_footText->setText(shown(m_footerText));
  // The labels' areas measure them again at once: the box is sized next.
  for (QLayout* l : findChildren<QLayout*>()) l->activate();
}

void VandrelMessageBox::SetContentsIcon(const QString& imageName) {
  m_iconName = imageName;
  m_icon->setPixmap(LoadResourcePicture(this, imageName));
  adjustSize();
}

void VandrelMessageBox::SetDetails(const QString& text) {
  m_moreOpt->setVisible(!text.isEmpty());
  m_moreOpt->setChecked(false);
  m_moreView->hide();
  m_moreView->setText(text);
  adjustSize();
}

void VandrelMessageBox::SetFooterText(const QString& icon, const QString& text) {
  m_footer->setVisible(!text.isEmpty());
  m_footerText = text;
  m_footText->setText(text);
  if (!icon.isEmpty()) m_footIcon->setPixmap(LoadResourcePicture(this, icon));
  adjustSize();
}

void VandrelMessageBox::ShowDontShowAgain(bool show) {
  m_dontShowAgain->setVisible(show);
  adjustSize();
}

bool VandrelMessageBox::IsShowAgain() const { return m_dontShowAgain->checkState() == Qt::Unchecked; }

int VandrelMessageBox::RunBox() {
  if (m_delayedPos >= 0) {
    QPushButton* b = m_buttons[m_delayedPos];
    b->setEnabled(false);
    b->setText(QStringLiteral("%1 (%2)").arg(m_delayedCaption).arg(m_secondsLeft));
    m_timer.start(1000);
  }
  return exec();
}

void VandrelMessageBox::OnAutoEnableTimeout() {
  if (m_delayedPos < 0) return;
  QPushButton* b = m_buttons[m_delayedPos];
  if (--m_secondsLeft <= 0) {
    b->setEnabled(true);
    b->setText(m_delayedCaption);
    m_timer.stop();
    return;
  }
  b->setText(QStringLiteral("%1 (%2)").arg(m_delayedCaption).arg(m_secondsLeft));
}

void VandrelMessageBox::OnBtn_clicked() {
  for (int i = 0; i < 3; ++i)
    if (sender() == m_buttons[i]) {
      done(m_idMode ? static_cast<int>(m_ids[i]) : i + 1);
      return;
    }
}

void VandrelMessageBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && m_escapePos >= 0) {
    m_buttons[m_escapePos]->animateClick();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void VandrelMessageBox::reject() {
  // The box ends only through one of its buttons.
  if (m_escapePos >= 0) m_buttons[m_escapePos]->animateClick();
}

void VandrelMessageBox::FitToTexts() {
  // Measured once the box's widgets show (hidden ones count for nothing in
  // a layout): the wrapped texts at the box's width, and the box as high as
  // they need then, so no line is cut.
  QLayout* top = layout();
  if (!top || !isVisible()) return;
  const QScreen* screen = this->screen();
  // The box's frame takes a little of the screen's free width too.
  const int screenRoom = screen ? screen->availableGeometry().width() - (frameGeometry().width() - width()) : 0;
  ShowTexts(false);
  top->invalidate();
  top->activate();
  // A line that cannot break (a long path) would make the box wider than
  // the screen, its end and the buttons beside it out of reach: such lines
  // break anywhere instead.
  if (screenRoom > 0 && top->minimumSize().width() > screenRoom) {
    ShowTexts(true);
    top->invalidate();
    top->activate();
  }
  const QMargins margins = top->contentsMargins();
  int width = qMax(380, top->minimumSize().width());
  if (screenRoom > 0) width = qMin(width, screenRoom);
  // The details as the view lays them out (measured on a copy: the view's
  // own document is laid out only once it shows): the box is as wide as
  // their lines that must not break (within the screen), collapsed too, so
  // that opening them only adds height and the texts above keep their
  // lines; and the view is as high as its text at that width, which a
  // scroll area does not ask for by itself.
  QTextDocument details;
  details.setDefaultFont(m_moreView->font());
  details.setDocumentMargin(m_moreView->document()->documentMargin());
  details.setHtml(m_moreView->toHtml());
  if (!details.isEmpty()) {
    const int room = screen ? screen->availableGeometry().width() * 3 / 4 : width;
    details.setTextWidth(room);
    width = qMax(width, qMin(room, qCeil(details.idealWidth()) + margins.left() + margins.right()));
  }
  details.setTextWidth(width - margins.left() - margins.right());
  m_moreView->setMinimumHeight(
      m_moreView->isVisibleTo(this) ? qCeil(details.size().height()) + 2 * m_moreView->frameWidth() : 0);
  top->invalidate();
  top->activate();
  const int height = top->hasHeightForWidth() ? top->totalHeightForWidth(width) : top->totalSizeHint().height();
  const QSize fit(width, qMax(height, top->totalMinimumSize().height()));
  setMinimumSize(fit);
  resize(fit);
  // A box that grew past the screen's edge moves back onto it.
  if (screen) {
    const QRect room = screen->availableGeometry();
    QRect place = frameGeometry();
    place.moveLeft(qMax(room.left(), qMin(place.left(), room.right() + 1 - place.width())));
    place.moveTop(qMax(room.top(), qMin(place.top(), room.bottom() + 1 - place.height())));
    move(place.topLeft());
  }
}

void VandrelMessageBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FitToTexts();
}

QSize VandrelMessageBox::sizeHint() const {
  QSize s = QDialog::sizeHint();
  s.setWidth(qMax(s.width(), 380));
  return s;
}
