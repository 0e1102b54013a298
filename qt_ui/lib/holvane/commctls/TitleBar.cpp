// The title bar and the task dialog label.
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QTextDocument>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
const CClassFactoryRegistrar g_titleBar("CTitleBar", [](QWidget* parent, const char* name) -> QWidget* {
  return new CTitleBar(parent, name);
});
const CClassFactoryRegistrar g_taskLabel("CTaskDlgLabel", [](QWidget* parent, const char* name) -> QWidget* {
  return new CTaskDlgLabel(parent, name);
});
const char kCloseImage[] = "titlebar_close_button_red.png";
constexpr int kMinExtent = 14;

bool IsInside(const QWidget* widget, const QWidget* ancestor) {
  return widget && ancestor && ancestor->isAncestorOf(widget);
}
}  // namespace

// ---- CTitleButton ----

CTitleButton::CTitleButton(QWidget* parent, const QByteArray& image, bool threeState)
    : QToolButton(parent), m_threeState(threeState) {
  m_icon = QPixmap::fromImage(LoadResourceImage(QString::fromUtf8(image)));
  if (!m_icon.isNull() && !m_icon.hasAlphaChannel()) m_icon.setMask(m_icon.createHeuristicMask());
  m_color = palette().color(QPalette::Highlight);
  if (m_icon.isNull()) {
    setFixedSize(16, 16);
    return;
  }
  setAttribute(Qt::WA_OpaquePaintEvent);
  const int s = m_icon.width() + (m_threeState ? 4 : 0);
  setFixedSize(s, s);
  if (m_threeState) UpdateStrip(QPixmap());
}

int CTitleButton::DrawState() const {
  if (isDown()) return 2;
  return (!autoRaise() || underMouse()) ? 1 : 0;
}

void CTitleButton::UpdateStrip(const QPixmap& under) {
  if (!m_threeState) return;
  const int s = width();
  m_strip = QPixmap(s, 3 * s);
  m_strip.fill(m_color);
  QPainter p(&m_strip);
  if (!under.isNull()) p.drawPixmap(0, 0, under, 0, 0, s, s);
  p.fillRect(0, s, s, s, m_color.lighter(180));
  p.fillRect(0, 2 * s, s, s, m_color.darker(140));
  p.setPen(m_color.darker(180));
  p.drawRect(0, s, s - 1, s - 1);
  p.drawRect(0, 2 * s, s - 1, s - 1);
}

void CTitleButton::paintEvent(QPaintEvent* event) {
  if (m_icon.isNull()) {
    QToolButton::paintEvent(event);
    return;
  }
  QPainter p(this);
  const int state = DrawState();
  const int s = width(), iw = m_icon.width();
  if (m_threeState && !m_strip.isNull()) p.drawPixmap(0, 0, m_strip, 0, state * s, s, s);
  // A single square picture stands for all three states.
  const int frames = m_icon.height() / qMax(iw, 1);
  const int frame = frames >= 3 ? state : 0;
  const int at = (s - iw) / 2;
  p.drawPixmap(at, at, m_icon, 0, frame * iw, iw, iw);
}

// ---- CTitleBar ----

CTitleBar::CTitleBar(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  setAttribute(Qt::WA_OpaquePaintEvent);
  m_captionFont = font();
  ComputeColors(false);
  qApp->installEventFilter(this);
  CreateLayout();
}

CTitleBar::~CTitleBar() {
  qApp->removeEventFilter(this);
  qDeleteAll(m_buttons);
}

void CTitleBar::ComputeColors(bool paletteChanged) {
  const QPalette& pal = palette();
  m_text = pal.color(QPalette::Active, QPalette::HighlightedText);
  m_activeEnd = pal.color(QPalette::Active, QPalette::Highlight);
  m_activeStart = m_activeEnd.lighter(130);
  m_inactiveStart = m_inactiveEnd = paletteChanged ? pal.color(QPalette::Inactive, QPalette::Highlight).darker(200)
                                                   : pal.color(QPalette::Inactive, QPalette::Dark);
}

void CTitleBar::SetCaptionButtons(const QByteArray& names) {
  m_names = QString::fromUtf8(names).split(',', Qt::SkipEmptyParts);
  if (!m_canClose) RebuildButtons(m_names);
}

void CTitleBar::SetCanClose(bool on) {
  m_canClose = on;
  RebuildButtons(on ? QStringList{QString::fromLatin1(kCloseImage)} : m_names);
}

void CTitleBar::RebuildButtons(const QStringList& names) {
  m_items.clear();
  qDeleteAll(m_buttons);
  m_buttons.clear();
  for (const QString& name : names) {
    if (name.toLower() == QLatin1String("_separator")) {
      m_items.append(nullptr);
      continue;
    }
    auto* b = new CTitleButton(this, name.toUtf8(), true);
    b->setAutoRaise(m_autoRaise);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    b->show();
    connect(b, &QToolButton::clicked, this, qOverload<>(&CTitleBar::TitleButtonClicked));
    m_buttons.append(b);
    m_items.append(b);
  }
  delete m_layout;
  CreateLayout();
  m_captionFont = font();
  if (QFontMetrics(font()).height() >= m_extent && m_captionFont.pointSize() > 1)
    m_captionFont.setPointSize(m_captionFont.pointSize() - 1);
}

void CTitleBar::CreateLayout() {
  if (m_layout) return;
  const bool vertical = m_direction == TITLE_VERTICAL;
  QBoxLayout* layout;
  if (!vertical) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout = new QHBoxLayout(this);
    layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum));
  } else {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout = new QVBoxLayout(this);
  }
  layout->setContentsMargins(2, 2, 2, 2);
  for (CTitleButton* b : m_items) {
    if (b) layout->addWidget(b);
    else layout->addItem(new QSpacerItem(2, 2, QSizePolicy::Fixed, QSizePolicy::Fixed));
  }
  if (vertical) layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding));
  m_layout = layout;
  updateGeometry();
  layout->activate();
  connect(layout, &QObject::destroyed, this, &CTitleBar::CreateLayout, Qt::QueuedConnection);
  // Buttons only count towards the extent; an empty bar keeps the margins out.
  m_extent = m_buttons.isEmpty() ? 0 : (vertical ? layout->minimumSize().width() : layout->minimumSize().height());
  UpdateThickness();
  UpdateButtonColors();
}

int CTitleBar::Thickness() const {
  // The caption icon is drawn 2 pixels in from the edge: the bar is at
  // least that much thicker than the icon, so it is never cut.
  const int icon = m_icon.isNull() ? 0 : int(m_icon.deviceIndependentSize().height()) + 4;
  return qMax(qMax(m_extent, kMinExtent), icon);
}

void CTitleBar::UpdateThickness() {
  if (m_direction == TITLE_VERTICAL) setMinimumWidth(Thickness());
  else setMinimumHeight(Thickness());
  updateGeometry();
}

QSize CTitleBar::sizeHint() const {
  const int thickness = m_icon.isNull() ? m_extent : qMax(m_extent, Thickness());
  return m_direction == TITLE_HORIZONTAL ? QSize(0, thickness) : QSize(thickness, 0);
}

void CTitleBar::SetCaptionString(const QString& caption) {
  m_caption = caption;
  update();
}

void CTitleBar::SetHorizontalGradiend(bool on) {
  m_horizontalGradient = on;
  update();
}

void CTitleBar::SetCaptionIcon(const QPixmap& icon) {
  m_icon = icon;
  UpdateThickness();
  update();
}

void CTitleBar::SetTitleDirection(TITLE_DIRECTION direction) {
  if (direction == m_direction) return;
  m_direction = direction;
  delete m_layout;
  CreateLayout();
  update();
}

void CTitleBar::SetTrackFocus(bool on) {
  m_trackFocus = on;
  m_active = !on;
  UpdateButtonColors();
  update();
}

void CTitleBar::UpdateButtonColors() {
  if (m_canClose || m_buttons.isEmpty() || width() <= 0 || height() <= 0) return;
  QPixmap bar(size());
  {
    QPainter p(&bar);
    PaintBar(p);
  }
  for (CTitleButton* b : m_buttons) {
    b->SetButtonColor(m_active ? m_activeEnd : m_inactiveEnd);
    b->UpdateStrip(bar.copy(b->geometry()));
    b->update();
  }
}

int CTitleBar::CaptionWidth(int rectWidth, int x) const {
  int w = rectWidth - x;
  if (m_layout) w -= qMax(m_layout->minimumSize().width(), m_layout->minimumSize().height()) + 4;
  return w;
}

QString CTitleBar::ShownCaption() const {
  const int rectWidth = m_direction == TITLE_VERTICAL ? height() + 1 : width();
  const int x = m_icon.isNull() ? 2 : m_icon.width() + 4;
  return GetDottedString(m_caption, font(), CaptionWidth(rectWidth, x), 0);
}

void CTitleBar::PaintBar(QPainter& p) {
  QRect r = rect();
  if (m_direction == TITLE_VERTICAL) {
    r = QRect(0, 0, height() + 1, width() + 1);
    p.translate(0, r.width() - 1);
    p.rotate(270);
  }
  DrawGradient(&p, m_active ? m_activeStart : m_inactiveStart, m_active ? m_activeEnd : m_inactiveEnd, r,
               m_horizontalGradient ? 0x1 : 0x2);
  int x = 2;
  if (!m_icon.isNull()) {
    p.drawPixmap(2, 2, m_icon);
    x = m_icon.width() + 4;
  }
  if (m_caption.isEmpty()) return;
  const int w = CaptionWidth(r.width(), x);
  p.setPen(m_text);
  p.setFont(m_captionFont);
  p.drawText(QRect(x, 2, w, r.height() - 4), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             GetDottedString(m_caption, font(), w, 0));
}

void CTitleBar::paintEvent(QPaintEvent* event) {
  if (!event) return;
  QPainter p(this);
  PaintBar(p);
}

void CTitleBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateButtonColors();
}

void CTitleBar::TitleButtonClicked() {
  if (m_canClose) {
    emit CloseButtonClicked();
    return;
  }
  const int index = m_buttons.indexOf(static_cast<CTitleButton*>(sender()));
  if (index >= 0) emit TitleButtonClicked(index);
}

bool CTitleBar::eventFilter(QObject* watched, QEvent* event) {
  if (!m_trackFocus) return false;
  bool consider = event->type() == QEvent::FocusIn;
  if (event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    consider = reason == Qt::ActiveWindowFocusReason || reason == Qt::OtherFocusReason;
  }
  if (!consider) return false;
  // Windows and styles see focus events too; only widgets count.
  if (!watched->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(watched);
  const bool active = w && IsInside(w, parentWidget()) && w->hasFocus();
  if (active != m_active) {
    m_active = active;
    UpdateButtonColors();
    update();
  }
  return false;
}

bool CTitleBar::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
    case QEvent::PaletteChange: {
      const bool r = QWidget::event(event);
      ComputeColors(true);
      UpdateButtonColors();
      update();
      return r;
    }
    case QEvent::MouseButtonPress:
      if (!IsInside(QApplication::focusWidget(), parentWidget())) {
        setFocus(Qt::MouseFocusReason);
        focusNextPrevChild(true);
      }
      emit CaptionClicked();
      break;
    default: break;
  }
  return QWidget::event(event);
}

// ---- CTaskDlgLabel ----

CTaskDlgLabel::CTaskDlgLabel(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  m_iconLabel = new QLabel(this);
  m_iconLabel->setObjectName("icon_label");
  m_iconLabel->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  m_iconLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  m_captionLabel = new QLabel(this);
  m_captionLabel->setObjectName("caption_label");
  m_captionLabel->setTextFormat(Qt::RichText);
  m_captionLabel->setWordWrap(true);
  m_captionLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  m_browser = new CAppTextBrowser(this, "subcaption_browser");
  m_browser->SetCalcExactHeight(true);
  m_browser->SetDrawMode(CAppTextBrowser::eDrawModePaletteBkgnd);
  m_browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_browser->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_browser->setFrameStyle(QFrame::NoFrame);
  // Shown as measured: no margin around the text.
  m_browser->document()->setDocumentMargin(0);
  m_browser->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  m_browser->setFocusPolicy(Qt::NoFocus);
  // The label reports links; its browser never follows them.
  m_browser->SetFollowLocalLinks(false);
  connect(m_browser, &CAppTextBrowser::linkClicked, this, &CTaskDlgLabel::linkClicked);
  connect(m_browser, &CAppTextBrowser::linkClicked, this, &CTaskDlgLabel::OnLinkClicked);
  setFocusProxy(m_browser);
  BuildGrid();
}

void CTaskDlgLabel::OnLinkClicked(const QString&) {}

void CTaskDlgLabel::BuildGrid() {
  delete m_grid;
  m_grid = new QGridLayout(this);
  m_grid->setContentsMargins(0, 0, 0, 0);
  if (m_captionShown) {
    m_grid->setSpacing(6);
    m_grid->addWidget(m_iconLabel, 0, 0, 3, 1);
    m_grid->addWidget(m_captionLabel, 0, 1);
    m_grid->addWidget(m_browser, 1, 1);
    m_grid->addItem(new QSpacerItem(1, 0, QSizePolicy::Fixed, QSizePolicy::Expanding), 2, 1);
  } else {
    m_grid->setSpacing(4);
    m_grid->addWidget(m_iconLabel, 0, 0, 2, 1);
    m_grid->addWidget(m_browser, 0, 1);
    m_grid->addItem(new QSpacerItem(1, 0, QSizePolicy::Fixed, QSizePolicy::Expanding), 1, 1);
  }
}

void CTaskDlgLabel::SetCaption(const QString& text) {
  m_caption = text;
  m_captionLabel->setText(QStringLiteral("<b>") + text + QStringLiteral("</b>"));
  updateGeometry();
}

void CTaskDlgLabel::SetSubCaption(const QString& text) {
  m_subCaption = text;
  m_browser->setText(text);
  m_browser->setFocusPolicy(text.contains(QLatin1String("<a href"), Qt::CaseInsensitive) ? Qt::TabFocus
                                                                                            : Qt::NoFocus);
  updateGeometry();
}

void CTaskDlgLabel::SetIcon(const QByteArray& name) {
  m_iconName = name;
  m_iconLabel->setPixmap(QPixmap::fromImage(LoadResourceImage(QString::fromUtf8(name))));
  updateGeometry();
}

bool CTaskDlgLabel::HasCaption() const { return m_captionShown; }

void CTaskDlgLabel::SetHasCaption(bool on) {
  if (on != m_captionShown) {
    m_captionShown = on;
    m_captionLabel->setVisible(on);
    m_iconLabel->setAlignment(on ? (Qt::AlignTop | Qt::AlignHCenter) : Qt::AlignCenter);
    BuildGrid();
  }
  updateGeometry();
}

bool CTaskDlgLabel::HasSubCaption() const { return !m_browser->isHidden(); }

void CTaskDlgLabel::SetHasSubCaption(bool on) {
  m_browser->setVisible(on);
  m_grid->activate();
  updateGeometry();
}

CTaskDlgLabel::IconAlignment CTaskDlgLabel::IconVAlignment() const {
  if (m_captionShown) return IconAlignmentTop;
  const Qt::Alignment v = m_iconLabel->alignment() & Qt::AlignVertical_Mask;
  if (v == Qt::AlignTop) return IconAlignmentTop;
  if (v == Qt::AlignBottom) return IconAlignmentBottom;
  return IconAlignmentCenter;
}

void CTaskDlgLabel::SetIconVAlignment(IconAlignment alignment) {
  if (!m_captionShown) {
    const Qt::Alignment v = alignment == IconAlignmentTop      ? Qt::AlignTop
                            : alignment == IconAlignmentBottom ? Qt::AlignBottom
                                                               : Qt::AlignVCenter;
    m_iconLabel->setAlignment(Qt::AlignHCenter | v);
  }
  updateGeometry();
}

QSize CTaskDlgLabel::ComputedSize(int width) const {
  const QSize icon = m_iconLabel->sizeHint();
  const int sp = m_grid->spacing();
  const auto measure = [this](const QString& html, int w) {
    QTextDocument doc;
    doc.setDefaultFont(font());
    doc.setDocumentMargin(0);
    doc.setHtml(html);
    doc.setTextWidth(w);
    return QSize(int(doc.idealWidth() + 0.5), int(doc.size().height() + 0.5));
  };
  const QString bold = QStringLiteral("<b>") + m_caption + QStringLiteral("</b>");
  const bool sub = HasSubCaption();
  int w = qMax(width - sp - icon.width(), 1);
  QSize caption = m_captionShown ? measure(bold, w) : QSize(0, 0);
  QSize subCaption = sub ? measure(m_subCaption, w) : QSize(0, 0);
  w = qMax(qMax(caption.width(), subCaption.width()), 1);
  if (m_captionShown) caption = measure(bold, w);
  if (sub) subCaption = measure(m_subCaption, w);
  const int columns = 2, rows = m_captionShown ? 3 : 2;
  return {sp * (columns - 1) + qMax(subCaption.width(), caption.width()) + icon.width(),
          qMax(sp * (rows - 1) + subCaption.height() + caption.height(), icon.height())};
}
