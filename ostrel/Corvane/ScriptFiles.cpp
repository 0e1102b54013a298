// Script files of tasks and templates.
#include "ostrel/Corvane/ScriptFiles.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#include "kadrem/src/StoreScript.h"
#include "ostrel/Corvane/KadremLayer.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {
QString TrScriptFiles(const char* text) { return QCoreApplication::translate("ScriptFiles", text); }
QString Dotted(const QString& text) { return GetDottedString(text, QApplication::font(), 250, 1); }

// Cleaned, in the platform's separators (the store folder's own form here).
QString Normalise(const QString& path) { return QDir::toNativeSeparators(QDir::cleanPath(path)); }

// Inside the store folder itself: a sibling whose name merely begins with
// the store's name is outside, where the agents do not look.
bool InStore(const QString& path) {
  const QString store = CurrentStoragePath();
  if (store.isEmpty()) return false;
  const QString prefix = store.endsWith(QDir::separator()) ? store : store + QDir::separator();
  return path.startsWith(prefix);
}
}  // namespace

QString& CurrentStoragePath() {
  static QString path;
  return path;
}

QString& PendingStoragePath() {
  static QString path;
  return path;
}

QString CheckScriptFile(const QString& path, QWidget* parent, QPushButton* ok, bool& copyPending, QString& copySource) {
  const QString normal = Normalise(path);
  if (normal.isEmpty() || normal == QStringLiteral(".") || !QFileInfo(normal).isFile()) {
    if (!copyPending)
      VandrelMsgBox(parent, TrScriptFiles("File <nobr>\"%1\"</nobr> does not exist").arg(Dotted(normal)),
                    TrScriptFiles("Please specify another script file name."), QString(), QString(), kIconWarning,
                    kBtnOk | kMsgBtnDefault | kMsgBtnEscape, 0, 0, QString(), nullptr);
    return QString();
  }
  if (InStore(normal)) return normal;
  copyPending = false;
  const QString name = QFileInfo(normal).fileName();
  const QString destination = CurrentStoragePath() + QDir::separator() + name;
  QString text, details;
  if (QFileInfo::exists(destination)) {
    details = TrScriptFiles("The Ostrel Storage already contains file named <nobr><b>\"%1\"</b></nobr>.").arg(Dotted(name));
    text = TrScriptFiles("Would you like to replace the file ?");
  } else {
    details = TrScriptFiles("The file <nobr><b>\"%1\"</b></nobr> needs to be copied to the Ostrel Storage.").arg(Dotted(normal));
    text = TrScriptFiles("Would you like to copy the file ?");
  }
  if (VandrelMsgBox(parent, text, details, QString(), QString(), kIconWarning, kBtnYes | kMsgBtnDefault,
                    kBtnNo | kMsgBtnEscape, 0, QString(), nullptr) == int(kBtnYes)) {
    copyPending = true;
    copySource = normal;
    return destination;
  }
  if (ok) ok->setEnabled(false);
  return QString();
}

bool CopyScriptToStorage(const QString& source, const QString& destination, QWidget* parent) {
  if (destination.isEmpty()) return false;
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) {
    IssueErrorMessage(parent, TrScriptFiles("Could not open file <b>\"%1\"</b> for reading: %2")
                                  .arg(source, QCoreApplication::translate("QFile", in.errorString().toUtf8())));
    return false;
  }
  if (quint64(in.size()) > kMaxScriptBytes) {
    IssueErrorMessage(parent, TrScriptFiles("File <b>\"%1\"</b> is too large").arg(source));
    return false;
  }
  in.close();
  // The store's copy writes a scratch file and renames it into place, so a
  // failed copy never leaves a script cut short.
  std::string inStore;
  const std::uint32_t r = CopyScriptIntoStore(QFile::encodeName(CurrentStoragePath()).toStdString(),
                                              QFile::encodeName(source).toStdString(), &inStore);
  if (r == 0 && QFileInfo(QFile::decodeName(inStore.c_str())) == QFileInfo(destination)) return true;
  if (r == 223) {
    IssueErrorMessage(parent, TrScriptFiles("File <b>\"%1\"</b> is too large").arg(source));
    return false;
  }
  if (r == 2 || r == 3 || r == 5) {
    IssueErrorMessage(parent, TrScriptFiles("Could not open file <b>\"%1\"</b> for writing: %2")
                                  .arg(destination, GetSystemErrorText(unsigned(r))));
    return false;
  }
  IssueConsoleError(parent, OSTREL_E_NOT_COPIED);
  return false;
}

void BrowseScript(QWidget* dialog, QLineEdit* field, QPushButton* ok, ScriptState* state) {
  QString start = state->chosenPath;
  if (start.isEmpty()) start = CurrentStoragePath();
  if (start.isEmpty()) start = QDir::homePath();
  start = QFileInfo(start).absoluteFilePath();
  const QString file = QFileDialog::getOpenFileName(
      dialog, TrScriptFiles("Choose a script file"), start,
      TrScriptFiles("Vandrel script files (*.qtv)") + QStringLiteral(";;") + TrScriptFiles("All files (*.* *)"));
  if (file.isEmpty()) return;
  state->chosenPath = file;
  state->scriptPath = CheckScriptFile(file, dialog, ok, state->copyPending, state->copySource);
  field->setText(state->scriptPath);
}

bool ScriptOkStep(QWidget* dialog, QLineEdit* field, QPushButton* ok, ScriptState* state, QString* script) {
  *script = field->text();
  const QString result = CheckScriptFile(field->text(), dialog, ok, state->copyPending, state->copySource);
  if (!result.isEmpty()) state->scriptPath = result;
  if (state->copyPending) {
    *script = state->scriptPath;
    if (!CopyScriptToStorage(state->copySource, state->scriptPath, dialog)) {
      field->clear();
      state->scriptPath.clear();
      return false;
    }
    return true;
  }
  if (result.isEmpty()) {
    field->clear();
    state->scriptPath.clear();
    return false;
  }
  return true;
}
