// The one-button disk copy wizard.
#include "qt_ui/wizards/zarvel/OneButtonCopyWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"

using namespace zarvel;

namespace {

// Bits past the end of the array read as unset. A property that came back without a value converts
// to an empty array, so it answers false instead of tripping testBit's range rule.
bool Bit(const QVariant& v, int bit) {
  const QBitArray b = v.toBitArray();
  return bit < b.size() && b.testBit(bit);
}

// These names must equal the widget names used as keys in FillBindings, since the toggle slot
// looks up the binding by the sender's object name. A box bound there but absent here would show
// its setting, yet changing it would not plan the copy again.
constexpr const char* kCheckBoxes[] = {"chkCopyAllSectors", "chkRemoveFreeBlocks", "chkResizeProportionally",
                                       "IncrementalCopyCheckBox", "RawCopyCheckBox"};

}  // namespace

COBCWizard::COBCWizard(QWidget* parent, CWizardModelCore* model, bool)
    : CQRVWizard(parent, model, 380, 320, 0x32) {
  countdownTimer.setInterval(1000);
  connect(&countdownTimer, &QTimer::timeout, this, &COBCWizard::timerDone);
  // Stored settings are loaded before the four writes below, so these four start with fixed values
  // whatever was saved, while other options keep what was read. The read result is ignored because
  // the fixed values are written in either case.
  copyOptions.Reset();
  (void)copyOptions.ReadSettingsData();
  copyOptions.Write("VerifyDataWriting", 1u);
  copyOptions.Write("PerformSurfaceTest", QString());
  copyOptions.Write("CopyAndResizeProportionally", 1u);
  copyOptions.Write("CopyAndRemoveFreeBlocks", QString());
  // The check box bindings and the copy arguments point at this same bag. A box that changes an
  // option thereby changes what the next Plan call sends, with no copying step in between.
  SetSettingsBag(&copyOptions);
  copyArgs.SetRepository(Repository());
  copyArgs.options = &copyOptions;
}

void COBCWizard::FillBindings(QHash<QString, CTL_BINDING_ENTRY>* b) {
  b->insert("chkCopyAllSectors", {"ProcessAllSectors", kCheckBox, {}, {}});
  b->insert("chkRemoveFreeBlocks", {"CopyAndRemoveFreeBlocks", kCheckBox, {}, {}});
  b->insert("chkResizeProportionally", {"CopyAndResizeProportionally", kCheckBox, {}, {}});
  b->insert("IncrementalCopyCheckBox", {"PerformIncrementalCopy", kCheckBox, {}, {}});
  b->insert("RawCopyCheckBox", {"PerformRawHDDCopy", kCheckBox, {}, {}});
}

QString COBCWizard::GetLoadingText() { return tr("Preparing to copy the hard disk..."); }

bool COBCWizard::CreatePages() {
  if (!AddDecorativePage(tr("Welcome to the One Button Copy Wizard"),
                         tr("This wizard helps you to create a copy of hard disk."), true,
                         tr("To continue, click Next"), "obc_start.ui", this, nullptr))
    return false;
  // Decorative pages are added without an id, so it is assigned here. OnBeforePageChanged and
  // appropriate compare against kPageWelcome and depend on it.
  if (auto* welcome = findChild<CWizardPage*>("Wiz97WelcomePage")) welcome->SetPageId(kPageWelcome);
  CInteriorPage* info = AddFormPage(kPageInfo, tr("Copying the hard disk"), QString(), "obc_operationinfo.ui");
  CInteriorPage* error =
      AddFormPage(kPageError, tr("Copying the hard disk"), tr("The Wizard cannot continue."), "obc_operationerror.ui");
  AddProgressPage(kPageProgress, tr("Copying the hard disk"), tr("The Wizard is now copying your hard disk."),
                  "obc_progresspage.ui", "obcw_progress");
  AddDecorativePage(tr("Completing the One Button Copy Wizard"), QString(), false,
                    tr("To close this Wizard, click Finish"), "obc_end.ui", this, nullptr);
  if (auto* done = findChild<CWizardPage*>("Wiz97CompletionPage")) done->SetPageId(kPageCompletion);
  if (!info || !error) return false;
  info->SetNextEnabled(true);
  // The error page is a dead end: Next stays off.
  error->SetNextEnabled(false);
  // The boxes exist only once the pages above are loaded, so connecting must come last. A box
  // missing from the form is skipped.
  for (const char* name : kCheckBoxes)
    if (auto* box = findChild<QCheckBox*>(QLatin1String(name)))
      connect(box, &QCheckBox::toggled, this, &COBCWizard::SettingCheckBox_toggled);
  return true;
}

// The info and error pages exclude each other through the ready flag, which OnManagerOpened sets
// before it shows either one.
bool COBCWizard::appropriate(int pageId) {
  switch (pageId) {
    case kPageWelcome: return false;
    case kPageInfo: return ready;
    case kPageError: return !ready;
    default: return CQRVWizard::appropriate(pageId);
  }
}

void COBCWizard::OnNoSuitableObjects() {
  QVariant children;
  // A missing repository or a failed read counts as no disks found, which selects the second
  // message.
  const bool any = Repository() && Repository()->GetValue(mvc::kPropChildren, RootId(), &children) == 0 &&
                   !children.value<QList<QVariant>>().isEmpty();
  if (any)
    ShowCannotContinue(tr("Wizard has found only one hard disk that is suitable for copy operation. The wizard needs "
                          "at least two hard disks to create a copy."),
                       true, QString(), QString(), QString());
  else
    ShowCannotContinue(tr("Wizard did not find any hard disks that can be copied."), true, QString(), QString(),
                       QString());
}

// ---- start ----------------------------------------------------------------------------------

std::uint32_t COBCWizard::ChooseDisk(const QVariant& id) {
  // Callback of the tree walk in OnManagerOpened. The first empty, non-dynamic disk becomes the
  // target and the first non-empty disk with the copy capability becomes the source. Later
  // candidates change nothing but the count, because a valid id marks the role as taken.
  CMVCRepository* r = Repository();
  QVariant kind, caps, state, v;
  if (const unsigned long e = r->GetValue(mvc::kPropType, id, &kind)) return static_cast<std::uint32_t>(e);
  const unsigned k = kind.toUInt();
  // The low four bits mark a disk. Kind 0x10 has none of them but has a bit in 0xFFF0, so it
  // returns 0 and the walk goes on. Kind 0 has neither, so its children are skipped. Kind 0x01
  // falls through and is counted.
  if (!(k & 0xF)) return (k & 0xFFF0) ? 0 : wizres::kWalkSkipChildren;
  // Counted before suitability is tested, so the error page can tell too few disks from disks that
  // do not fit.
  ++diskCount;
  if (const unsigned long e = r->GetValue(mvc::kPropCaps, id, &caps)) return static_cast<std::uint32_t>(e);
  if (const unsigned long e = r->GetValue(mvc::kPropDiskState, id, &state)) return static_cast<std::uint32_t>(e);
  const auto read = [r, &id](unsigned property, QVariant* out) {
    return static_cast<std::uint32_t>(r->GetValue(property, id, out));
  };
  // An empty disk is never tried as a source, even when the target is already chosen.
  if (Bit(state, mvc::kStateEmpty)) {
    if (!copyArgs.target.isValid() && !Bit(state, mvc::kStateDynamic)) {
      if (const std::uint32_t e = read(mvc::kPropBytesPerSector, &v)) return e;
      // A reported size of 0 becomes 512. The value is a divisor below, so it must not be zero.
      targetSectorSize = v.toUInt() ? v.toUInt() : 512;
      if (const std::uint32_t e = read(mvc::kPropTargetSectors, &v)) return e;
      targetBytes = v.toULongLong() * targetSectorSize;
      // 64-bit: a target past 2^32 sectors keeps its whole size.
      copyArgs.targetSectors = targetBytes / targetSectorSize;
      // Stored last: a failed read above leaves the target invalid rather than chosen without its
      // size.
      copyArgs.target = id;
    }
  } else if (!copyArgs.source.isValid() && Bit(caps, mvc::kCapCopyDisk)) {
    if (const std::uint32_t e = read(mvc::kPropBytesPerSector, &v)) return e;
    sourceSectorSize = v.toUInt() ? v.toUInt() : 512;
    if (const std::uint32_t e = read(mvc::kPropSourceSectors, &v)) return e;
    sourceBytes = v.toULongLong() * sourceSectorSize;
    copyArgs.source = id;
  }
  return 0;
}

void COBCWizard::OnManagerOpened(unsigned long result) {
  // Cancel is enabled before the result is checked, so the user can leave after a failure too.
  if (CWizardPage* p = GetCurrentPage()) p->SetCancelEnabled(true);
  if (result != 0) {
    IssueError(this, static_cast<unsigned>(result), nullptr, nullptr);
    return;
  }
  // ChooseDisk fills only roles that are still open, so ids left from an earlier run would block a
  // new choice.
  diskCount = 0;
  copyArgs.source = copyArgs.target = QVariant();
  const std::uint32_t e = WalkRepositoryTree(
      Repository(), RootId(), mvc::kSynchronous, 0, QVariant(),
      [this](const QVariant& id, const QVariant&, const QVariant&, QVariant*) { return ChooseDisk(id); });
  if (e != 0) {
    IssueError(this, e, nullptr, nullptr);
    return;
  }
  ready = copyArgs.source.isValid() && copyArgs.target.isValid();
  if (ready) {
    // A planning failure does not raise a message here. The code is kept in planError, and
    // clearing ready leads to the error page, which prints its description.
    planError = Plan(0x02);
    ready = planError == 0;
  }
  if (auto* w = findChild<QWidget*>("LoadingWizardForm")) w->hide();
  ShowPageById(ready ? kPageInfo : kPageError);
}

std::uint32_t COBCWizard::Plan(unsigned flags) {
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  // Override cursors stack, so each exit after the call above must pass through here, or the wait
  // cursor would remain.
  const auto finish = [](std::uint32_t r) {
    QApplication::restoreOverrideCursor();
    return r;
  };
  CMVCRepository* r = Repository();
  // Bit 0x01 drops the step opened by an earlier call before a new one is opened. The first call
  // passes 0x02 and skips this, as no plan exists yet; the check box slot passes 0x01.
  if (flags & 0x01)
    if (const unsigned long e = r->ExecuteCommand(mvc::kCloseStep, RootId(), nullptr, mvc::kSynchronous))
      return finish(static_cast<std::uint32_t>(e));
  // The source map is filled before the copy is issued and the target map after it, so the target
  // is read with the planned copy in place.
  if (const std::uint32_t e = FillDiskMap(copyArgs.source, "SourceDisk", 0, nullptr, false)) return finish(e);
  if (const unsigned long e = r->ExecuteCommand(mvc::kOpenStep, RootId(), nullptr, mvc::kSynchronous))
    return finish(static_cast<std::uint32_t>(e));
  copyArgs.SetRepository(r);
  const unsigned long copy = r->ExecuteCommand(mvc::kCopyDisk, copyArgs.source, &copyArgs, mvc::kSynchronous);
  // A copy that could not be planned is never left to be applied, after a
  // change of options as much as at the start.
  if (copy != 0) {
    (void)r->ExecuteCommand(mvc::kCloseStep, RootId(), nullptr, mvc::kSynchronous);
    return finish(static_cast<std::uint32_t>(copy));
  }
  return finish(FillDiskMap(copyArgs.target, "TargetDisk", 0, nullptr, false));
}

// ---- pages ----------------------------------------------------------------------------------

void COBCWizard::SetTip(const QString& text) {
  if (auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("GoNextTip"))) tip->SetTipText(text);
}

QString COBCWizard::TipText() const {
  auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("GoNextTip"));
  return tip ? tip->TipText() : QString();
}

void COBCWizard::OnBeforePageChanged(int currentId, int newId, bool& allow) {
  allow = true;
  // Only moving forward from the welcome page needs preparation; other page changes pass at once.
  if (currentId != kPageWelcome || newId <= kPageWelcome) return;
  CMVCRepository* r = Repository();
  if (newId == kPageError) {
    const std::uint32_t e = FillDiskMap(RootId(), "DiskMap", 0, nullptr, true);
    QString text;
    // Plan runs only when both roles are filled, by two different disks. With planError set the
    // count is therefore at least 2 and both ids are valid, so none of the tests below replaces
    // this text.
    if (planError) {
      QString description;
      (void)GetErrorDescription(planError, nullptr, description);
      text = tr("<b>%1</b>. The Wizard cannot continue.").arg(description);
    }
    // The disk count is tested before the roles, so the most basic cause is named. Three disks
    // that all hold data give a valid source and no target, and so reach the last message.
    if (diskCount == 0) text = tr("No hard disks were found. The Wizard cannot continue.");
    else if (diskCount == 1)
      text = tr("You have only one hard disk. To copy a hard disk you should have at least two of them. The Wizard "
                "cannot continue.");
    else if (!copyArgs.source.isValid())
      text = tr("Wizard cannot find any suitable hard disk with data. The Wizard cannot continue.");
    else if (!copyArgs.target.isValid())
      text = tr("Wizard cannot find any suitable empty hard disk. The Wizard cannot continue.");
    if (auto* tip = SafeCast<CStaticTip>(findChild<QObject*>("ErrorTip"))) {
      tip->SetPixmapByName("error_large.png");
      tip->SetTipText(text);
    }
    allow = e == 0;
  } else if (newId == kPageInfo) {
    QVariant s, t;
    (void)r->GetValue(mvc::kPropDiskNumber, copyArgs.source, &s);
    const unsigned long e = r->GetValue(mvc::kPropDiskNumber, copyArgs.target, &t);
    sourceNumber = s.toUInt();
    targetNumber = t.toUInt();
    if (auto* page = qobject_cast<CInteriorPage*>(GetPageById(kPageInfo)))
      page->SetSubHeader(tr("This wizard will copy hard disk %1 to hard disk %2.").arg(sourceNumber).arg(targetNumber));
    UpdateOptionControls();
    // Loading stored values into the boxes emits toggled. While busy is set the slot ignores that;
    // otherwise showing the page would plan the copy again.
    busy = true;
    SetUpBoundCtls(this);
    busy = false;
    allow = e == 0;
  }
}

void COBCWizard::OnAfterPageChanged(int newId, int) {
  if (newId == kPageInfo) {
    // Counted in timer ticks of one second. The text starts at 10, the first tick shows 9, and the
    // tenth reaches 0 and starts the copy.
    countdown = 10;
    if (QPushButton* next = button(1)) {
      // The caption, and the tip below, must be saved before they are overwritten, because
      // PauseCountdown puts them back.
      savedNextText = next->text();
      next->setText(tr("&Pause"));
    }
    savedTipText = TipText();
    SetTip(tr("Operation will start in: <b>%1 sec</b>").arg(countdown));
    countdownTimer.start();
    // With the focus here, a key press on the button pauses the countdown.
    if (QPushButton* next = button(1)) next->setFocus();
  } else if (newId == kPageError) {
    if (QPushButton* cancel = button(3)) cancel->setFocus();
  } else if (newId == kPageProgress) {
    if (CWizardPage* p = GetPageById(kPageProgress)) {
      // The buttons are disabled before Commit applies the planned copy, so the user cannot
      // navigate away from it.
      p->SetCancelEnabled(false);
      p->SetNextEnabled(false);
      p->SetBackEnabled(false);
    }
    (void)Repository()->Commit(false, 0);
  }
}

void COBCWizard::PauseCountdown() {
  // Without this check a call outside the countdown would put saved texts on the button and tip
  // that may not have been set yet.
  if (!countdownTimer.isActive()) return;
  countdownTimer.stop();
  if (QPushButton* next = button(1)) next->setText(savedNextText);
  SetTip(savedTipText);
}

void COBCWizard::timerDone() {
  --countdown;
  if (countdown > 0) {
    SetTip(tr("Operation will start in: <b>%1 sec</b>").arg(countdown));
    return;
  }
  // Stops the timer before the page changes, so no further tick can arrive and start the copy a
  // second time.
  PauseCountdown();
  if (ready) ShowPageById(kPageProgress);
}

void COBCWizard::OnNextPage() {
  // During the countdown the Next button acts as Pause: the first press only stops the timer, and
  // a second one moves on.
  if (CurrentPageId() == kPageInfo && countdownTimer.isActive()) {
    PauseCountdown();
    return;
  }
  if (CurrentPageId() == kPageInfo && !ready) return;
  CQRVWizard::OnNextPage();
}

void COBCWizard::reject() {
  // A tick arriving after the dialog is dismissed could still reach zero and open the progress
  // page, which commits the copy.
  countdownTimer.stop();
  CQRVWizard::reject();
}

void COBCWizard::SettingCheckBox_toggled(bool on) {
  if (busy) return;
  // Held until the end because SetUpBoundCtls below may switch other boxes, whose signals would
  // re-enter this slot.
  busy = true;
  // Any change by the user cancels the automatic start; from then on the copy needs a press of
  // Next.
  PauseCountdown();
  const QString name = sender() ? sender()->objectName() : QString();
  CtlToProperty(this, name);
  // Copying all sectors rules out resizing and dropping free blocks, so both are cleared, and
  // SetUpBoundCtls then shows that in the boxes. Switching it off again does not bring them back.
  if (name == "chkCopyAllSectors" && on) {
    copyOptions.Write("CopyAndResizeProportionally", QString());
    copyOptions.Write("CopyAndRemoveFreeBlocks", QString());
  }
  UpdateOptionControls();
  SetUpBoundCtls(this);
  if (const std::uint32_t e = Plan(0x01)) {
    // No copy stands planned: the options freeze and the copy cannot start.
    ready = false;
    if (CWizardPage* p = GetPageById(kPageInfo)) p->SetNextEnabled(false);
    IssueError(this, e, nullptr, nullptr);
    // Returning with busy still set is what freezes the options: later toggles leave at the first
    // line.
    return;
  }
  busy = false;
}

void COBCWizard::UpdateOptionControls() {
  const bool allSectors = copyOptions.ReadUInt("ProcessAllSectors", 0) != 0;
  // Resizing is offered only if the target is strictly larger. Bytes are compared because sector
  // sizes may differ: 1,000,000 sectors of 512 bytes are 512,000,000 bytes, while the same count
  // at 4096 is 4,096,000,000. Equal sizes leave the box disabled.
  if (auto* c = findChild<QCheckBox*>("chkResizeProportionally")) c->setEnabled(sourceBytes < targetBytes && !allSectors);
  if (auto* c = findChild<QCheckBox*>("chkRemoveFreeBlocks")) c->setEnabled(!allSectors);
}

// ---- events ---------------------------------------------------------------------------------

void COBCWizard::OnProgress(unsigned command, int flag, int percent) {
  // While applying, flag 0 drives the overall bar and flag 1 the bar of the current operation.
  // Other commands and flags are dropped.
  const char* bar = command == mvc::kOpenManager               ? "LoadWizardProgress"
                    : command == mvc::kApply && flag == 0       ? "OverallProgress"
                    : command == mvc::kApply && flag == 1       ? "OperationProgress"
                                                                : nullptr;
  if (!bar) return;
  if (auto* w = findChild<QWidget*>(QLatin1String(bar))) w->setProperty("value", percent);
}

void COBCWizard::OnCommentText(unsigned command, const QString& text) {
  const char* label = command == mvc::kOpenManager ? "InitComment" : command == mvc::kApply ? "EndWizardComment" : nullptr;
  if (!label) return;
  if (auto* l = findChild<QLabel*>(QLatin1String(label))) l->setText(text);
}

void COBCWizard::OnApplyComplete(unsigned long result) {
  // The last page tells what was done: the engine's last comment belongs to
  // the work it did after the copy (reading the disks again).
  if (result == 0)
    if (auto* l = findChild<QLabel*>("EndWizardComment"))
      l->setText(tr("Hard disk %1 has been copied to hard disk %2.").arg(sourceNumber).arg(targetNumber));
  auto* autoClose = findChild<QCheckBox*>("chkAutoClose");
  // Closing without a further click happens only on success. A failure goes to the base class even
  // when the box is checked.
  if (result == 0 && autoClose && autoClose->isChecked()) {
    SetResult(0);
    accept();
    return;
  }
  CQRVWizard::OnApplyComplete(result);
}

int COBCWizard::OnCriticalEvent(unsigned command, int question, int additional) {
  // Masking out bit 4 lets additional values 0 and 4 through, so question 1 is answered with 1
  // without asking the user. A value of 5 leaves 1 after the mask and goes to the base class.
  if (question == 1 && (additional & ~4) == 0) return 1;
  return CQRVWizard::OnCriticalEvent(command, question, additional);
}

std::uint32_t COBCWizard::SetDiskMapItemProperties(CUDRItem* item, const QVariant& id, const QVariant& callerValue,
                                                   unsigned type) {
  if (const std::uint32_t e = CQRVWizard::SetDiskMapItemProperties(item, id, callerValue, type)) return e;
  // Must follow the base call, so that states it may have set are cleared for this wizard's maps.
  item->SetItemPossibleStates(0);
  return 0;
}

// ---- model ------------------------------------------------------------------------------------

IWizardModel* COBCModel::Create() {
  auto* model = new COBCModel();
  // The caller receives the model with one reference already taken and has to release it.
  model->AddRef();
  return model;
}

bool COBCModel::CanExecute() {
  if (!CWizardModelCore::CanExecute()) return false;
  CMVCRepositoryBase* r = Repository();
  QVariant list, number;
  if (!r || r->GetValue(mvc::kPropRootOperations, r->GetQRVRootID(), &list) != 0) return false;
  (void)r->GetValue(mvc::kPropRootState, r->GetQRVRootID(), &number);
  // If the root lists operations, its state must be 0 for the wizard to run; with an empty list
  // the state does not matter.
  if (!list.value<QList<QVariant>>().isEmpty()) return number.toUInt() == 0;
  return true;
}

bool COBCModel::HasSuitableObjects() {
  if (!CWizardModelCore::HasSuitableObjects()) return false;
  QSharedPointer<QVector<QVariant>> suitable;
  GetSuitableObjects(&suitable);
  // One disk to read and one to write. Only the number is tested here; whether one of them is
  // empty is settled later in ChooseDisk, so two full disks can pass and still end on the error
  // page.
  return suitable && suitable->size() >= 2;
}

bool COBCModel::CheckErroneousVolumes() {
  if (!CWizardModelCore::CheckErroneousVolumes()) return false;
  const QBitArray caps = PendingDiskCaps(), state = PendingDiskState();
  const auto bit = [](const QBitArray& b, int i) { return i < b.size() && b.testBit(i); };
  // The capability alone decides. The state bits below only pick the reason shown, with dynamic
  // tested before GPT, so a disk that is both is reported as dynamic.
  if (bit(caps, mvc::kCapCopyDisk)) return true;
  const char* reason = bit(state, mvc::kStateDynamic)
                           ? "This is dynamic disk. This wizard cannot work with dynamic disks. We are sorry for "
                             "inconvenience."
                       : bit(state, mvc::kStateGpt)
                           ? "This is GPT disk. This wizard cannot work with GPT disks. We are sorry for inconvenience."
                           : "This disk cannot be copied.";
  AddUnusableObject(PendingDiskId(), QCoreApplication::translate("COBCWizard", reason));
  return false;
}
