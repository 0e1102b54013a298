#pragma once
// The pieces the console's dialogs are built of: the heading label, named
// buttons, edits and two-column lists, the button row, the task fields the
// new-task and task-properties dialogs share, and the shell call whose
// failure is shown to the user.
#include <QIcon>
#include <QString>

class CSchedulerOptions;
class CTaskDlgLabel;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QWidget;

namespace corvanedialogs {

inline const QString kNotCategorized = QStringLiteral("Not Categorized");

QString ShortName();
QIcon Icon(const char* name);
CTaskDlgLabel* Header(QWidget* parent, const char* name, const char* icon, const QString& caption,
                      const QString& sub);
QPushButton* Button(QWidget* parent, const char* name, const QString& text);
QLineEdit* Edit(QWidget* parent, const char* name, int maxLength = 0);
QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel);
QTreeWidget* TwoColumnList(QWidget* parent, const char* name);
void ShowShellError(QWidget* parent, const QString& program, const QString& parameter);

// The library's scheduling control, with the schedule kinds the console's
// task record holds: no start-up, log-on, idle or cyclic triggers, and none
// of the backup wizards' shutdown and name choices.
CSchedulerOptions* NewScheduler(QWidget* parent);

// The task fields the new-task and task-properties dialogs share: name,
// description, script with its button, schedule and obsolescence time,
// from the row given on.
struct TaskFields {
  QLineEdit *name, *description, *file;
  CSchedulerOptions* scheduler;
  QSpinBox* obsolete;
};

TaskFields AddTaskFields(QWidget* parent, QGridLayout* grid, int row, QPushButton* scriptButton);

}  // namespace corvanedialogs
