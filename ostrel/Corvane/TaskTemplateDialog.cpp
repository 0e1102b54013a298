// The task-template dialog and the entries of the templates list it
// creates and changes.
#include "ostrel/Corvane/Dialogs.h"

#include <QComboBox>
#include <QCompleter>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "ostrel/Corvane/DialogWidgets.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

// ---- list entries ----

CTemplateItem::CTemplateItem(HKADREMTASK h, const OSTREL_TASK_INFO& r)
    : QListWidgetItem(Icon("624-business_object.png"), r.name, nullptr, kRttiTemplate), handle(h), record(r) {}

std::uint32_t CTemplateItem::Create(CKadremLayer* layer) {
  const std::uint32_t r = layer->AddTemplate(record, &handle);
  if (r == 0) {
    OSTREL_TASK_INFO stored = record;
    if (layer->GetTaskInfo(handle, &stored) == 0) record.guid = stored.guid;
  }
  return r;
}

// ---- task template ----

CNewTaskTemplateDlg::CNewTaskTemplateDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CNewTaskTemplateDlg"));
  setWindowTitle(QStringLiteral("Property of Task Template"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "_624-business_object.png", tr("Create a new  task template"),
                          tr("Please specify task name, script and category "));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Script:</b>"), this), 1, 0, 1, 3);
  m_leName = Edit(this, "m_leName");
  m_leName->setMinimumWidth(300);
  m_leDescription = Edit(this, "m_leDescription");
  m_cbCategory = new QComboBox(this);
  m_cbCategory->setObjectName(QStringLiteral("m_cbCategory"));
  m_cbCategory->setDuplicatesEnabled(false);
  m_leFileName = Edit(this, "m_leFileName");
  m_pbBrowse = Button(this, "m_pbBrowse", tr("&Browse..."));
  grid->addWidget(new QLabel(tr("Name:"), this), 2, 0);
  grid->addWidget(m_leName, 2, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Description:"), this), 3, 0);
  grid->addWidget(m_leDescription, 3, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Category:"), this), 4, 0);
  grid->addWidget(m_cbCategory, 4, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Script File:"), this), 5, 0);
  grid->addWidget(m_leFileName, 5, 1);
  grid->addWidget(m_pbBrowse, 5, 2);
  m_pbView = Button(this, "m_pbView", tr("&Edit Script..."));
  m_pbOk = Button(this, "m_pbOk", tr("C&reate"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  auto* row = ButtonRow(m_pbOk, m_pbCancel);
  row->insertWidget(0, m_pbView);
  grid->addLayout(row, 7, 0, 1, 3);
  setMinimumSize(519, 248);
  connect(m_pbCancel, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_Cancel);
  connect(m_pbOk, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_Ok);
  connect(m_leName, &QLineEdit::textChanged, this, &CNewTaskTemplateDlg::On_NameChanged);
  connect(m_pbBrowse, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_Browse);
  connect(m_leFileName, &QLineEdit::textChanged, this, &CNewTaskTemplateDlg::On_FileName_textChanged);
  connect(m_pbView, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_EditScript);
}

std::uint32_t CNewTaskTemplateDlg::Init(CKadremLayer* layer, CTemplateItem* entry, CTabBarEx* tabs) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  m_layer = layer;
  m_entry = entry;
  if (entry->GetHandle()) {
    cTaskDlgLabel1->SetCaption(tr("Change the Task Template"));
    m_pbOk->setText(tr("&Change"));
    m_leName->setText(entry->GetName());
    m_leDescription->setText(entry->GetDescription());
    m_script.scriptPath = entry->GetScript();
    m_leFileName->setText(m_script.scriptPath);
    m_record = entry->record;
  } else {
    m_record.status = KADREM_STATUS_ASSIGNED;
    m_create = true;
  }
  m_pbOk->setEnabled(!m_create);
  m_pbView->setVisible(!m_create);
  for (int i = 0; tabs && i < tabs->count(); ++i) m_cbCategory->addItem(tabs->tabAt(i)->label);
  m_cbCategory->setEditable(true);
  m_cbCategory->completer()->setCompletionMode(QCompleter::InlineCompletion);
  m_cbCategory->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^<>&]+")), m_cbCategory));
  m_cbCategory->setCurrentText(entry->GetCategory().isEmpty() ? kNotCategorized : entry->GetCategory());
  return 0;
}

void CNewTaskTemplateDlg::On_NameChanged(const QString& text) {
  m_pbOk->setEnabled(!m_leFileName->text().isEmpty() && !text.trimmed().isEmpty());
}

void CNewTaskTemplateDlg::On_FileName_textChanged(const QString& raw) {
  const QString text = raw.trimmed();
  m_pbOk->setEnabled(!text.isEmpty() && !m_leName->text().trimmed().isEmpty());
  m_pbView->setEnabled(!text.isEmpty());
}

void CNewTaskTemplateDlg::On_EditScript() { ShowShellError(this, QStringLiteral("notepad.exe"), m_leFileName->text()); }

void CNewTaskTemplateDlg::On_Ok() {
  QString script;
  if (!ScriptOkStep(this, m_leFileName, m_pbOk, &m_script, &script)) return;
  m_record.script = script;
  m_record.name = m_leName->text().trimmed();
  m_record.description = m_leDescription->text();
  const QString category = m_cbCategory->currentText();
  m_record.category = category == kNotCategorized ? QString() : category;
  m_entry->record = m_record;
  m_entry->setText(m_record.name);
  std::uint32_t r;
  if (!m_create) {
    r = m_entry->Save(m_layer);
  } else {
    r = m_entry->Create(m_layer);
    if (r == 0 && !m_record.category.isEmpty()) r = m_layer->SetTemplateCategory(m_entry->handle, m_record.category);
  }
  if (r == 0) {
    accept();
    return;
  }
  IssueConsoleError(this, r);
  m_pbOk->setEnabled(false);
  m_script.scriptPath.clear();
}
