#pragma once
// The list of tristate check items that shows repository objects: checking
// an item checks or clears its subtree, and a parent shows whether all, none
// or some of its children are checked. It doubles as a two-column log list
// and can paint a vertical gradient behind its items.
#include <QMap>
#include <QPixmap>
#include <QPointer>
#include <QTreeWidget>
#include <QVariant>
#include <QVector>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CCheckListItem;
class CMVCRepositoryBase;

class HOLVANE_API CCheckListControl : public QTreeWidget {
  Q_OBJECT
  Q_PROPERTY(int ColMargin READ GetColMargin WRITE SetColMargin)
  Q_PROPERTY(bool DrawLines READ GetDrawLines WRITE SetDrawLines)
  Q_PROPERTY(bool LogMode READ GetLogMode WRITE SetLogMode)
  Q_PROPERTY(bool EnableToggleOnDblClick READ GetEnableToggleOnDblClick WRITE SetEnableToggleOnDblClick)
  Q_PROPERTY(DRAW_MODE DrawBkMode READ GetDrawBkMode WRITE SetDrawBkMode)
  Q_PROPERTY(bool AutoChangeParentState READ GetAutoChangeParentState WRITE SetAutoChangeParentState)

 public:
  enum DRAW_MODE { eDrawBkModeGradient = 0, eDrawBkModeDefault = 1 };
  Q_ENUM(DRAW_MODE)
  static constexpr unsigned kNoProperty = 0xFFFFFFFFu;

  explicit CCheckListControl(QWidget* parent = nullptr, const char* name = nullptr);
  ~CCheckListControl() override;

  void AddColumn(unsigned propId, const QString& caption, int alignment);
  // Items read their texts, icon and children flag from the repository while
  // bound; the repository's change reports go to OnObjectChanged.
  void BindToController(QObject* controller, CMVCRepositoryBase* repository);
  void DeleteAllItems();
  virtual void SetDrawBkMode(DRAW_MODE mode);

  // The item that shows the object, or null.
  CCheckListItem* FindItem(const QVariant& id) const { return m_objects.value(id.toString()); }
  bool IsBound() const { return m_bound; }
  const QVector<unsigned>& ColumnProperties() const { return m_columnProperties; }
  const QPixmap& BackgroundPixmap() const { return m_background; }

  int GetColMargin() const { return m_colMargin; }
  void SetColMargin(int margin);
  bool GetDrawLines() const { return m_drawLines; }
  void SetDrawLines(bool draw);
  bool GetLogMode() const { return m_logMode; }
  void SetLogMode(bool on);
  bool GetEnableToggleOnDblClick() const { return m_toggleOnDblClick; }
  void SetEnableToggleOnDblClick(bool on) { m_toggleOnDblClick = on; }
  DRAW_MODE GetDrawBkMode() const { return m_drawBkMode; }
  bool GetAutoChangeParentState() const { return m_autoParentState; }
  void SetAutoChangeParentState(bool on) { m_autoParentState = on; }

  QSize sizeHint() const override { return {0, 50}; }
  QSize minimumSizeHint() const override { return {0, 0}; }

 signals:
  void ItemStateChanged(QTreeWidgetItem* item);
  void ReadObjectContent(CCheckListItem* item);
  void doubleClicked(QTreeWidgetItem* item, const QPoint& globalPos, int column);

 public slots:
  void OnObjectStateChanged(const QVariant&, quint32) {}
  void OnObjectChanged(const QVariant& id, quint32 flags);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  friend class CCheckListItem;
  void ApplyBackground();

  QMap<QString, CCheckListItem*> m_objects;
  QVector<unsigned> m_columnProperties;
  CMVCRepositoryBase* m_repository = nullptr;
  bool m_toggling = false;
  bool m_bound = false;
  bool m_logMode = false;
  bool m_drawLines = true;
  bool m_toggleOnDblClick = true;
  bool m_autoParentState = true;
  int m_colMargin = 3;
  DRAW_MODE m_drawBkMode = eDrawBkModeDefault;
  QPixmap m_background;
};

class HOLVANE_API CCheckListItem : public QTreeWidgetItem {
 public:
  // Check states, as Qt numbers them.
  enum State { Off = Qt::Unchecked, NoChange = Qt::PartiallyChecked, On = Qt::Checked };
  static constexpr int kType = 0x10001;

  CCheckListItem(QTreeWidget* parent, const QVariant& id, QTreeWidgetItem* after = nullptr);
  CCheckListItem(QTreeWidgetItem* parent, const QVariant& id, QTreeWidgetItem* after = nullptr);
  ~CCheckListItem() override;

  // The item itself when it is a check-list item (types 0x10000-0x1FFFF), else null.
  static CCheckListItem* GetItem(QTreeWidgetItem* item);
  QVariant GetItemData() const { return m_id; }

  State state() const { return static_cast<State>(checkState(0)); }
  bool isOn() const { return state() == On; }
  // Programmatic changes; only setOn spreads to parents and children.
  void setState(State s);
  void setOn(bool on);
  // The user's toggle: On and Off alternate, never NoChange, then the change spreads.
  virtual void activate();

  // Disabled items keep their state when a parent is toggled; disabled
  // leaves do not count towards their parent's state.
  bool IsItemEnabled() const { return m_enabled; }
  void SetItemEnabled(bool enabled);

  void ReadContent();
  void setData(int column, int role, const QVariant& value) override;
  // A row that only shows texts: no check box, no state.
  void RemoveCheckBox();

 protected:
  // Runs after every state change.
  virtual void stateChange(bool on);

 private:
  void Init(QTreeWidgetItem* after);
  void Propagate();
  CCheckListControl* Control() const { return m_control; }

  QVariant m_id;
  QPointer<CCheckListControl> m_control;
  bool m_enabled = true;
  bool m_internal = false;
};
