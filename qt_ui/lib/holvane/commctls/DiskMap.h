#pragma once
// The disk map: one row per hard disk, and inside it the disk's partitions,
// extended partitions with their logical partitions and free space as
// nested boxes whose widths follow their sizes; selection and keyboard
// navigation over the selectable boxes, tips, colour schemes from the
// settings, and moving and resizing partitions by dragging, reported in
// sectors (the map itself never changes an extent).
#include <QAbstractScrollArea>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QVariant>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QHBoxLayout;
class QPainter;
class QVBoxLayout;
class CUDRContainer;
class CUDRHDDItem;

// Three extents of an item, in sectors; a size with every bit set is unset.
struct _ItemConstraints {
  quint64 size = ~quint64{0};
  quint64 first = ~quint64{0};
  quint64 last = ~quint64{0};
  bool IsSet() const { return size != ~quint64{0}; }
};
static_assert(sizeof(_ItemConstraints) == 24);

enum ITEM_CONSTAINTS { eCurrentExtent = 0, eMinimumExtent = 1, eMaximumExtent = 2 };
enum SCALING_MODE { eScaleLinear = 0, eScaleLinearReadable = 1, eScaleLogarithmic = 2 };
enum CAPTION_FLAGS : unsigned { eShowPropButton = 0x1, eShowCheckIndicator = 0x4, eShowUsageBar = 0x8 };
enum UDR_ITEM_STATE : unsigned {
  eStateSelected = 0x01, eStateChecked = 0x02, eStateMarked = 0x04, eStateHot = 0x08,
  eStateFocused = 0x10, eStateMoving = 0x20, eStateShifting = 0x40, eStateResizing = 0x80
};
// Object types of the repository objects the items stand for.
inline constexpr int kUdrDisk = 0x1, kUdrPartition = 0x10, kUdrExtended = 0x20, kUdrFreeSpace = 0x100;

// The colours of one colour type, from "UDRSettings/UDRColor[@Type='%x']".
struct HOLVANE_API UDRColorScheme {
  QColor selectedBorder, border, backgroundStart, backgroundEnd, highlightStart, highlightEnd, disabledStart,
      disabledEnd, freeSpace, freeSpaceBorder, text;
  bool adjustTextColor = true;
  bool adjustFreeSpaceColor = true;
  int freeSpaceLumFactor = 105;
  int freeSpaceBorderLumFactor = 135;
};
HOLVANE_API UDRColorScheme BuiltInColorScheme();
HOLVANE_API bool LoadColorScheme(UDRColorScheme& scheme, int type);
HOLVANE_API UDRColorScheme GetColorScheme(int type);
// Forgets the schemes read so far (settings replaced under a running map).
HOLVANE_API void ResetColorSchemeCache();

// Where a moved item would go.
struct HOLVANE_API DROP_SITE {
  QPoint point;
  QPointer<class CUDRItem> parent;
  QPointer<CUDRItem> after;
  QPointer<CUDRItem> before;
  // 0 none, 1 target area, 2 insertion gap, 3 the running resize.
  int kind = 0;
  QRect rect;
};

class HOLVANE_API CUDRItem : public QObject {
  Q_OBJECT
  friend class CUDRContainer;
  friend class CUDRMarkUpItem;

 public:
  ~CUDRItem() override;

  QVariant GetItemID() const { return m_id; }
  void SetItemID(const QVariant& id) { m_id = id; }
  _ItemConstraints GetItemConstraint(ITEM_CONSTAINTS which) const;
  void SetItemConstraint(ITEM_CONSTAINTS which, const _ItemConstraints& c);
  void SetItemStates(unsigned s);
  void SetItemPossibleStates(unsigned s);
  unsigned GetPossibleStates() const { return m_possible; }
  unsigned GetEffectiveStates() const { return m_states & m_possible; }
  unsigned GetStates() const { return m_states; }
  bool AddStates(unsigned s);
  void RemoveStates(unsigned s) { m_states &= ~s; }
  // Makes the item current and selected in its view.
  bool SetSelected(bool select);

  CUDRHDDItem* GetHDDItem();
  bool GetIsLogical() const;
  CUDRItem* GetPrevSibling() const;
  CUDRItem* GetNextSibling() const;
  CUDRItem* GetParentItem() const;
  CUDRContainer* GetContainer();
  const QList<CUDRItem*>& Children() const { return m_children; }
  bool RepaintItem(bool recalc);

  QString GetCaption() const { return m_caption; }
  void SetCaption(const QString& caption) { m_caption = caption; }
  unsigned GetCaptionFlags() const { return m_captionFlags; }
  void SetCaptionFlags(unsigned f);
  void ClearCaptionFlags(unsigned f);
  QColor GetItemColor() const { return m_itemColor; }
  void SetItemColor(const QColor& color, int tag = -1);
  QSize GetMinSize() const { return m_minSize; }
  void SetMinSize(int w, int h) { m_minSize = QSize(w, h); }
  QRect GetRect() const { return m_rect; }
  void SetRect(const QRect& r) { m_rect = r; }
  int GetObjectType() const { return m_objectType; }
  void SetObjectType(int type) { m_objectType = type; }
  int GetColorType() const { return m_colorType; }
  void SetColorType(int type);
  int GetBorder() const { return m_border; }
  void SetLinkedIds(const QList<QVariant>& ids) { m_linked = ids; }
  bool IsLinkedTo(const CUDRItem* other) const;
  QRect GetPropButtonRect() const { return m_propButtonRect; }
  QRect GetMoveRect() const { return m_moveRect; }
  QColor GradientStart() const { return m_gradientStart; }
  QColor GradientEnd() const { return m_gradientEnd; }
  QColor MiddleColor() const { return m_middle; }
  QColor TextColor() const { return m_textColor; }
  double LogScaleSum() const { return m_logScaleSum; }

  int GetScalingMode();
  int ScaleToPixels(int width, quint64 size);
  QRect ComputeGeometry(int width, int height);
  QPixmap CreateDragImage();
  QPalette GetColorGroup(int which);
  QFont GetItemFont() const;

  // Drags.
  bool IsNeighbour(const CUDRItem* other) const;
  bool HasFreeSpaceNeighbour() const;
  QRect GetExtentRectWithFreeSpace();
  _ItemConstraints GetMoveRange() const;
  QRect GetMinResizeRect(int mode);
  QRect GetMaxResizeRect(int mode);

  virtual void DeleteAllChildren();
  virtual bool GetTipInfo(int part, QRect* rect, QString* text);
  virtual QRect GetWindowRect();
  virtual QString GetInfoString();
  virtual void DrawItem(QPainter* p);
  virtual bool InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item);
  virtual int GetDefaultCursor();
  virtual QSize GetButtonPanelSize();
  virtual int GetItemPartID() const { return -1; }
  virtual void ReadItemColors();
  virtual bool CanBeHot(const QPoint&) { return true; }

 public slots:
  void OnItemDestroyed(QObject* object);

 protected:
  CUDRItem(QObject* parent, const char* name);
  virtual void SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* children, int width) = 0;
  virtual void CalculateClientArea() = 0;
  virtual void DrawItemElements(QPainter* p);
  virtual void DrawItemState(QPainter* p);
  virtual void DrawItemBackground(QPainter* p);
  virtual void DrawButtonPanel(QPainter*) {}
  void UpdateColors();
  void UpdateMiddleColor();
  void UpdateTextColor();
  UDRColorScheme Scheme() const { return GetColorScheme(m_colorType); }
  QHBoxLayout* BuildLayout(int width);
  void ApplyGeometry();
  void SortChildren();
  static int BoldLineHeight();
  static int LineHeight();

  _ItemConstraints m_constraints[3];
  QList<CUDRItem*> m_children;
  QString m_caption;
  QHBoxLayout* m_layout = nullptr;
  int m_border = 6;
  unsigned m_states = 0;
  unsigned m_possible = 0x19;
  unsigned m_captionFlags = 0x19;
  QSize m_minSize{0, 0};
  QSize m_buttonPanelSize{-1, -1};
  double m_logScaleSum = 0;
  QColor m_itemColor;
  QColor m_gradientStart, m_gradientEnd, m_middle, m_textColor;
  int m_colorTag = -1;
  QVariant m_id;
  QRect m_rect{0, 0, -1, -1};
  QRect m_propButtonRect;
  QRect m_windowRect;
  QPointer<CUDRContainer> m_container;
  bool m_containerLooked = false;
  QList<QVariant> m_linked;
  int m_colorType = -1;
  int m_objectType = 0;
  QRect m_moveRect;
  bool m_drawSelfOnly = false;
};

class HOLVANE_API CUDRPartItem : public CUDRItem {
  Q_OBJECT
 public:
  CUDRPartItem(QObject* parent, const char* name = nullptr);
  void SetFileSystemName(const QString& name) { m_fileSystem = name; }
  QString FileSystemName() const { return m_fileSystem; }
  void SetTotalSectors(quint64 n) { m_total = n; }
  quint64 TotalSectors() const { return m_total; }
  // 64-bit: free space past 2 TiB of 512-byte sectors is kept whole.
  void SetFreeSectors(quint64 n);
  quint64 FreeSectors() const { return m_free; }
  void SetSectorSize(int n);
  int SectorSize() const { return m_sectorSize; }
  QString GetSizeText() const;
  virtual quint64 GetTotalSize();
  virtual quint64 GetFreeSize();
  virtual void CalculateHandleAreas();
  QRect CaptionRect() const { return m_captionRect; }
  QRect SizeTextRect() const { return m_sizeRect; }
  QRect UsageBarRect() const { return m_usageRect; }
  QRect ColorBoxRect() const { return m_colorBoxRect; }
  QRect LeftHandleRect() const { return m_leftHandle; }
  QRect RightHandleRect() const { return m_rightHandle; }

  bool GetTipInfo(int part, QRect* rect, QString* text) override;
  QString GetInfoString() override;
  bool InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) override;
  int GetItemPartID() const override { return 3; }

 protected:
  void SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* children, int width) override;
  void CalculateClientArea() override;
  void DrawItemElements(QPainter* p) override;
  void DrawItemBackground(QPainter* p) override;

  QString m_fileSystem;
  quint64 m_free = 0;
  int m_sectorSize = 512;
  quint64 m_total = 0;
  int m_colorBoxWidth = 16;
  QRect m_captionRect, m_sizeRect, m_usageRect, m_colorBoxRect, m_leftHandle, m_rightHandle;
};

class HOLVANE_API CUDRExtPartItem : public CUDRPartItem {
  Q_OBJECT
 public:
  CUDRExtPartItem(QObject* parent, const char* name = nullptr);
  quint64 GetTotalSize() override;
  quint64 GetFreeSize() override;
  int GetItemPartID() const override { return 2; }

 protected:
  void SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* children, int width) override;
  void CalculateClientArea() override;
  void DrawItemElements(QPainter* p) override;
  void DrawItemBackground(QPainter* p) override;

 private:
  quint64 SumOfChildren(quint64 (CUDRPartItem::*size)());
};

class HOLVANE_API CUDRHDDItem : public CUDRItem {
  Q_OBJECT
 public:
  CUDRHDDItem(QObject* parent, const char* name = nullptr);
  int CaptionMode() const { return m_captionMode; }
  void SetCaptionMode(int mode) { m_captionMode = mode; }
  QRect GetCaptionRect(bool adjust);
  QRect GetWindowRect() override { return m_windowRect; }
  void SetWindowRect(const QRect& r) { m_windowRect = r; }
  QString GetInfoString() override;
  bool GetTipInfo(int part, QRect* rect, QString* text) override;
  bool InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) override;
  bool CanBeHot(const QPoint& point) override;
  int GetItemPartID() const override { return 1; }

 protected:
  void SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* children, int width) override;
  void CalculateClientArea() override;
  void DrawItemElements(QPainter* p) override;

  int m_captionMode = 1;
  QRect m_captionRect{0, 0, -1, -1};
  int m_captionLines = 6;
};

// A placeholder where a new partition would be created.
class HOLVANE_API CUDRMarkUpItem : public CUDRItem {
  Q_OBJECT
 public:
  CUDRMarkUpItem(QObject* parent, const char* name, QObject* after);
  ~CUDRMarkUpItem() override;
  // The sibling before the placeholder, or its parent when it stands first.
  QVariant GetParentOrBeforeSiblingID() const;
  bool GetTipInfo(int part, QRect* rect, QString* text) override;
  QString GetInfoString() override;
  bool InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) override;
  int GetDefaultCursor() override { return 9; }
  int GetItemPartID() const override { return 4; }

 protected:
  void SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* children, int width) override;
  void CalculateClientArea() override {}
  void DrawItemElements(QPainter* p) override;
  void DrawItemBackground(QPainter* p) override;
};

class HOLVANE_API CUDRContainer : public QAbstractScrollArea {
  Q_OBJECT
  Q_PROPERTY(int Lines READ Lines WRITE SetLines)
  Q_PROPERTY(bool ShowMinLines READ ShowMinLines WRITE SetShowMinLines)
  Q_PROPERTY(bool PropagateSelection READ PropagateSelection WRITE SetPropagateSelection)
  Q_PROPERTY(uint ItemCaptionFlags READ ItemCaptionFlags WRITE SetItemCaptionFlags)
  friend class CUDRItem;

 public:
  explicit CUDRContainer(QWidget* parent = nullptr, const char* name = nullptr);
  ~CUDRContainer() override;

  int Lines() const { return m_lines; }
  void SetLines(int lines);
  bool ShowMinLines() const { return m_showMinLines; }
  void SetShowMinLines(bool on) { m_showMinLines = on; }
  bool PropagateSelection() const { return m_propagate; }
  void SetPropagateSelection(bool on) { m_propagate = on; }
  uint ItemCaptionFlags() const { return m_itemCaptionFlags; }
  void SetItemCaptionFlags(uint flags) { m_itemCaptionFlags = flags; }
  int ScalingMode() const { return m_scaling; }
  int RowHeight() const { return m_rowHeight; }
  int Margin() const { return m_margin; }
  QSize ContentsSize() const { return m_contents; }
  QPoint ContentsOffset() const;
  const QList<CUDRItem*>& Items() const { return m_items; }
  const QList<CUDRItem*>& FocusList() const { return m_focusList; }
  CUDRItem* CurrentItem() const { return m_current; }
  CUDRItem* HotItem() const { return m_hot; }
  int DragMode() const { return m_dragMode; }
  const DROP_SITE& CurrentDropSite() const { return m_drag.site; }

  CUDRItem* GetItemByID(const QVariant& id) const;
  bool SelectItem(CUDRItem* item, bool select, unsigned flags);
  void EnableUpdates(bool enable);
  void RepaintUDR(bool recalc);
  void RecalcLayout();
  void DeleteAllItems();
  void TrySetFocus();
  static bool FindNewInserionPos(bool towardStart, CUDRItem*& parent, CUDRItem*& after);

  bool HitTest(const QPoint& contentsPoint, int* cursor, int* part, CUDRItem** item);
  bool SetCurrentItem(CUDRItem* item, unsigned flags);
  CUDRItem* FindSelectableItem(CUDRItem* item) const;
  void RebuildFocusList();
  void SyncLinkedSelection(CUDRItem* item, bool select);
  bool EnsureItemVisible(CUDRItem* item);
  void RepaintItem(CUDRItem* item, bool recalc);
  quint64 SizeFromWidth(CUDRItem* item, int width, int referenceWidth) const;
  // The whole contents drawn as the viewport shows them.
  QImage RenderContents();

  QSize sizeHint() const override;

 public slots:
  void SetScalingMode(int mode);
  void OnItemDestroyed(QObject* object);
  void OnObjectStateChanged(const QVariant&, quint32) {}
  void OnObjectChanged(const QVariant&, quint32) {}

 signals:
  void Clicked(CUDRItem* item, const QPoint& point);
  void DoubleClicked(CUDRItem* item, const QPoint& point);
  void RightButtonClicked(CUDRItem* item, const QPoint& point);
  void InvokeContextMenu(CUDRItem* item, const QPoint& globalPoint);
  void ValidateDropSite(DROP_SITE* site);
  void ItemDropped(CUDRItem* item, DROP_SITE* site);
  void ItemMoved(CUDRItem* item, quint64 first);
  void ItemResized(CUDRItem* item, quint64 first, quint64 size);
  void RequestProperties(CUDRItem* item);
  void ReadObjectContent(CUDRItem* item);
  void ItemStateChanged(CUDRItem* item);
  void SelectionChanged(CUDRItem* item);
  void ReturnPressed(CUDRItem* item);
  void SpacePressed(CUDRItem* item);

 protected:
  bool event(QEvent* e) override;
  bool viewportEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void changeEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct DragState {
    QPointer<CUDRItem> item;
    QPointer<CUDRItem> disk;
    QRect limitRect{0, 0, -1, -1};
    QPixmap image;
    QRect imageRect{0, 0, -1, -1};
    QPoint pressOffset;
    DROP_SITE site;
    QRect minRect{0, 0, -1, -1};
  };
  bool Dragging() const { return m_drag.item && m_drag.disk; }
  void ResetDrag();
  void PaintContents(QPainter& p, const QRect& area);
  void UpdateScrollBars();
  void BeginMove(CUDRItem* item, const QPoint& point);
  void UpdateMove(const QPoint& point, CUDRItem* hitItem);
  void MoveImage(const QPoint& point);
  void FinishMove();
  void BeginResize(CUDRItem* item);
  void UpdateResize(const QPoint& point);
  void RefreshResizeImage();
  void FinishResize();
  void ComputeInsertionGap(const QPoint& point, CUDRItem* pointed, CUDRItem*& container, CUDRItem*& after,
                           CUDRItem*& before, QRect& rect);
  void DrawDragFeedback(QPainter& p);
  void StepFocus(int delta);
  void SetCursorShape(int shape);

  int m_margin = 6;
  CUDRItem* m_hover = nullptr;
  CUDRItem* m_current = nullptr;
  CUDRItem* m_hot = nullptr;
  QList<CUDRItem*> m_items;
  QList<CUDRItem*> m_focusList;
  bool m_updates = true;
  bool m_focusGuard = false;
  int m_lines = -1;
  int m_rowHeight = -1;
  bool m_showMinLines = false;
  bool m_propagate = true;
  int m_dragMode = 0;
  int m_scaling = eScaleLinear;
  DragState m_drag;
  uint m_itemCaptionFlags = 1;
  QSize m_contents{0, 0};
};
