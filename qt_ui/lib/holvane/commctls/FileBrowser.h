#pragma once
// The file browser control: a tree of folders and files under the roots of
// five kinds (local drives, partitions read through the file-system
// driver, CD/DVD recorders, volumes of the hidden backup partition, the
// network), with navigation buttons, a look-in list, a tool bar, an address
// line, a file-name line and a file-type list.
#include <QList>
#include <QPixmap>
#include <QTreeWidget>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/commctls/BrowserItems.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"

class CRWBlockMPtr;
class IZYNKAddress;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
struct GUID;

// What the owner of a browser hands it to list partitions, recorders and
// the volumes of the hidden backup partition (reference counted). It is the
// question object of the engine's file questions too.
class IFsItemEnum : public IQuestion {
 public:
  // The Vorlane list is walked through the interface of kVorlaneEnumGuid.
  virtual bool QueryInterface(const GUID& id, void** out) = 0;
  virtual void ResetPartitions() = 0;
  // address: one reference for the caller.
  virtual bool NextPartition(IZYNKAddress** address, int* kindNumber, QString* name) = 0;
  // The block device of a partition address, for the file-system driver;
  // the browser itself never calls it. False when there is none.
  virtual bool OpenPartitionBlock(IZYNKAddress*, CRWBlockMPtr*) { return false; }
  virtual void ResetRecorders() = 0;
  virtual bool NextRecorder(int* burnerId, QString* name, QString* secondName) = 0;

 protected:
  virtual ~IFsItemEnum() = default;
};

class IFsVorlaneEnum {
 public:
  virtual void Release() = 0;
  virtual void ResetVolumes() = 0;
  virtual bool NextVolume(IZYNKAddress** address, QString* name, unsigned char* flags) = 0;

 protected:
  virtual ~IFsVorlaneEnum() = default;
};

HOLVANE_API const GUID& VorlaneEnumGuid();

// The tree of one kind's roots, whose rows are browser items: local
// folders and files, the file systems inside image files through the
// file-system driver; partitions, recorders and the network answer "not
// supported" through ReadChildrenError where this platform has no listing.
class HOLVANE_API CFileBrowserTreeView : public QTreeWidget {
  Q_OBJECT
  Q_PROPERTY(uint DisplayFilter READ DisplayFilter WRITE SetDisplayFilter)
  Q_PROPERTY(QString NameFilter READ NameFilter WRITE SetNameFilter)
  Q_PROPERTY(bool ShowHeader READ ShowHeader WRITE SetShowHeader)
  Q_PROPERTY(bool ShortView READ ShortView WRITE SetShortView)
  Q_PROPERTY(bool EnterArchives READ EnterArchives WRITE SetEnterArchives)
  Q_PROPERTY(bool ShowCheckBox READ ShowCheckBox WRITE SetShowCheckBox)
 public:
  enum MODE_FLAGS {
    kFilesAndFolders = 0, kFoldersOnly = 1, kDiscTypes = 2,
    eModeFiles = kFilesAndFolders, eModeFolders = kFoldersOnly, eModeRecorders = kDiscTypes
  };
  enum DISPLAYFILTER : unsigned { eDirs = 1, eDirsOnly = 2, eRemoveDotDirs = 4, eShowHiddenNames = 8 };
  explicit CFileBrowserTreeView(QWidget* parent = nullptr, const char* name = nullptr);
  void SetBrowserMode(MODE_FLAGS mode);
  MODE_FLAGS BrowserMode() const { return m_mode; }
  unsigned DisplayFilter() const { return m_displayFilter; }
  // eDirsOnly brings eDirs with it.
  void SetDisplayFilter(unsigned filter) { m_displayFilter = (filter & eDirsOnly) ? filter | eDirs : filter; }
  QString NameFilter() const { return m_nameFilter; }
  void SetNameFilter(const QString& masks);
  // The old name of SetNameFilter.
  void SetFilterMasks(const QString& masks) { SetNameFilter(masks); }
  // The name filter as the listing operators take it: its masks between ";".
  QString OperatorNameFilter() const;
  bool ShowHeader() const { return m_showHeader; }
  void SetShowHeader(bool on);
  bool ShortView() const { return m_shortView; }
  void SetShortView(bool on);
  bool EnterArchives() const { return m_enterArchives; }
  void SetEnterArchives(bool on) { m_enterArchives = on; }
  bool ShowCheckBox() const { return m_showCheckBox; }
  void SetShowCheckBox(bool on) { m_showCheckBox = on; }

  QTreeWidgetItem* AddTopLevelItem(const ROOT_URL_ENTRY& entry, int rootIndex);
  // Opens the rows along the item's place, waiting for each listing, and
  // selects the last one found; start, when given, is where the first
  // part is looked for (with its following siblings).
  bool BrowseTo(const CFSItem& item, CBrowserItem* start = nullptr);
  // The place of a tree row, and the root index of a top-level row.
  static CFSItem ItemOf(const QTreeWidgetItem* row);
  static int RootIndexOf(const QTreeWidgetItem* row);
  CBrowserItem* SelectedBrowserItem() const;

 public slots:
  void CreateNewDir();
  // Asks before anything goes.
  void Delete();
  void Rename();

 signals:
  void RequestDelete();
  void ReadChildrenError(int code, const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void SetUpColumns();
  void OnExpand(QTreeWidgetItem* row);
  void OnDoubleClicked(QTreeWidgetItem* row, int column);
  void OnCommit(QWidget* editor);
  void WaitWhileListing(CBrowserItem* item);

  MODE_FLAGS m_mode = kFilesAndFolders;
  unsigned m_displayFilter = eDirs | eRemoveDotDirs;
  QString m_nameFilter = QStringLiteral("*");
  QStringList m_masks;
  bool m_showHeader = true;
  bool m_shortView = false;
  bool m_enterArchives = false;
  bool m_showCheckBox = false;
};

class HOLVANE_API CFileBrowserCtl : public QWidget {
  Q_OBJECT
  Q_PROPERTY(uint ControlFlags READ GetControlFlags WRITE SetControlFlags)
  Q_PROPERTY(bool SaveMode READ SaveMode WRITE SetSaveMode)
  Q_PROPERTY(bool EnterArchives READ EnterArchives WRITE SetEnterArchives)
  Q_PROPERTY(QString LookInLabelCaption READ LookInLabelCaption WRITE SetLookInLabelCaption)
 public:
  enum CONTROLS_FLAGS : unsigned {
    eShowNavBar = 0x1, eShowLookInBar = 0x2, eShowFileNameBar = 0x4, eShowAddressBar = 0x8, eShowFileTypesOnly = 0x10,
    eShowFloppyDrives = 0x20, eShowEditAddressBar = 0x10000000, eCanAcceptFolder = 0x20000000
  };
  explicit CFileBrowserCtl(QWidget* parent = nullptr, const char* name = nullptr);
  ~CFileBrowserCtl() override;

  bool Initialize(unsigned controlFlags, unsigned rootMask, bool saveMode, CFileBrowserTreeView::MODE_FLAGS mode,
                  const QList<CFilterDesc>& filters, IFsItemEnum* enumerator, bool refresh, unsigned filterIndex,
                  const QString& startPath);
  unsigned GetControlFlags() const { return m_flags; }
  void SetControlFlags(unsigned flags);
  bool SaveMode() const { return m_saveMode; }
  void SetSaveMode(bool on) { m_saveMode = on; }
  bool EnterArchives() const;
  void SetEnterArchives(bool on);
  QString LookInLabelCaption() const;
  void SetLookInLabelCaption(const QString& text);

  bool GetSelectedItem(CFSItem* item, bool addExtension);
  QString GetFileNameText(bool addExtension) const;
  void SetFilter(const QString& masks);
  void BrowseToPath(const QString& path);
  bool SelectedFileExists();
  unsigned PresentKinds() const { return m_present; }
  int CurrentKind() const { return m_kind; }
  const QList<ROOT_URL_ENTRY>& Roots(int kind) const { return m_roots[kind]; }
  CFileBrowserTreeView* TreeView() const { return m_tree; }
  bool SelectRootKind(int kind, int entry);
  // Shows the place (its folder opened) and makes it the current item.
  void SetCurrentItem(const CFSItem& item);
  // The edit a typed place is read from: the address line, else the name
  // line, else the look-in line.
  bool ActiveEditModified() const;
  QString ActiveEditText() const;

 public slots:
  void setFocus();
  void returnPressed();
  void OnRefresh();
  void Shutdown();

 signals:
  void SelectionChanged(QTreeWidgetItem* lpItem);
  void BrowserError(int nErrorCode, const QString& text);
  void FileNameEditChanged(const QString& text);

 protected:
  bool eventFilter(QObject* object, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void OnFilterActivated(const QString& filterName);
  void OnLookInActivated(int index);
  void OnNavButtonActivated(int kind);
  void OnItemSelected();
  void OnNewFolderClicked();
  void OnDelete();
  void OnEjectDisks();
  void OnTreeError(int code, const QString& text);

 private:
  void RefillFilters();
  void RebuildLookIn();
  void FillTree(int kind, int entry, const CFSItem& item);
  void ApplyKind(int kind);
  QLineEdit* ActiveEdit() const;

  QList<ROOT_URL_ENTRY> m_roots[5];
  unsigned m_present = 0;
  unsigned m_flags = 0;
  int m_kind = -1;
  QList<CFilterDesc> m_filters;
  int m_firstEntry[6] = {0, 0, 0, 0, 0, 0};
  IFsItemEnum* m_enumerator = nullptr;
  bool m_saveMode = false;
  CFSItem m_current;
  QString m_currentFilter;
  CFileBrowserTreeView::MODE_FLAGS m_mode = CFileBrowserTreeView::kFilesAndFolders;
  QString m_startPath;

  QWidget* m_lookInBar1;
  QLabel* m_lookInCaption1;
  QWidget* m_navBar;
  QButtonGroup* m_navGroup;
  QToolButton* m_navButtons[5];
  QWidget* m_lookInBar2;
  QToolButton* m_newFolder;
  QToolButton* m_delete;
  QToolButton* m_mapDrive;
  QToolButton* m_eject;
  QComboBox* m_lookIn;
  QWidget* m_lookInLabel;
  QLabel* m_lookInCaption2;
  QWidget* m_addressBar;
  QLineEdit* m_address;
  CFileBrowserTreeView* m_tree;
  QWidget* m_fileNameBar;
  QLineEdit* m_fileName;
  QLabel* m_fileNameLabel;
  QComboBox* m_fileTypes;
  QWidget* m_spacer;
};
