#pragma once
// The archive database's two dialog actions, built by class name
// (CreateDlgInstance): deleting an opened archive's files after the user
// confirms, and adding an archive file the user picks. Both go to the
// engine through the repository's archive commands.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QVariant>
#include <functional>

#include "qt_ui/lib/holvane/support/ClassFactory.h"

struct FileDlgParams;
class CRestoreWizardBase;
class CWizardPage;

// The class names, as the wizards ask for them. Naming them pulls these
// classes into a wizard library, which registers them.
extern const char kDeleteArchiveDlgClass[];
extern const char kAddArchiveToDbDlgClass[];

class CDeleteArchiveDlg : public CActionObject {
  Q_OBJECT
 public:
  explicit CDeleteArchiveDlg(QWidget* parent) : m_parent(parent) { setParent(parent); }
  bool InitFromSettings(const QString&, const CXMLSettingsBlock&) override { return true; }
  // The repository's root id, then the archive object's id.
  bool Bind(CMVCRepositoryBase* repository, const QVariant& root, const QVariant& archive) override;
  // The user confirms the deletion, which cannot be undone.
  bool Accepts(CPropertyBag* bag) override;
  unsigned long Run(CPropertyBag* bag) override;
  // The object stays with the class factory, which hands it out again
  // until its parent goes.
  void Release() override {}
  // Asks the question (a yes/no box unless replaced): true to go on.
  void SetConfirmation(std::function<bool(const QString& question)> ask) { m_ask = std::move(ask); }

 private:
  QPointer<QWidget> m_parent;  // of the question box
  CMVCRepositoryBase* m_repository = nullptr;
  QVariant m_root, m_archive;
  std::function<bool(const QString&)> m_ask;
};

class CAddArchive2DBDlg : public CActionObject {
  Q_OBJECT
 public:
  explicit CAddArchive2DBDlg(QWidget* parent) : m_parent(parent) { setParent(parent); }
  bool InitFromSettings(const QString&, const CXMLSettingsBlock&) override { return true; }
  bool Bind(CMVCRepositoryBase* repository, const QVariant& root, const QVariant&) override;
  // The user picks the archive file.
  bool Accepts(CPropertyBag* bag) override;
  unsigned long Run(CPropertyBag* bag) override;
  void Release() override {}
  // Picks the file (the library's open dialog unless replaced): 1 with the
  // path in the record's result.
  void SetChooser(std::function<int(FileDlgParams*)> choose) { m_choose = std::move(choose); }

 private:
  QPointer<QWidget> m_parent;  // of the open dialog
  CMVCRepositoryBase* m_repository = nullptr;
  QVariant m_root;
  QString m_path;
  std::function<int(FileDlgParams*)> m_choose;
};

// The archive page's archive database buttons: "ArchDBAddButton" adds an
// archive file the user picks, "ArchDBDeleteButton" deletes the open
// archive and is usable only while the page shows one (its "ArchPropsStack"
// at the properties).
void ConnectArchiveDbButtons(CRestoreWizardBase* wizard, CWizardPage* page);
