// The pieces the console's dialogs are built of.
#include "ostrel/Corvane/DialogWidgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

namespace corvanedialogs {

QString ShortName() { return QObject::tr("<ProductShortName>"); }
QIcon Icon(const char* name) { return QIcon(corvaneimages::Pixmap(name)); }

CTaskDlgLabel* Header(QWidget* parent, const char* name, const char* icon, const QString& caption,
                      const QString& sub) {
  auto* label = new CTaskDlgLabel(parent, name);
  label->SetIcon(icon);
  label->SetCaption(caption);
  label->SetSubCaption(sub);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  return label;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

QLineEdit* Edit(QWidget* parent, const char* name, int maxLength) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  if (maxLength) e->setMaxLength(maxLength);
  return e;
}

QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  if (ok) row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

QTreeWidget* TwoColumnList(QWidget* parent, const char* name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setHeaderLabels({QObject::tr("Name"), QObject::tr("Description")});
  list->setRootIsDecorated(false);
  list->setAllColumnsShowFocus(true);
  list->header()->setStretchLastSection(true);
  return list;
}

void ShowShellError(QWidget* parent, const QString& program, const QString& parameter) {
  QString error;
  if (!ShellExecuteFile(program, parameter, QString(), &error)) IssueErrorMessage(parent, error);
}

CSchedulerOptions* NewScheduler(QWidget* parent) {
  auto* s = new CSchedulerOptions(parent, "m_pScheduler");
  s->SetAllowedTriggerTypes(CSchedulerOptions::AVAILABLE_TRIGGER_ONCE | CSchedulerOptions::AVAILABLE_TRIGGER_DAILY |
                            CSchedulerOptions::AVAILABLE_TRIGGER_WEEKLY | CSchedulerOptions::AVAILABLE_TRIGGER_MONTHLY);
  s->SetCapabilities(CSchedulerOptions::CTL_HAS_END_DATE);
  return s;
}

TaskFields AddTaskFields(QWidget* parent, QGridLayout* grid, int row, QPushButton* scriptButton) {
  TaskFields f;
  f.name = Edit(parent, "m_leName");
  f.description = Edit(parent, "m_leDescription");
  f.file = Edit(parent, "m_leFileName");
  grid->addWidget(new QLabel(QObject::tr("Name:"), parent), row, 0);
  grid->addWidget(f.name, row, 1, 1, 2);
  grid->addWidget(new QLabel(QObject::tr("Description:"), parent), row + 1, 0);
  grid->addWidget(f.description, row + 1, 1, 1, 2);
  grid->addWidget(new QLabel(QObject::tr("Script File:"), parent), row + 2, 0);
  grid->addWidget(f.file, row + 2, 1);
  grid->addWidget(scriptButton, row + 2, 2);
  grid->addWidget(new QLabel(QObject::tr("<nobr><b>Scheduling:</b>"), parent), row + 3, 0, 1, 3);
  f.scheduler = NewScheduler(parent);
  grid->addWidget(f.scheduler, row + 4, 0, 1, 3);
  auto* obsolete = new QHBoxLayout;
  obsolete->addWidget(new QLabel(QObject::tr("Become obsolete after:"), parent));
  f.obsolete = new QSpinBox(parent);
  f.obsolete->setObjectName(QStringLiteral("m_ObsoleteAfter"));
  f.obsolete->setRange(1, 99);
  f.obsolete->setValue(15);
  obsolete->addWidget(f.obsolete);
  obsolete->addWidget(new QLabel(QObject::tr("minute(s)"), parent));
  obsolete->addStretch();
  grid->addLayout(obsolete, row + 5, 0, 1, 3);
  return f;
}

}  // namespace corvanedialogs
