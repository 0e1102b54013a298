#pragma once
// The library's own tab bar: slanted tabs of two shapes on any side, its own
// tab list with the current tab stacked last, accelerators from "&" in the
// labels, scroll arrows when the tabs do not fit, an active-tab colour, a
// base line and a left margin, all drawn with fixed metrics.
#include <QColor>
#include <QIcon>
#include <QList>
#include <QPolygon>
#include <QTabBar>
#include <QWidget>
#include <memory>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QShortcut;
class QToolButton;
class CTabBarEx;

// The outline of one tab, built for a height and width and placed along
// the bar.
class HOLVANE_API CTabShape {
 public:
  CTabShape(int kind, int side) : m_kind(kind), m_side(side) {}
  int Kind() const { return m_kind; }
  int Side() const { return m_side; }
  void SetSide(int side) { m_side = side; }
  void SetSize(int height, int width);
  QRect Place(int x, const QRect& bar);
  void Translate(int dx, int dy);
  bool Contains(const QPoint& pt) const;
  void Draw(QPainter* p, const QColor& active, const QColor& background, const QColor& dark, bool selected) const;
  const QPolygon& Points() const { return m_points; }
  QRect LabelRect() const { return m_labelRect; }
  int GradientFlags() const { return m_gradientFlags; }

 private:
  int m_kind;
  int m_side;
  int m_height = 0, m_width = 0;
  QPolygon m_left, m_right, m_points, m_labelPoints;
  QRect m_labelRect;
  unsigned m_gradientFlags = 5;
};

class HOLVANE_API CTab {
 public:
  explicit CTab(const QString& label) : label(label) {}
  virtual ~CTab();
  void setIconSet(const QIcon& icon);
  QIcon* iconSet() const { return m_icon; }

  QString label;
  QRect r;
  bool enabled = true;
  int id = -1;
  CTabBarEx* tb = nullptr;
  std::unique_ptr<CTabShape> shape;

 private:
  QIcon* m_icon = nullptr;
};

class HOLVANE_API CTabBarEx : public QWidget {
  Q_OBJECT
  Q_PROPERTY(Shape shape READ shape WRITE setShape)
  Q_PROPERTY(Side side READ side WRITE setSide)
  Q_PROPERTY(int margin READ margin WRITE setMargin)
  Q_PROPERTY(int currentTab READ currentTab WRITE setCurrentTab)
  Q_PROPERTY(int count READ count)
  Q_PROPERTY(int keyboardFocusTab READ keyboardFocusTab)
  Q_PROPERTY(bool border READ border WRITE setBorder)

 public:
  // Any other shape number leaves the tabs undrawn.
  enum Shape : int { Coarse = 0, Fine = 1 };
  Q_ENUM(Shape)
  enum Side { Above = 0, Below = 1, OnRight = 2, OnLeft = 3 };
  Q_ENUM(Side)

  explicit CTabBarEx(QWidget* parent = nullptr, const char* name = nullptr);
  ~CTabBarEx() override;

  Shape shape() const { return m_shape; }
  virtual void setShape(Shape shape);
  Side side() const { return m_side; }
  virtual void setSide(Side side);
  int margin() const { return m_margin; }
  virtual void setMargin(int margin);
  bool border() const { return m_border; }
  virtual void setBorder(bool on);

  virtual int addTab(CTab* tab) { return insertTab(tab, -1); }
  virtual int insertTab(CTab* tab, int index);
  virtual void removeTab(CTab* tab);
  virtual void removeAllTabs();
  virtual void setTabEnabled(int id, bool enabled);
  virtual void layoutTabs();
  virtual CTab* selectTab(const QPoint& pt) const;

  int currentTab() const;
  int keyboardFocusTab() const { return hasFocus() ? m_focus : -1; }
  int count() const { return int(m_visual.size()); }
  CTab* tab(int id) const;
  CTab* tabAt(int index) const { return m_visual.value(index); }
  int indexOf(int id) const;
  bool Scrolls() const { return m_scrolls; }
  QToolButton* LeftButton() const { return m_leftB; }
  QToolButton* RightButton() const { return m_rightB; }
  QColor ActiveColor() const { return m_activeColor; }
  // The width of a label with its "&" marks as the bar measures it.
  int LabelWidth(const QString& label) const;
  void show();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 public slots:
  void setCurrentTab(int id);
  virtual void setCurrentTab(CTab* tab);
  virtual void SetActiveColor(const QColor& color) { m_activeColor = color; }

 signals:
  void selected(int id);
  void layoutChanged();

 protected:
  virtual void paint(QPainter* p, CTab* tab, bool selected) const;
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void scrollTabs();

 private:
  void UpdateArrowButtons();
  void MakeVisible(CTab* tab);
  void EnableButtons();
  void RepaintTab(CTab* tab);
  void ResetShapes();
  bool Vertical() const { return m_side == OnRight || m_side == OnLeft; }

  int m_nextId = 0;
  int m_focus = 0;
  Shape m_shape = Fine;
  Side m_side = Above;
  CTab* m_pressed = nullptr;
  QToolButton* m_rightB;
  QToolButton* m_leftB;
  int m_btnWidth = 16;
  int m_margin = 16;
  bool m_scrolls = false;
  bool m_border = true;
  QColor m_activeColor{200, 200, 200};
  QList<CTab*> m_stack;   // the current tab last
  QList<CTab*> m_visual;  // owns the tabs
  QList<QShortcut*> m_shortcuts;
};

// A plain tab bar known to forms by its own class name.
class HOLVANE_API CHTabBar : public QTabBar {
  Q_OBJECT
 public:
  explicit CHTabBar(QWidget* parent = nullptr, const char* name = nullptr);
};
