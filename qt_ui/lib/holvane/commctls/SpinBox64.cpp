// The 64-bit spin box.
#include "qt_ui/lib/holvane/commctls/SpinBox64.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolButton>
#include <QWheelEvent>
#include <cmath>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {

const CClassFactoryRegistrar g_registerSpinBox64("CSpinBox64", [](QWidget* parent, const char* name) -> QWidget* {
  return new CSpinBox64(parent, name);
});

// Every non-empty text: the size modes read what the user typed themselves.
class CTextValidator64 : public CInt64Validator {
 public:
  using CInt64Validator::CInt64Validator;
  State validate(QString& input, int&) const override { return input.trimmed().isEmpty() ? Intermediate : Acceptable; }
};

}  // namespace

// The spin box's number validator: the spin box's range, with its prefix,
// suffix and special value text taken into account.
class CNumberValidator64 : public CInt64Validator {
 public:
  CNumberValidator64(CSpinBox64* box) : CInt64Validator(box), m_box(box) { setObjectName("validator64"); }
  State validate(QString& input, int& pos) const override {
    auto* self = const_cast<CNumberValidator64*>(this);
    self->setRange(m_box->minValue(), m_box->maxValue());
    const QString pre = m_box->prefix(), suf = m_box->suffix();
    if (pre.isEmpty() && suf.isEmpty()) return CInt64Validator::validate(input, pos);
    const QString trimmedSuffix = suf.trimmed();
    if (input.size() >= pre.size() + suf.size() && input.startsWith(pre) &&
        (input.endsWith(suf) || (!trimmedSuffix.isEmpty() && input.endsWith(trimmedSuffix)))) {
      const int tail = input.endsWith(suf) ? int(suf.size()) : int(trimmedSuffix.size());
      QString middle = input.mid(pre.size(), input.size() - pre.size() - tail);
      int at = pos - int(pre.size());
      const State s = CInt64Validator::validate(middle, at);
      input = pre + middle + input.right(tail);
      pos = at + int(pre.size());
      return s;
    }
    State s = CInt64Validator::validate(input, pos);
    if (s == Invalid) {
      const QString special = m_box->specialValueText().trimmed(), typed = input.trimmed();
      if (!special.isEmpty() && special.startsWith(typed)) s = special.size() == typed.size() ? Acceptable : Intermediate;
    }
    return s;
  }

 private:
  CSpinBox64* m_box;
};

// The edit with its step buttons; steps and validation belong to the owner.
class CSpinWidget64 : public QAbstractSpinBox {
 public:
  explicit CSpinWidget64(CSpinBox64* owner) : QAbstractSpinBox(owner), m_owner(owner) { setObjectName("controls"); }
  void UseEdit(QLineEdit* edit) { setLineEdit(edit); }
  void stepBy(int steps) override {
    for (; steps > 0; --steps) m_owner->stepUp();
    for (; steps < 0; ++steps) m_owner->stepDown();
  }
  QValidator::State validate(QString& input, int& pos) const override {
    return m_owner->m_validator ? m_owner->m_validator->validate(input, pos) : QValidator::Acceptable;
  }
  void fixup(QString&) const override {}
  void Refresh() { update(); }

 protected:
  StepEnabled stepEnabled() const override {
    StepEnabled e = StepNone;
    if (!m_owner->isEnabled()) return e;
    const quint64 v = static_cast<quint64>(m_owner->rangeValue());
    if (m_owner->wrapping() || v < m_owner->maxValue64()) e |= StepUpEnabled;
    if (m_owner->wrapping() || v > m_owner->minValue64()) e |= StepDownEnabled;
    return e;
  }
  // The owner counts the wheel itself.
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }

 private:
  CSpinBox64* m_owner;
};

void CRangeControl64::setRange(qint64 min, qint64 max) {
  if (min > max) {
    qWarning("CRangeControl64::setRange: minValue %lld > maxValue %lld", static_cast<long long>(min),
             static_cast<long long>(max));
    max = min;
  }
  if (min == m_min && max == m_max) return;
  m_min = min;
  m_max = max;
  const qint64 bounded = bound(m_value);
  rangeChange();
  if (bounded != m_value) {
    m_prev = m_value;
    m_value = bounded;
    valueChange();
  }
}

void CRangeControl64::setSteps(qint64 line, qint64 page) {
  line = line < 0 ? -line : line;
  page = page < 0 ? -page : page;
  if (line == m_line && page == m_page) return;
  m_line = line;
  m_page = page;
  stepChange();
}

void CRangeControl64::setValue(qint64 v) {
  m_prev = m_value;
  const qint64 bounded = bound(v);
  if (bounded == m_value) return;
  m_value = bounded;
  valueChange();
}

QValidator::State CInt64Validator::validate(QString& input, int&) const {
  const QString text = input.trimmed();
  if (text.isEmpty() || (text == QLatin1String("-") && m_bottom < 0)) return Intermediate;
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok || (v < 0 && m_bottom >= 0)) return Invalid;
  if (v >= m_bottom && v <= m_top) return Acceptable;
  if (v >= 0) return v > m_top ? Invalid : Intermediate;
  return v < m_bottom ? Invalid : Intermediate;
}

CSpinBox64::CSpinBox64(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  m_spin = new CSpinWidget64(this);
  m_button = new QToolButton(this);
  Q_CHECK_PTR(m_button);
  m_button->setMouseTracking(true);
  m_button->setAutoRepeat(false);
  m_button->setArrowType(Qt::DownArrow);
  connect(m_button, &QToolButton::pressed, this, &CSpinBox64::SliderBtnPressed);
  m_popup = new QFrame(this, Qt::Popup);
  Q_CHECK_PTR(m_popup);
  m_popup->setObjectName("popup_frame");
  m_popup->setFrameStyle(QFrame::Panel | QFrame::Raised);
  m_slider = new QSlider(Qt::Horizontal, m_popup);
  Q_CHECK_PTR(m_slider);
  m_slider->setObjectName("qt_slider_ctl");
  m_slider->setTracking(false);
  m_slider->setRange(0, 100);
  m_slider->setSingleStep(1);
  connect(m_slider, &QSlider::valueChanged, this, &CSpinBox64::SliderValueChanged);
  m_numberValidator = new CNumberValidator64(this);
  m_textValidator = new CTextValidator64(this);
  m_textValidator->setObjectName("sizevalidator64");
  m_validator = m_numberValidator;
  m_edit = new QLineEdit(this);
  m_edit->setObjectName("qt_spinbox_edit");
  m_edit->setFrame(false);
  m_spin->UseEdit(m_edit);
  m_edit->installEventFilter(this);
  m_slider->installEventFilter(this);
  m_button->installEventFilter(this);
  m_popup->installEventFilter(this);
  setFocusProxy(m_edit);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  connect(m_edit, &QLineEdit::textEdited, this, &CSpinBox64::textChanged);
  connect(m_spin, &QAbstractSpinBox::editingFinished, this, &CSpinBox64::interpretText);
  Arrange();
  updateDisplay();
}

CSpinBox64::~CSpinBox64() = default;

QString CSpinBox64::CurrentValueText() {
  if (rangeValue() == minValue() && !m_special.isEmpty()) return m_special;
  return m_prefix + mapValueToText(static_cast<quint64>(rangeValue())) + m_suffix;
}

QString CSpinBox64::text() const { return m_edit->text(); }

QString CSpinBox64::cleanText() const {
  QString s = m_edit->text().trimmed();
  const QString pre = m_prefix.trimmed(), suf = m_suffix.trimmed();
  if (!pre.isEmpty() && s.startsWith(pre)) s.remove(0, pre.size());
  if (!suf.isEmpty() && s.endsWith(suf)) s.chop(suf.size());
  return s.trimmed();
}

void CSpinBox64::setSpecialValueText(const QString& text) {
  m_special = text;
  updateDisplay();
}

void CSpinBox64::setWrapping(bool on) {
  m_wrapping = on;
  m_spin->setWrapping(on);
  updateDisplay();
}

bool CSpinBox64::tracking() const { return m_slider->hasTracking(); }
void CSpinBox64::setTracking(bool on) { m_slider->setTracking(on); }

void CSpinBox64::setButtonSymbols(ButtonSymbols symbols) {
  m_symbols = symbols;
  m_spin->setButtonSymbols(symbols == PlusMinus ? QAbstractSpinBox::PlusMinus : QAbstractSpinBox::UpDownArrows);
}

void CSpinBox64::setControlStyle(ControlStyles style) {
  if (style == m_style) return;
  m_style = style;
  Arrange();
  updateDisplay();
}

void CSpinBox64::setTextMode(SpinTextMode mode) {
  m_mode = mode;
  if (mode == SpinTextSize) UpdateSizeSuffix();
  setValidator(mode == SpinTextDefault ? static_cast<const QValidator*>(m_numberValidator) : m_textValidator);
  updateDisplay();
}

void CSpinBox64::setValidator(const QValidator* validator) { m_validator = validator; }

void CSpinBox64::UpdateSizeSuffix() { m_suffix = rangeValue() != 0 ? tr(" MB") : tr(" Bytes"); }

quint64 CSpinBox64::value() {
  if (m_edited) interpretText();
  return static_cast<quint64>(rangeValue());
}

void CSpinBox64::setMinValue64(quint64 v) {
  setMinValue(static_cast<qint64>(v));
  m_slider->setRange(0, 100);
  m_slider->setSingleStep(1);
}

void CSpinBox64::setMaxValue64(quint64 v) {
  setMaxValue(static_cast<qint64>(v));
  m_slider->setRange(0, 100);
  m_slider->setSingleStep(1);
}

int CSpinBox64::SliderPosition() const {
  const quint64 v = static_cast<quint64>(rangeValue()), lo = minValue64(), hi = maxValue64();
  // An empty range has no ratio: the slider stands at the start.
  if (hi == lo) return 0;
  const double ratio = static_cast<double>(rangeValue() - minValue()) * 100.0 / static_cast<double>(maxValue() - minValue());
  int p = static_cast<int>(ratio + 0.5);
  if (p < 1 && v > lo) p = 1;
  if (p > 99 && v < hi) p = 99;
  return p;
}

bool CSpinBox64::SliderVisible() const { return m_popup->isVisible(); }

QString CSpinBox64::mapValueToText(quint64 v) {
  switch (m_mode) {
    case SpinTextLocale: return QStringLiteral("%L1").arg(v);
    case SpinTextSize: return FormatMegabytes(v);
    default: return QString::number(v);
  }
}

quint64 CSpinBox64::mapTextToValue(bool* ok) {
  if (m_mode == SpinTextSize) {
    bool read = false;
    const double mb = QLocale::system().toDouble(cleanText(), &read);
    if (ok) *ok = read && mb >= 0;
    if (!read || mb < 0) return 0;
    quint64 v = static_cast<quint64>(mb * 1048576.0);
    if (v != 0 && v < lineStep64()) v = lineStep64();
    return v;
  }
  bool read = false;
  quint64 v = m_edit->text().toULongLong(&read, 10);
  if (!read && (!m_prefix.isEmpty() || !m_suffix.isEmpty())) v = cleanText().toULongLong(&read, 10);
  if (ok) *ok = read;
  return read ? v : 0;
}

void CSpinBox64::updateDisplay() {
  const QString shown = CurrentValueText();
  m_edit->blockSignals(true);
  m_edit->setText(shown);
  m_edit->blockSignals(false);
  if (m_selectionRequested && (hasFocus() || m_edit->hasFocus()) && isVisible())
    selectAll();
  else if (!m_suffix.isEmpty() && shown.endsWith(m_suffix))
    m_edit->setCursorPosition(int(shown.size() - m_suffix.size()));
  m_edited = false;
  m_spin->Refresh();
  m_edit->setEnabled(isEnabled());
}

void CSpinBox64::interpretText() {
  if (!m_special.isEmpty() && m_edit->text().trimmed() == m_special.trimmed()) {
    setValue(minValue64());
  } else {
    bool ok = false;
    const quint64 v = mapTextToValue(&ok);
    if (ok) setValue(v);
  }
  updateDisplay();
}

void CSpinBox64::textChanged() { m_edited = true; }

void CSpinBox64::valueChange() {
  if (m_mode == SpinTextSize) UpdateSizeSuffix();
  m_selectionRequested = hasFocus();
  updateDisplay();
  m_selectionRequested = false;
  if (m_popup->isVisible()) {
    const QSignalBlocker block(m_slider);
    m_slider->setValue(SliderPosition());
  }
  const quint64 v = static_cast<quint64>(rangeValue());
  emit valueChanged(v);
  emit valueChanged(CurrentValueText());
  QAccessibleValueChangeEvent e(this, QVariant::fromValue(v));
  QAccessible::updateAccessibility(&e);
}

void CSpinBox64::rangeChange() { updateDisplay(); }

void CSpinBox64::setValue(quint64 value) {
  m_edited = false;
  CRangeControl64::setValue(static_cast<qint64>(value));
}

void CSpinBox64::setPrefix(const QString& text) {
  m_prefix = text;
  updateDisplay();
}

void CSpinBox64::setSuffix(const QString& text) {
  m_suffix = text;
  updateDisplay();
}

void CSpinBox64::stepUp() {
  if (m_edited) interpretText();
  const quint64 v = static_cast<quint64>(rangeValue()), hi = maxValue64(), line = lineStep64();
  // Compared without overflow: near 2^64 a sum would come round to small.
  if (m_wrapping && (v > hi || hi - v < line))
    setValue(minValue64());
  else
    addLine();
}

void CSpinBox64::stepDown() {
  if (m_edited) interpretText();
  const quint64 v = static_cast<quint64>(rangeValue()), lo = minValue64(), line = lineStep64();
  if (m_wrapping && (v < lo || v - lo < line))
    setValue(maxValue64());
  else
    subtractLine();
}

void CSpinBox64::setEnabled(bool enabled) {
  QWidget::setEnabled(enabled);
  updateDisplay();
}

void CSpinBox64::selectAll() {
  const QString shown = m_edit->text();
  if ((m_prefix.isEmpty() && m_suffix.isEmpty()) || shown == m_special) {
    m_edit->selectAll();
    return;
  }
  const int start = int(m_prefix.size());
  const int end = shown.endsWith(m_suffix) ? int(shown.size() - m_suffix.size()) : int(shown.size());
  m_edit->setSelection(start, end - start);
}

void CSpinBox64::ShowSlider(bool show) {
  if (m_popup->isVisible() || !show) return;
  const int h = qMin(height(), 24);
  const int w = qBound(75, width() - h / 2, 300);
  m_popup->resize(w, h);
  m_popup->move(mapToGlobal(QPoint(3, height() - 2)));
  m_slider->setGeometry(4, 4, w - 8, h - 8);
  {
    const QSignalBlocker block(m_slider);
    m_slider->setValue(SliderPosition());
  }
  m_popup->show();
  m_slider->setFocus();
}

void CSpinBox64::SliderValueChanged(int position) {
  if (!m_popup->isVisible()) return;
  const double span = static_cast<double>(maxValue() - minValue()) * position * 0.01;
  setValue(static_cast<quint64>(minValue() + static_cast<qint64>(span)));
}

void CSpinBox64::SliderBtnPressed() {
  if (!m_armed && !m_escape) {
    // The press that closed the pop-up comes here too: it only re-arms.
    m_armed = true;
    return;
  }
  m_escape = false;
  m_armed = true;
  if (m_popup->isVisible()) {
    m_popup->hide();
    return;
  }
  m_button->setDown(true);
  ShowSlider(true);
}

bool CSpinBox64::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_popup && event->type() == QEvent::Hide) {
    m_button->setDown(false);
    if (m_button->rect().contains(m_button->mapFromGlobal(QCursor::pos()))) m_armed = false;
  }
  if ((watched == m_slider || watched == m_popup) && event->type() == QEvent::KeyPress)
    m_escape = static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
  if ((watched == m_edit || watched == m_slider) && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      case Qt::Key_Up: stepUp(); return true;
      case Qt::Key_Down: stepDown(); return true;
      case Qt::Key_Return: case Qt::Key_Enter: interpretText(); break;
      case Qt::Key_Tab: case Qt::Key_Backtab:
        if (!(key->modifiers() & Qt::ControlModifier)) interpretText();
        break;
      default: break;
    }
  }
  if (watched == m_edit && (event->type() == QEvent::FocusOut || event->type() == QEvent::Hide) && m_edited)
    interpretText();
  return QWidget::eventFilter(watched, event);
}

void CSpinBox64::wheelEvent(QWheelEvent* event) {
  m_wheelRemainder += event->angleDelta().y();
  for (; m_wheelRemainder >= 120; m_wheelRemainder -= 120) stepUp();
  for (; m_wheelRemainder <= -120; m_wheelRemainder += 120) stepDown();
  event->accept();
}

void CSpinBox64::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Arrange();
}

void CSpinBox64::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::StyleChange) Arrange();
}

void CSpinBox64::Arrange() {
  QStyleOptionComboBox opt;
  opt.initFrom(this);
  opt.rect = QRect(0, 0, qMax(width(), 60), height());
  const int bw = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxArrow, this).width();
  const int fw = style()->pixelMetric(QStyle::PM_SpinBoxFrameWidth, nullptr, this);
  m_button->setVisible(m_style != Spin);
  m_spin->setVisible(true);
  const int spinWidth = m_style == Spin ? width() : m_style == Combi ? width() - bw - fw : width() - 2 * fw;
  m_spin->setGeometry(0, 0, qMax(spinWidth, 0), height());
  m_button->setGeometry(width() - bw - fw, 0, bw + fw, height());
}

QSize CSpinBox64::sizeHint() const {
  QSize s = m_spin->sizeHint();
  const QFontMetrics fm(font());
  auto* self = const_cast<CSpinBox64*>(this);
  int w = 35;
  for (const quint64 v : {minValue64(), maxValue64()})
    w = qMax(w, fm.horizontalAdvance(m_prefix + self->mapValueToText(v) + m_suffix + QLatin1String("  ")));
  if (!m_special.isEmpty()) w = qMax(w, fm.horizontalAdvance(m_special + QLatin1String("  ")));
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  const int buttons = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  s.setWidth(qMax(s.width(), w + buttons + 2 * frame));
  if (m_style == Combi) s.rwidth() += m_button->sizeHint().width() + 2 * frame + 1;
  return s;
}

QSize CSpinBox64::minimumSizeHint() const {
  QSize s = m_spin->minimumSizeHint();
  if (m_style == Combi) s.rwidth() += m_button->sizeHint().width();
  return s;
}
