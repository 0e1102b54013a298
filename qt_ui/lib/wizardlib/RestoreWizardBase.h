#pragma once
// The base of the wizards that work on an existing archive: whether the
// host gave the archive (as the context object or among the external
// arguments), opening and closing it with the engine, the wrong-password
// and open-error pages, and the password field.
#include <QTimer>
#include <QVariant>
#include <functional>

#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"

class CFileBrowserCtl;
struct FileDlgParams;
class QStackedWidget;

class CRestoreWizardBase : public CQRVWizard {
  Q_OBJECT
 public:
  // The indexes GetRestorePageId turns into the wizard's page ids.
  enum RestorePageIndex { kOpenErrorIndex = 0, kPasswordIndex = 1, kArchiveIndex = 2 };
  CRestoreWizardBase(QWidget* parent, CWizardModelCore* model, int width, int height, unsigned flags);

  // The wizard's page ids of the open-error, password and archive pages.
  virtual int GetRestorePageId(int index) = 0;
  virtual std::uint32_t OpenArchive();
  virtual std::uint32_t CloseArchive();
  // The opened archive's properties on the archive page's stack.
  virtual void ShowArchiveProperties(QStackedWidget* stack);

  // Reads what the host gave; the wizard calls it after the base's Init.
  std::uint32_t InitRestore();
  bool IsRestorePageAppropriate(int pageId, bool* handled);
  // For the wizard's OnCommandComplete: true for a failed open (command
  // 276), which then goes no further.
  bool OnOpenArchiveComplete(CCommandComplete* event);
  bool AddOpenErrorPage(const QString& title, const QString& subtitle, const QString& form);
  bool AddPasswordPage(const QString& title, const QString& subtitle, const QString& form);
  bool AddArchivePage(const QString& title, const QString& subtitle, const QString& form);
  // Opens the archive the host gave; false when the user has to choose one.
  bool InitArchivePage();
  // For a wizard that shows its archive page even when the host gave the
  // archive: the file the host named stands on the page as if the user had
  // typed its path there, opened again by the page's selection, with its
  // properties or why it cannot be opened. Nothing without such a file.
  void PresentGivenArchive(CFileBrowserCtl* browser);
  void OnPasswordTextChanged(const QString& text);
  void OnPasswordReturnPressed();
  void OnVerifyPassword();
  // A file picked on the archive page: its location is checked at once and
  // the archive opened when the selection timer fires.
  void OnArchiveSelectionChanged(const CFSItem& item, const QString& name);
  // The archive database's dialogs on the archive page: an archive's files
  // deleted (its object's id) once the user confirms, and an archive file
  // the user picks added; the archive control is refreshed after either.
  // 0, the engine's refusal, or the cancel when the user declined.
  std::uint32_t OnDeleteArchive(const QVariant& archiveId);
  std::uint32_t OnAddArchiveToDb();
  // What answers those dialogs' questions in place of the user (a test's).
  void SetDeleteConfirmation(std::function<bool(const QString&)> ask) { m_confirmDelete = std::move(ask); }
  void SetArchiveChooser(std::function<int(FileDlgParams*)> choose) { m_pickArchiveFile = std::move(choose); }
  // The location of an archive file from a file item and a name: it must
  // exist; a file on a partition of our driver needs that partition's id.
  static bool ResolveArchiveLocation(COpenArchiveArgs* args, CMVCRepository* repository, const CFSItem& item,
                                     const QString& name);
  QTimer& SelectionTimer() { return m_selectionTimer; }
  // The archive page's choice: a file browser in the form's "OpenArchiveCtrl"
  // whose picked file goes to OnArchiveSelectionChanged; null without it.
  CFileBrowserCtl* AttachArchiveBrowser(CWizardPage* page, const QString& filter);
  // The password controls of a page to the password handlers.
  void ConnectPasswordControls(CWizardPage* page);
  // The open archive's comment in a balloon beside the widget, if it has one.
  void ShowArchiveComment(QWidget* near);

 public slots:
  // On the archive page a typed, not yet taken path is taken first.
  void OnNextPage() override;

  bool ChooseArchive() const { return m_chooseArchive; }
  QVariant ArchiveId() const { return m_archiveId; }
  unsigned ArchiveType() const { return m_archiveType; }
  unsigned LastOpenResult() const { return m_lastOpenResult; }
  QString OpenErrorText() const { return m_openErrorText; }
  COpenArchiveArgs& OpenArguments() { return m_openArgs; }

 private:
  // One of the archive database's dialog actions run on the archive page.
  std::uint32_t RunArchiveDbDialog(const char* className, const QVariant& archiveId);
  CWizardPage* ArchivePage() const { return GetPageById(const_cast<CRestoreWizardBase*>(this)->GetRestorePageId(kArchiveIndex)); }
  int m_itemType = 3;
  bool m_chooseArchive = true;
  unsigned m_archiveType = 0;
  QVariant m_archiveId;
  QVariant m_contextObject;
  unsigned m_contextType = 0;
  QTimer m_selectionTimer;
  COpenArchiveArgs m_openArgs;
  unsigned m_lastOpenResult = 0;
  QString m_openErrorText;
  // The archive file the host named (empty when none was found).
  QString m_givenPath;
  std::function<bool(const QString&)> m_confirmDelete;
  std::function<int(FileDlgParams*)> m_pickArchiveFile;
};
