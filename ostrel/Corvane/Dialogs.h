#pragma once
// The console's dialogs: new task, new task from template, task template,
// change client, group, task properties, change scheduling, options, view
// log, about, new and rename category. Each is modal, made on demand, given
// its data by Init and run with exec(); Accepted means the caller applies
// the result.
#include <QDialog>
#include <QListWidgetItem>
#include <QMap>
#include <QTreeWidgetItem>

#include "ostrel/Corvane/Items.h"
#include "ostrel/Corvane/KadremLayer.h"
#include "ostrel/Corvane/ScriptFiles.h"

class CLabelEx;
class CSchedulerOptions;
class CTabBarEx;
class CTaskDlgLabel;
class CStubLogViewCtl;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTreeWidget;

// An entry of the templates list: rtti 1001.
class CTemplateItem : public QListWidgetItem, public CItem {
 public:
  CTemplateItem(HKADREMTASK handle, const OSTREL_TASK_INFO& record);
  QString GetName() const override { return record.name; }
  QString GetDescription() const override { return record.description; }
  QString GetScript() const override { return record.script; }
  void* GetHandle() const override { return handle; }
  std::uint32_t Create(CKadremLayer* layer);
  std::uint32_t Save(CKadremLayer* layer) override { return layer->ModifyTask(handle, record); }
  std::uint32_t Remove(CKadremLayer* layer) override { return layer->DeleteTask(handle); }
  QString GetCategory() const { return record.category; }
  QString GuidText() const { return ::GuidText(record.guid); }
  bool operator<(const QListWidgetItem& other) const override { return text() < other.text(); }

  HKADREMTASK handle;
  OSTREL_TASK_INFO record;
};

// An assignment target: a group (handle 0: all clients) or a client.
class CAssignTargetItem : public QTreeWidgetItem {
 public:
  CAssignTargetItem(QTreeWidget* list, void* target, bool group, const QString& name, const QString& description);
  std::uint32_t Assign(CKadremLayer* layer, const OSTREL_TASK_INFO& task) const;
  bool IsOn() const { return checkState(0) == Qt::Checked; }
  void* target;
  bool group;
};

// The shared part of the two new-task dialogs: the schedule and script on
// page 0, the task type and the targets on page 1.
class CNewTaskDlgBase : public QDialog {
  Q_OBJECT
 public:
  explicit CNewTaskDlgBase(QWidget* parent);
  OSTREL_TASK_INFO& Task() { return m_task; }
  // The ticked target entries, in list order.
  QList<CAssignTargetItem*> CheckedTargets() const;

  QStackedWidget* m_pWidgetStack;
  CTaskDlgLabel* cTaskDlgLabel1;
  QLineEdit* m_leName;
  QLineEdit* m_leDescription;
  QLineEdit* m_leFileName;
  QPushButton* m_pbBrowse;
  CSchedulerOptions* m_pScheduler;
  QSpinBox* m_ObsoleteAfter;
  CTaskDlgLabel* m_TaskDlgLabel;
  QComboBox* m_cbTaskType;
  QLabel* m_lbTaskDescription;
  QStackedWidget* m_pWidgetStack2;
  QTreeWidget* m_ctlCheckList;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  virtual void On_NameChanged(const QString& text);
  virtual void On_FileName_textChanged(const QString& text);
  virtual void On_Browse();
  virtual void On_Ok();
  virtual void On_Cancel() { reject(); }
  virtual void On_cbTaskType_activated(int index);
  virtual void On_CheckList();

 protected:
  void InitCommon(CKadremLayer* layer, bool assignDirectly, bool clientsExist, bool groupsExist);
  QWidget* m_firstPage;
  QWidget* m_firstGrid;
  CKadremLayer* m_layer = nullptr;
  OSTREL_TASK_INFO m_task;
  ScriptState m_script;
  bool m_assignDirectly = false;
  bool m_onTargetPage = false;
};

class CNewTaskDlg : public CNewTaskDlgBase {
  Q_OBJECT
 public:
  explicit CNewTaskDlg(QWidget* parent);
  std::uint32_t Init(CKadremLayer* layer, bool assignDirectly, bool clientsExist, bool groupsExist);
};

class CNewTaskFfomTemplateDlg : public CNewTaskDlgBase {
  Q_OBJECT
 public:
  explicit CNewTaskFfomTemplateDlg(QWidget* parent);
  std::uint32_t Init(CKadremLayer* layer, QListWidget* templates, bool assignDirectly, bool clientsExist,
                     bool groupsExist);
  QComboBox* m_Combo;
  QString NameSuffix() const { return m_suffix; }

 public slots:
  void On_Combo_activated(int index);

 private:
  QListWidget* m_templates = nullptr;
  CScheduleTrigger m_default;
  QString m_suffix;
};

class CNewTaskTemplateDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CNewTaskTemplateDlg(QWidget* parent);
  std::uint32_t Init(CKadremLayer* layer, CTemplateItem* entry, CTabBarEx* tabs);
  QString ChosenCategory() const { return m_record.category; }

  CTaskDlgLabel* cTaskDlgLabel1;
  QLineEdit* m_leName;
  QLineEdit* m_leDescription;
  QComboBox* m_cbCategory;
  QLineEdit* m_leFileName;
  QPushButton* m_pbBrowse;
  QPushButton* m_pbView;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_NameChanged(const QString& text);
  void On_FileName_textChanged(const QString& text);
  void On_Browse() { BrowseScript(this, m_leFileName, m_pbOk, &m_script); }
  void On_EditScript();
  void On_Ok();
  void On_Cancel() { reject(); }

 private:
  CKadremLayer* m_layer = nullptr;
  CTemplateItem* m_entry = nullptr;
  OSTREL_TASK_INFO m_record;
  ScriptState m_script;
  bool m_create = false;
};

class CChangeClientDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CChangeClientDlg(QWidget* parent);
  std::uint32_t Init(CClientItem* item);
  OSTREL_CLIENT_INFO client;
  bool changed = false;
  CTaskDlgLabel* cTaskDlgLabel1;
  QLineEdit* m_leName;
  QLineEdit* m_leDescription;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_NameChanged(const QString& text);
  void On_DescriptionChanged(const QString&) { changed = true; }
  void On_Ok();
  void On_Cancel() { reject(); }
};

class CCreateGroupDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CCreateGroupDlg(QWidget* parent);
  std::uint32_t Init(CKadremLayer* layer, CGroupItem* group);
  HKADREMGROUP group = nullptr;
  QString name, description;
  bool createMode = false;
  bool membersChanged = false;

  CTaskDlgLabel* cTaskDlgLabel1;
  QLineEdit* m_leName;
  QLineEdit* m_leDescription;
  QTreeWidget* m_listViewAvailable;
  QTreeWidget* m_listViewGroups;
  QPushButton* m_pbAdd;
  QPushButton* m_pbDelete;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_leName_textChanged(const QString& text);
  void OnOk();
  void OnCancel() { reject(); }
  void On_Add();
  void On_Delete();

 private:
  void Move(QTreeWidget* from, QTreeWidget* to, bool add);
  CKadremLayer* m_layer = nullptr;
};

class CEditTaskDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CEditTaskDlg(QWidget* parent);
  std::uint32_t Init(CTaskItem* entry, bool readOnly);
  OSTREL_TASK_INFO record;
  CTaskDlgLabel* m_TaskDlgLabel;
  QLineEdit* m_leName;
  QLineEdit* m_leDescription;
  QLineEdit* m_leFileName;
  QPushButton* m_pbView;
  CSchedulerOptions* m_pScheduler;
  QSpinBox* m_ObsoleteAfter;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_NameChanged(const QString& text);
  void On_Ok();
  void On_Cancel() { reject(); }
  void On_View();
};

class CChangeSchedulingDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CChangeSchedulingDlg(QWidget* parent);
  std::uint32_t Init(CTaskItem* entry);
  OSTREL_TASK_INFO record;
  CTaskDlgLabel* m_TaskDlgLabel;
  CSchedulerOptions* m_pScheduler;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_Ok();
  void On_Cancel() { reject(); }
};

class COptionsDlg : public QDialog {
  Q_OBJECT
 public:
  explicit COptionsDlg(QWidget* parent);
  CTaskDlgLabel* cTaskDlgLabel1;
  QLineEdit* m_leFilePath;
  QPushButton* m_pbBrowse;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_textChanged(const QString& text);
  void On_Browse();
  void On_Ok();
  void On_Cancel() { reject(); }

 private:
  QString m_start;
};

class CViewLogsDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CViewLogsDlg(QWidget* parent);
  std::uint32_t Init(const OSTREL_TASK_INFO& task, const QString& logPath, const QString& clientName,
                     const QString& clientDescription);
  CTaskDlgLabel* cTaskDlgLabel1;
  CStubLogViewCtl* m_pLogView;
  QPushButton* m_pbCancel;

 public slots:
  void On_Close() { reject(); }
  void On_Save() {}

 private:
  OSTREL_TASK_INFO m_task;
};

class CAboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDialog(QWidget* parent);
  CTaskDlgLabel* m_DlgLabel;
  QLabel* m_CopyrightText;
  QLabel* m_VersionText;
  CLabelEx* m_URL;
  CLabelEx* m_EMail;
  CLabelEx* m_Phone;
  QPushButton* pushButton5;

 public slots:
  void OnHomeURL();
  void OnSalesEMail();
  void OnClose() { accept(); }
};

// A row of the new-category list: a category or a template under it.
class CTemplateCheckItem : public QTreeWidgetItem {
 public:
  CTemplateCheckItem(QTreeWidget* list, const QString& category, bool pinned);
  CTemplateCheckItem(QTreeWidgetItem* parent, HKADREMTASK handle, const OSTREL_TASK_INFO& record);
  bool operator<(const QTreeWidgetItem& other) const override;
  bool pinned = false;
  OSTREL_TASK_INFO record;
  HKADREMTASK handle = nullptr;
};

class CNewCategoryDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CNewCategoryDlg(QWidget* parent);
  std::uint32_t Init(CKadremLayer* layer, CTabBarEx* tabs);
  QList<CTemplateCheckItem*> CheckedTemplates() const;
  CTaskDlgLabel* m_TaskDlgLabel;
  QLineEdit* m_leName;
  QTreeWidget* m_ctlCheckList;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_textChanged(const QString& text);
  void On_Ok();
  void On_Cancel() { reject(); }
  void On_CheckListClicked();

 private:
  void UpdateOk();
  QMap<QString, CTemplateCheckItem*> m_categories;
  bool m_nameExists = false, m_nameEmpty = true, m_ticked = false;
};

class CRenameCategoryDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CRenameCategoryDlg(QWidget* parent);
  std::uint32_t Init(CTabBarEx* tabs);
  CTaskDlgLabel* cTaskDlgLabel3;
  QLineEdit* m_leName;
  QPushButton* m_pbOk;
  QPushButton* m_pbCancel;

 public slots:
  void On_NameCanged(const QString& text);
  void On_Ok() { accept(); }
  void On_Cancel() { reject(); }

 private:
  bool m_nameEmpty = true;
};
