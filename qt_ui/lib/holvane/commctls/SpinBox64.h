#pragma once
// A spin box for unsigned 64-bit values such as sizes in bytes: shown plain,
// with the locale's digit grouping or as megabytes, with a pop-up slider that
// sets the value as a percentage of the range.
#include <QPointer>
#include <limits>
#include <QValidator>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QFrame;
class QLineEdit;
class QSlider;
class QToolButton;
class CSpinWidget64;

// The range model: values are ordered as signed 64-bit numbers.
class HOLVANE_API CRangeControl64 {
 public:
  virtual ~CRangeControl64() = default;
  qint64 bound(qint64 v) const { return v < m_min ? m_min : v > m_max ? m_max : v; }
  void setRange(qint64 min, qint64 max);
  void setMinValue(qint64 v) { setRange(v, m_max < v ? v : m_max); }
  void setMaxValue(qint64 v) { setRange(m_min > v ? v : m_min, v); }
  void setSteps(qint64 line, qint64 page);
  void setValue(qint64 v);
  void addLine() { setValue(static_cast<qint64>(static_cast<quint64>(m_value) + static_cast<quint64>(m_line))); }
  void subtractLine() { setValue(static_cast<qint64>(static_cast<quint64>(m_value) - static_cast<quint64>(m_line))); }
  qint64 minValue() const { return m_min; }
  qint64 maxValue() const { return m_max; }
  qint64 lineStep() const { return m_line; }
  qint64 pageStep() const { return m_page; }
  qint64 rangeValue() const { return m_value; }
  qint64 prevValue() const { return m_prev; }

 protected:
  virtual void valueChange() {}
  virtual void rangeChange() {}
  virtual void stepChange() {}

 private:
  qint64 m_min = 0, m_max = 99, m_line = 1, m_page = 10, m_value = 0, m_prev = -1;
};

class HOLVANE_API CInt64Validator : public QValidator {
  Q_OBJECT
  Q_PROPERTY(qint64 bottom READ bottom WRITE setBottom)
  Q_PROPERTY(qint64 top READ top WRITE setTop)
 public:
  explicit CInt64Validator(QObject* parent = nullptr) : QValidator(parent) {}
  State validate(QString& input, int& pos) const override;
  virtual void setRange(qint64 bottom, qint64 top) {
    m_bottom = bottom;
    m_top = top;
  }
  void setBottom(qint64 b) { setRange(b, m_top); }
  void setTop(qint64 t) { setRange(m_bottom, t); }
  qint64 bottom() const { return m_bottom; }
  qint64 top() const { return m_top; }

 private:
  qint64 m_bottom = std::numeric_limits<qint64>::min();
  qint64 m_top = std::numeric_limits<qint64>::max();
};

class HOLVANE_API CSpinBox64 : public QWidget, public CRangeControl64 {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)
  Q_PROPERTY(QString prefix READ prefix WRITE setPrefix)
  Q_PROPERTY(QString suffix READ suffix WRITE setSuffix)
  Q_PROPERTY(QString cleanText READ cleanText)
  Q_PROPERTY(QString specialValueText READ specialValueText WRITE setSpecialValueText)
  Q_PROPERTY(bool wrapping READ wrapping WRITE setWrapping)
  Q_PROPERTY(bool tracking READ tracking WRITE setTracking)
  Q_PROPERTY(ButtonSymbols buttonSymbols READ buttonSymbols WRITE setButtonSymbols)
  Q_PROPERTY(quint64 maxValue READ maxValue64 WRITE setMaxValue64)
  Q_PROPERTY(quint64 minValue READ minValue64 WRITE setMinValue64)
  Q_PROPERTY(quint64 lineStep READ lineStep64 WRITE setLineStep64)
  Q_PROPERTY(quint64 value READ value WRITE setValue)
  Q_PROPERTY(ControlStyles style READ controlStyle WRITE setControlStyle)
  Q_PROPERTY(SpinTextMode TextMode READ textMode WRITE setTextMode)

 public:
  enum SpinTextMode { SpinTextDefault = 0, SpinTextLocale = 1, SpinTextSize = 2 };
  enum ButtonSymbols { UpDownArrows = 0, PlusMinus = 1 };
  enum ControlStyles { Spin = 0, Slider = 1, Combi = 2 };
  Q_ENUM(SpinTextMode)
  Q_ENUM(ButtonSymbols)
  Q_ENUM(ControlStyles)

  explicit CSpinBox64(QWidget* parent = nullptr, const char* name = nullptr);
  ~CSpinBox64() override;

  QString text() const;
  virtual QString prefix() const { return m_prefix; }
  virtual QString suffix() const { return m_suffix; }
  virtual QString cleanText() const;
  QString specialValueText() const { return m_special; }
  virtual void setSpecialValueText(const QString& text);
  bool wrapping() const { return m_wrapping; }
  virtual void setWrapping(bool on);
  bool tracking() const;
  virtual void setTracking(bool on);
  ButtonSymbols buttonSymbols() const { return m_symbols; }
  virtual void setButtonSymbols(ButtonSymbols symbols);
  ControlStyles controlStyle() const { return m_style; }
  virtual void setControlStyle(ControlStyles style);
  SpinTextMode textMode() const { return m_mode; }
  void setTextMode(SpinTextMode mode);
  virtual void setValidator(const QValidator* validator);

  // Pending edits are read first.
  quint64 value();
  quint64 maxValue64() const { return static_cast<quint64>(maxValue()); }
  quint64 minValue64() const { return static_cast<quint64>(minValue()); }
  quint64 lineStep64() const { return static_cast<quint64>(lineStep()); }
  void setMaxValue64(quint64 v);
  void setMinValue64(quint64 v);
  void setLineStep64(quint64 v) { setSteps(static_cast<qint64>(v), pageStep()); }

  // The slider position (0-100) that shows the value.
  int SliderPosition() const;
  bool SliderVisible() const;
  QLineEdit* editor() const { return m_edit; }
  QToolButton* sliderButton() const { return m_button; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 public slots:
  virtual void setValue(quint64 value);
  virtual void setPrefix(const QString& text);
  virtual void setSuffix(const QString& text);
  virtual void stepUp();
  virtual void stepDown();
  void setEnabled(bool enabled);
  virtual void selectAll();
  virtual void ShowSlider(bool show);
  virtual void SliderValueChanged(int position);
  virtual void SliderBtnPressed();

 signals:
  void valueChanged(quint64 value);
  void valueChanged(const QString& valueText);

 protected slots:
  void textChanged();

 protected:
  virtual QString mapValueToText(quint64 v);
  virtual quint64 mapTextToValue(bool* ok);
  virtual void updateDisplay();
  virtual void interpretText();
  void valueChange() override;
  void rangeChange() override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class CSpinWidget64;
  friend class CNumberValidator64;
  QString CurrentValueText();
  void UpdateSizeSuffix();
  void Arrange();

  CSpinWidget64* m_spin = nullptr;
  bool m_selectionRequested = false;
  QToolButton* m_button = nullptr;
  bool m_armed = true;
  bool m_escape = false;
  QFrame* m_popup = nullptr;
  QSlider* m_slider = nullptr;
  ControlStyles m_style = Combi;
  QLineEdit* m_edit = nullptr;
  CInt64Validator* m_numberValidator = nullptr;
  CInt64Validator* m_textValidator = nullptr;
  const QValidator* m_validator = nullptr;
  QString m_prefix, m_suffix, m_special;
  bool m_wrapping = false;
  bool m_edited = false;
  ButtonSymbols m_symbols = UpDownArrows;
  SpinTextMode m_mode = SpinTextDefault;
  int m_wheelRemainder = 0;
};
