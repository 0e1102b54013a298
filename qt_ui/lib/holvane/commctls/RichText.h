#pragma once
// The rich-text item tree (texts with pictures, links, separators,
// expandable areas, tables) and the scrolling list that lays its roots out
// one below the other, paints them double-buffered and delivers clicks.
// Each layout pass builds a throw-away tree of Qt layouts, lets Qt place the
// items, copies the places back and deletes the layouts again.
#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QKeyEvent>
#include <QLayoutItem>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRect>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QLayout;
class QPainter;
class CRichTextList;

// What the list does after a click: nothing, repaint the root, lay out again.
enum RTI_CLICK_RESULT { kRtiNothing = 0, kRtiRepaintRoot = 1, kRtiRelayout = 2 };

class HOLVANE_API CRTIItemBase : public QObject {
  Q_OBJECT
 public:
  CRTIItemBase(QObject* parent, const char* name);

  virtual Qt::Orientations expanding() const { return Qt::Horizontal | Qt::Vertical; }
  virtual bool hasHeightForWidth() const { return false; }
  virtual int heightForWidth(int) const { return 0; }
  virtual QSize minimumSize() const { return {0, 0}; }
  virtual QSize maximumSize() const { return {0, 0}; }
  virtual QLayoutItem* Layout(int width, QLayout* parentLayout);
  virtual QLayoutItem* GetLayout() = 0;
  virtual void SetupLayout(QLayoutItem* layout) = 0;
  virtual void FinishLayout(QLayoutItem*) {}
  virtual void AddChildToLayout(QLayoutItem* layout, CRTIItemBase* child, QLayoutItem* childItem) = 0;
  virtual void SetGeometry(const QRect&) {}
  virtual QList<CRTIItemBase*> GetChildren() const;
  virtual void SetHighlighted(bool on) { m_highlighted = on; }
  virtual QFont GetFont() const { return m_font; }
  virtual void Paint(QPainter* p);
  virtual bool HitTest(const QPoint& pt, int* code, int* cursor, CRTIItemBase** item);
  virtual int OnMouseRelease(int) { return kRtiNothing; }
  virtual int OnMousePress() { return kRtiNothing; }
  virtual int OnMouseUp() { return kRtiNothing; }
  virtual void DeleteChildren();

  QRect GetRect() const { return m_rect; }
  bool IsVisible() const { return m_visible; }
  bool IsHighlighted() const { return m_highlighted; }
  int AvailWidth() const { return m_availWidth; }
  int Margin() const { return m_margin; }
  int Spacing() const { return m_spacing; }
  QWidget* Owner() const { return m_owner; }
  // The item's rectangle in the list's contents; null outside a root.
  QRect ItemRectInList() const;
  QPalette ColorGroup() const;
  // Copies the places of the finished pass into the subtree.
  void ApplyGeometry();
  QLayoutItem* CurrentLayoutItem() const { return m_layoutItem; }
  // Forgets the layout items of the subtree, whose layouts are gone.
  void DropLayout();

 public slots:
  void SetMargin(int nMargin) { m_margin = nMargin; }
  void SetSpacing(int nSpacing) { m_spacing = nSpacing; }
  virtual void SetFont(const QFont& font) { m_font = font; }
  void SetVisible(bool fVisible) { m_visible = fVisible; }

 signals:
  void RootLayoutDeleted();

 private slots:
  void OnRootLayoutDeleted() { m_layoutItem = nullptr; }

 protected:
  // The adapter of an item that lays out no children.
  QLayoutItem* LeafLayout();
  QRect m_rect{0, 0, -1, -1};
  QLayoutItem* m_layoutItem = nullptr;
  QPointer<QWidget> m_owner;
  int m_availWidth = 0;
  int m_margin = 6;
  int m_spacing = 3;
  QFont m_font;
  bool m_visible = true;
  bool m_highlighted = false;
};

// The leaf adapter between an item and the layout engine.
class HOLVANE_API CRTILayoutItem : public QLayoutItem {
 public:
  explicit CRTILayoutItem(CRTIItemBase* item) : m_item(item) {}
  QSize sizeHint() const override;
  QSize minimumSize() const override { return m_item->minimumSize(); }
  QSize maximumSize() const override { return m_item->maximumSize(); }
  Qt::Orientations expandingDirections() const override { return m_item->expanding(); }
  bool hasHeightForWidth() const override { return m_item->hasHeightForWidth(); }
  int heightForWidth(int w) const override { return m_item->heightForWidth(w); }
  void setGeometry(const QRect& r) override;
  QRect geometry() const override { return m_geometry; }
  bool isEmpty() const override { return false; }

 private:
  CRTIItemBase* m_item;
  QRect m_geometry;
};

// An item that lays out no children of its own.
class HOLVANE_API CRTILeafItem : public CRTIItemBase {
  Q_OBJECT
 public:
  using CRTIItemBase::CRTIItemBase;
  QLayoutItem* GetLayout() override { return LeafLayout(); }
  void SetupLayout(QLayoutItem*) override {}
  void AddChildToLayout(QLayoutItem*, CRTIItemBase*, QLayoutItem*) override {}
};

class HOLVANE_API CRTIRoot : public CRTIItemBase {
  Q_OBJECT
 public:
  CRTIRoot(CRichTextList* list, const char* name, CRTIItemBase* after);
  QLayoutItem* GetLayout() override;
  void SetupLayout(QLayoutItem* layout) override;
  void AddChildToLayout(QLayoutItem* layout, CRTIItemBase* child, QLayoutItem* childItem) override;
  QRect CalcLayout(int width, bool force);
  void SetPosition(const QRect& r) { m_position = r; }
  QRect GetPosition() const { return m_position; }

 private:
  QRect m_position;
};

class HOLVANE_API CRTIText : public CRTILeafItem {
  Q_OBJECT
 public:
  CRTIText(QObject* parent, const char* name, const QString& text, const QPixmap& pixmap, int flags);

  Qt::Orientations expanding() const override;
  bool hasHeightForWidth() const override { return IsRich(); }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override;
  void SetupLayout(QLayoutItem* layout) override;
  void SetGeometry(const QRect& r) override;
  void Paint(QPainter* p) override;

  virtual QColor GetTextColor() const;
  virtual QString GetText() const { return m_text; }
  bool IsRich() const;
  int Indent() const;
  int Flags() const { return m_flags; }
  QRect TextRect() const { return m_textRect; }
  QPixmap GetPixmap() const { return m_pixmap; }

 public slots:
  void SetLeftOffset(int nOffset) { m_leftOffset = nOffset; }
  void SetFont(const QFont& font) override;
  virtual void SetTextColor(const QColor& cl) { m_textColor = cl; }
  void SetLimitMaxWidth(bool fLimit) { m_limitMaxWidth = fLimit; }
  virtual void SetText(const QString& strText);
  void SetPixmap(const QPixmap& objPx);
  void SetWrapText(bool wrap);
  void SetUseMaxPossibleWidth(bool use) { m_useMaxPossibleWidth = use; }

 protected:
  void Measure();
  void PaintText(QPainter* p, const QColor& color);
  int TextUsedWidth() const;

  QString m_text;
  QPixmap m_pixmap;
  int m_flags;
  int m_leftOffset = 0;
  QRect m_textRect;
  QSize m_minTextSize{-1, -1}, m_maxTextSize{-1, -1};
  QColor m_textColor;
  bool m_limitMaxWidth = false, m_wrapText = false, m_useMaxPossibleWidth = false;
  mutable int m_hfwWidth = -1, m_hfwHeight = -1;
};

class HOLVANE_API CRTIHyperLink : public CRTIText {
  Q_OBJECT
 public:
  CRTIHyperLink(QObject* parent, const char* name, const QString& text, const QString& href, const QPixmap& pixmap,
                int flags);
  QColor GetTextColor() const override;
  void Paint(QPainter* p) override;
  bool HitTest(const QPoint& pt, int* code, int* cursor, CRTIItemBase** item) override;
  int OnMousePress() override;
  QString HRef() const { return m_href; }

 signals:
  void OnLinkClicked(const QString& strHRef);

 private slots:
  void SetTextColor(const QColor&) override { m_textColor = QColor(); }

 private:
  QString m_href;
};

class HOLVANE_API CRTISeparator : public CRTILeafItem {
  Q_OBJECT
 public:
  enum SEPARATOR_TYPE { SEPARATOR_EMPTY = 0, SEPARATOR_SHADE_LINE = 1, SEPARATOR_GRADIENT = 2 };
  Q_ENUM(SEPARATOR_TYPE)
  CRTISeparator(QObject* parent, const char* name, int type, int height);
  QSize minimumSize() const override { return {0, m_height}; }
  QSize maximumSize() const override { return {m_availWidth, m_height}; }
  void Paint(QPainter* p) override;
  int Height() const { return m_height; }

 public slots:
  void SetStartColor(const QColor& cl) { m_start = cl; }
  void SetEndColor(const QColor& cl) { m_end = cl; }
  void SetSeparatorType(SEPARATOR_TYPE type) { m_type = type; }
  void SetHeight(int nHeight) { m_height = nHeight ? nHeight : 2; }

 private:
  int m_height;
  int m_type;
  QColor m_start, m_end;
};

class HOLVANE_API CRTIExpandAreaTitle : public CRTIItemBase {
  Q_OBJECT
 public:
  using CRTIItemBase::CRTIItemBase;
  QLayoutItem* GetLayout() override;
  void SetupLayout(QLayoutItem* layout) override;
  void AddChildToLayout(QLayoutItem* layout, CRTIItemBase* child, QLayoutItem* childItem) override;
};

class HOLVANE_API CRTIExpandArea : public CRTIItemBase {
  Q_OBJECT
 public:
  enum EXPAND_SIGN_STYLE { EXPAND_SIGN_NONE = 0, EXPAND_SIGN_LISTVIEW = 1, EXPAND_SIGN_CHEVRON = 2 };
  Q_ENUM(EXPAND_SIGN_STYLE)
  CRTIExpandArea(QObject* parent, const char* name, const QString& title, const QPixmap& icon, bool withSeparator);

  QLayoutItem* GetLayout() override;
  void SetupLayout(QLayoutItem* layout) override;
  void AddChildToLayout(QLayoutItem* layout, CRTIItemBase* child, QLayoutItem* childItem) override;
  void SetGeometry(const QRect& r) override;
  QList<CRTIItemBase*> GetChildren() const override;
  void Paint(QPainter* p) override;
  bool HitTest(const QPoint& pt, int* code, int* cursor, CRTIItemBase** item) override;
  int OnMousePress() override;

  bool IsExpanded() const { return m_expanded; }
  QRect TitleRect() const { return m_titleRect; }
  CRTIExpandAreaTitle* TitleContainer() const { return m_title; }
  // The list-view sign picture of a state, made once and cached.
  static QPixmap SignPixmap(bool expanded, int size, const QColor& background);

 public slots:
  void SetTitleFont(const QFont& font);
  void SetDrawBorder(bool fDraw) { m_drawBorder = fDraw; }
  void SetFillTitle(bool fFill) { m_fillTitle = fFill; }
  void SetTitleString(const QString& strText);
  void SetExpandSignStyle(EXPAND_SIGN_STYLE style);
  void Expand() { SetExpanded(true); }
  void Collapse() { SetExpanded(false); }
  void SetExpanded(bool fExpanded);
  void SetStartColor(const QColor& c) { m_start = c; }
  void SetEndColor(const QColor& c) { m_end = c; }
  void SetUseGradientBkgnd(bool on) { m_useGradient = on; }
  void SetAllowExpanding(bool on) { m_allowExpanding = on; }

 signals:
  void StateChanged(bool fExpanded);

 private:
  void RenewSign();
  CRTIText* FindText(const char* name) const;
  CRTIExpandAreaTitle* m_title;
  QRect m_titleRect;
  bool m_expanded = true, m_drawBorder = true, m_fillTitle = true, m_useGradient = false, m_allowExpanding = true;
  EXPAND_SIGN_STYLE m_signStyle = EXPAND_SIGN_CHEVRON;
  QColor m_start, m_end;
  int m_gradientFlags = 10;
};

class HOLVANE_API CRTITable : public CRTIItemBase {
  Q_OBJECT
 public:
  CRTITable(QObject* parent, const char* name, unsigned rows, unsigned columns);
  void SetCellItem(CRTIItemBase* item, int row, int column, int rowSpan = 0, int columnSpan = 0);
  QLayoutItem* GetLayout() override;
  void SetupLayout(QLayoutItem* layout) override;
  void FinishLayout(QLayoutItem* layout) override;
  void AddChildToLayout(QLayoutItem* layout, CRTIItemBase* child, QLayoutItem* childItem) override;
  unsigned Rows() const { return m_rows; }
  unsigned Columns() const { return m_columns; }
  // The grid columns the item covers in the current pass, first and last.
  bool GridColumns(CRTIItemBase* item, int* first, int* last) const;

 private:
  struct Cell {
    int row, column, rowSpan, columnSpan;
  };
  unsigned m_rows, m_columns;
  QMap<CRTIItemBase*, Cell> m_cells;
  bool m_stretchLastColumn = true, m_gapColumns = true;
};

// Items the rich-text pages may name; the library's own pages make none.
// Each is a leaf that keeps its state and reports changes.
class HOLVANE_API CRTIProgressBar : public CRTILeafItem {
  Q_OBJECT
 public:
  using CRTILeafItem::CRTILeafItem;
  int Progress() const { return m_progress; }
 public slots:
  void SetProgress(int nProgress) { m_progress = qBound(0, nProgress, 100); }

 private:
  int m_progress = 0;
};

class HOLVANE_API CRTICheckBox : public CRTILeafItem {
  Q_OBJECT
 public:
  using CRTILeafItem::CRTILeafItem;
  bool IsChecked() const { return m_checked; }
 public slots:
  void SetChecked(bool check);
 signals:
  void toggled(bool on);

 private:
  bool m_checked = false;
};

class HOLVANE_API CRTIPushButton : public CRTILeafItem {
  Q_OBJECT
 public:
  using CRTILeafItem::CRTILeafItem;
  QString Text() const { return m_text; }
 public slots:
  void DoClick() { emit clicked(); }
  void SetText(const QString& text) { m_text = text; }
 signals:
  void clicked();

 private:
  QString m_text;
};

class HOLVANE_API CRichTextList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit CRichTextList(QWidget* parent = nullptr, const char* name = nullptr);
  ~CRichTextList() override;

  void InsertItem(CRTIRoot* root, CRTIItemBase* after);
  virtual void Clear();
  virtual void RecalcLayout(bool force);
  void RepaintAll(bool erase, bool relayout);
  void SetAutoLayout(bool on);
  void RepaintItem(CRTIItemBase* item);
  void SetHoverItem(CRTIItemBase* item);
  CRTIRoot* ItemAt(const QPoint& contentsPoint) const;

  const QList<CRTIRoot*>& Roots() const { return m_items; }
  QSize ContentsSize() const { return {m_contentsWidth, m_contentsHeight}; }
  CRTIItemBase* HoverItem() const { return m_hover; }
  bool LayoutDirty() const { return m_layoutDirty; }
  // Paints what the viewport shows into an image, as a paint event would.
  QImage Render();

 signals:
  void OnLinkClicked(const QString& strHRef);

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override { event->ignore(); }
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void OnItemDestroyed(QObject* object);

 private:
  void PaintInto(QPainter& p);
  CRTIItemBase* Hit(const QPoint& viewportPoint, CRTIRoot** root, int* code, int* cursor);
  void Obey(int result, CRTIRoot* root);
  QPoint ContentsOffset() const;

  QList<CRTIRoot*> m_items;
  bool m_layoutDirty = true;
  int m_contentsWidth = 0, m_contentsHeight = 0;
  bool m_autoLayout = true;
  // Guarded: an item deleted under the mouse must not be used again.
  QPointer<CRTIItemBase> m_hover;
  int m_lastWidth = -1;
};
