/*
 * Declares a wizard that has the engine read an archive through and then lists the damaged sector
 * ranges. The restore base supplies opening, passwords and the archive page, while this class adds
 * the review, the check and the results. During a check the engine calls back: questions add
 * ranges to a list and the completion stores the result code. Both must be in place before the
 * completion page shows, because its text is made from them.
 */
#pragma once
// The archive check wizard (library nambril).
#include <QList>
#include <QVariant>
#include <cstdint>
#include <functional>

#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"

class CFileBrowserCtl;
class QTreeWidgetItem;
struct FileDlgParams;

// A damaged stretch the engine reported: its first and end sector.
struct ArchiveIntegrityError {
  std::uint32_t first;
  std::uint32_t second;
};
// The engine's question data is copied bytewise into this struct, so its size must stay at two
// 32-bit fields without padding.
static_assert(sizeof(ArchiveIntegrityError) == 8);

class CArcVerifyWizard : public CRestoreWizardBase {
  Q_OBJECT
 public:
  // The engine's answer for a damaged archive.
  static constexpr std::uint32_t kArchiveDamaged = 0x200C0;
  // The page ids; the welcome page is 0.
  enum Page : int {
    // The order matters as well as the values: moves are compared with < to tell forward from
    // back, so a page added between must keep the ids rising.
    kOpenErrorPage = 2, kPasswordPage = 3, kChoosePage = 4, kItemsPage = 5, kProgressPage = 6, kCompletionPage = 7
  };

  CArcVerifyWizard(QWidget* parent, CWizardModelCore* model, bool);
  ~CArcVerifyWizard() override;

  int GetRestorePageId(int index) override;
  std::uint32_t OpenArchive() override;
  // Zero before the first check as well as after a sound one.
  std::uint32_t ResultCode() const { return m_resultCode; }
  QString ResultText() const { return m_resultText; }
  // Filled while a check runs; empty again once the results page has been written.
  const QList<ArchiveIntegrityError>& IntegrityErrors() const { return m_integrityErrors; }
  bool IgnoresIntegrityErrors() const { return m_ignoreIntegrityErrors; }
  // The next-volume dialog's name and filters for a requested volume path.
  static QString RequestedVolumeName(const QString& requested);
  static QStringList VolumeFilters(const QString& requested);
  // Tests answer the integrity question and the volume dialog themselves.
  void SetIntegrityAnswer(std::function<int(int)> answer) { m_integrityAnswer = std::move(answer); }
  // The chooser returns 1 and puts the path in the result field; any other value counts as
  // cancelled.
  void SetVolumeChooser(std::function<int(FileDlgParams*)> chooser) { m_volumeChooser = std::move(chooser); }
  CFileBrowserCtl* ArchiveBrowser() const { return m_browser; }

 public slots:
  void OnBeforePageChanged(int from, int to, bool& ok) override;
  void OnAfterPageChanged(int current, int previous) override;
  void OnPrevPage() override;
  void OnSelectTimerDone();
  void ArcOpenCtl_SelectionChanged(CFSItem item, QString name);
  void ArchDBAddArchive();
  void ArchDBDeleteArchive(const QVariant& id);
  void ArchContentListView_selectionChanged();
  void VerifyPasswdButton_clicked();
  void PasswdLineEdit_returnPressed();
  void PasswdLineEdit_textChanged(const QString& text);
  void ShowComment();

 protected:
  bool CreatePages() override;
  bool appropriate(int pageId) override;
  std::uint32_t Init() override;
  void OnManagerOpened(unsigned long result) override;
  void OnCommandComplete(CCommandComplete* event) override;
  int OnCriticalEvent(unsigned command, int question, int additional) override;
  void OnOperationFailed() override;
  bool IsSilentError(unsigned long code) override;
  QString GetLoadingText() override;

 private:
  void SetUpPages();
  bool FillArchiveItems();
  QTreeWidgetItem* AddArchiveItem(const QVariant& id, QTreeWidgetItem* parent, std::uint32_t* result);
  void RunVerification();
  void WriteResults();
  int AskIntegrity(unsigned command, int additional);
  int AskNextVolume();

  // Invalid while no row is selected.
  QVariant m_shownItem;
  QVariant m_verificationResult;
  QList<ArchiveIntegrityError> m_integrityErrors;
  std::uint32_t m_resultCode = 0;
  // Set by an ignore-all answer, cleared at the start of each check.
  bool m_ignoreIntegrityErrors = false;
  QString m_resultText;
  // Null until SetUpPages has run; OnManagerOpened tests it before letting the user choose.
  CFileBrowserCtl* m_browser = nullptr;
  // While empty, the base class asks the user.
  std::function<int(int)> m_integrityAnswer;
  std::function<int(FileDlgParams*)> m_volumeChooser;
};

// The library's descriptor (its model factory among it).
const WizardLibDescriptor& NambrilDescriptor();
