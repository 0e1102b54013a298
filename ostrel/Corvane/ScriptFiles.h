#pragma once
// Script files of tasks and templates: they must lie in the store folder,
// where the client agents reach them. A script chosen elsewhere is copied
// there, at OK, after the user agreed.
#include <QString>

class QLineEdit;
class QPushButton;
class QWidget;

// The folder of the open store, without a trailing separator, and a folder
// chosen in the options dialog for the next start (empty until then).
QString& CurrentStoragePath();
QString& PendingStoragePath();

struct ScriptState {
  QString chosenPath;
  QString copySource;
  QString scriptPath;
  bool copyPending = false;
};

QString CheckScriptFile(const QString& path, QWidget* parent, QPushButton* ok, bool& copyPending, QString& copySource);
bool CopyScriptToStorage(const QString& source, const QString& destination, QWidget* parent);
// The Browse button of the three task dialogs.
void BrowseScript(QWidget* dialog, QLineEdit* field, QPushButton* ok, ScriptState* state);
// The script step of their OK: false ends the OK sequence (the dialog
// stays open). *script receives what the record names.
bool ScriptOkStep(QWidget* dialog, QLineEdit* field, QPushButton* ok, ScriptState* state, QString* script);
