// The change-client dialog and the group dialog.
#include "ostrel/Corvane/Dialogs.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ostrel/Corvane/DialogWidgets.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

// ---- change client ----

CChangeClientDlg::CChangeClientDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CChangeClientDlg"));
  setWindowTitle(QStringLiteral("Change"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "change_client32.png", tr("Change client properties?"),
                          tr("Please specify client name and description"));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 2);
  m_leName = Edit(this, "m_leName");
  m_leDescription = Edit(this, "m_leDescription");
  grid->addWidget(new QLabel(tr("Name:"), this), 1, 0);
  grid->addWidget(m_leName, 1, 1);
  grid->addWidget(new QLabel(tr("Description:"), this), 2, 0);
  grid->addWidget(m_leDescription, 2, 1);
  m_pbOk = Button(this, "m_pbOk", tr("C&hange"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 4, 0, 1, 2);
  setMinimumSize(301, 165);
}

std::uint32_t CChangeClientDlg::Init(CClientItem* item) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  client = item->Info();
  connect(m_leName, &QLineEdit::textChanged, this, &CChangeClientDlg::On_NameChanged);
  connect(m_pbOk, &QPushButton::clicked, this, &CChangeClientDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &CChangeClientDlg::On_Cancel);
  connect(m_leDescription, &QLineEdit::textChanged, this, &CChangeClientDlg::On_DescriptionChanged);
  m_leName->setText(client.displayName);
  m_leDescription->setText(client.description);
  return 0;
}

void CChangeClientDlg::On_NameChanged(const QString& text) {
  m_pbOk->setEnabled(!text.trimmed().isEmpty());
  changed = true;
}

void CChangeClientDlg::On_Ok() {
  client.displayName = m_leName->text().trimmed();
  client.description = m_leDescription->text();
  accept();
}

// ---- group ----

namespace {
class CGroupMemberItem : public QTreeWidgetItem {
 public:
  CGroupMemberItem(QTreeWidget* list, HKADREMCLIENT c, const QString& name, const QString& description)
      : QTreeWidgetItem(list), client(c) {
    setText(0, name);
    setText(1, description);
    setIcon(0, Icon("client16.png"));
  }
  HKADREMCLIENT client;
};
}  // namespace

CCreateGroupDlg::CCreateGroupDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CCreateGroupDlg"));
  setWindowTitle(QStringLiteral("Properties of Group"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "new_group32.png", tr("Create new group"),
                          tr("Please specify group name, description and computers that make up the group."));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Description:</b>"), this), 1, 0, 1, 3);
  m_leName = Edit(this, "m_leName");
  m_leDescription = Edit(this, "m_leDescription");
  auto* nameRow = new QFormLayout;
  nameRow->addRow(tr("Name:"), m_leName);
  nameRow->addRow(tr("Description:"), m_leDescription);
  grid->addLayout(nameRow, 2, 0, 2, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Available clients:</b>"), this), 4, 0);
  grid->addWidget(new QLabel(tr("<nobr><b>Clients in the group:</b>"), this), 4, 2);
  m_listViewAvailable = TwoColumnList(this, "m_listViewAvailable");
  m_listViewGroups = TwoColumnList(this, "m_listViewGroups");
  m_pbAdd = Button(this, "m_pbAdd", tr("&Add   >"));
  m_pbDelete = Button(this, "m_pbDelete", tr("<  &Remove"));
  m_pbAdd->setEnabled(false);
  m_pbDelete->setEnabled(false);
  auto* middle = new QVBoxLayout;
  middle->addStretch();
  middle->addWidget(m_pbAdd);
  middle->addWidget(m_pbDelete);
  middle->addStretch();
  grid->addWidget(m_listViewAvailable, 5, 0);
  grid->addLayout(middle, 5, 1);
  grid->addWidget(m_listViewGroups, 5, 2);
  m_pbOk = Button(this, "m_pbOk", tr("C&reate"));
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 7, 0, 1, 3);
  setMinimumSize(551, 425);
  connect(m_leName, &QLineEdit::textChanged, this, &CCreateGroupDlg::On_leName_textChanged);
  connect(m_pbCancel, &QPushButton::clicked, this, &CCreateGroupDlg::OnCancel);
  connect(m_pbOk, &QPushButton::clicked, this, &CCreateGroupDlg::OnOk);
  connect(m_pbAdd, &QPushButton::clicked, this, &CCreateGroupDlg::On_Add);
  connect(m_pbDelete, &QPushButton::clicked, this, &CCreateGroupDlg::On_Delete);
  connect(m_listViewAvailable, &QTreeWidget::itemDoubleClicked, this, &CCreateGroupDlg::On_Add);
  connect(m_listViewGroups, &QTreeWidget::itemDoubleClicked, this, &CCreateGroupDlg::On_Delete);
}

std::uint32_t CCreateGroupDlg::Init(CKadremLayer* layer, CGroupItem* item) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  m_layer = layer;
  if (item) {
    cTaskDlgLabel1->SetCaption(tr("Change the group"));
    cTaskDlgLabel1->SetIcon("group32.png");
    m_pbOk->setText(tr("&Change"));
    name = item->GetName();
    description = item->GetDescription();
    m_leName->setText(name);
    m_leDescription->setText(description);
    group = static_cast<HKADREMGROUP>(item->GetHandle());
  } else {
    m_leName->clear();
    m_pbOk->setEnabled(false);
    createMode = true;
  }
  m_listViewGroups->clear();
  QStringList members;
  HKADREMCLIENT c = nullptr;
  OSTREL_CLIENT_INFO info;
  if (group)
    for (std::uint32_t r = layer->FindFirstGroupClient(group, &c, &info); r == 0;
         r = layer->FindNextGroupClient(group, &c, &info)) {
      new CGroupMemberItem(m_listViewGroups, c, info.displayName, info.description);
      members << info.displayName;
    }
  if (m_listViewGroups->topLevelItemCount()) {
    m_listViewGroups->setCurrentItem(m_listViewGroups->topLevelItem(0));
    m_pbDelete->setEnabled(true);
  }
  m_listViewAvailable->clear();
  for (std::uint32_t r = layer->FindFirstClient(&c, &info); r == 0; r = layer->FindNextClient(&c, &info))
    if (!members.contains(info.displayName))
      new CGroupMemberItem(m_listViewAvailable, c, info.displayName, info.description);
  if (m_listViewAvailable->topLevelItemCount()) {
    m_listViewAvailable->setCurrentItem(m_listViewAvailable->topLevelItem(0));
    m_pbAdd->setEnabled(true);
  }
  return 0;
}

void CCreateGroupDlg::On_leName_textChanged(const QString& text) { m_pbOk->setEnabled(!text.trimmed().isEmpty()); }

void CCreateGroupDlg::Move(QTreeWidget* from, QTreeWidget* to, bool add) {
  auto* row = static_cast<CGroupMemberItem*>(from->currentItem());
  if (!row) return;
  auto* moved = new CGroupMemberItem(to, row->client, row->text(0), row->text(1));
  to->setCurrentItem(moved);
  if (group) {
    if (add)
      m_layer->AddClientToGroup(group, row->client);
    else
      m_layer->RemoveClientFromGroup(group, row->client);
    membersChanged = true;
  }
  delete row;
  (add ? m_pbDelete : m_pbAdd)->setEnabled(true);
  QTreeWidgetItem* next = from->currentItem();
  if (next) next->setSelected(true);
  (add ? m_pbAdd : m_pbDelete)->setEnabled(next != nullptr);
}

void CCreateGroupDlg::On_Add() { Move(m_listViewAvailable, m_listViewGroups, true); }
void CCreateGroupDlg::On_Delete() { Move(m_listViewGroups, m_listViewAvailable, false); }

void CCreateGroupDlg::OnOk() {
  name = m_leName->text().trimmed();
  description = m_leDescription->text();
  if (createMode) {
    OSTREL_GROUP_INFO info{name, description};
    const std::uint32_t r = m_layer->CreateGroup(info, &group);
    if (r != 0) {
      group = nullptr;
      IssueConsoleError(this, r);
      return;
    }
    for (int i = 0; i < m_listViewGroups->topLevelItemCount(); ++i) {
      m_layer->AddClientToGroup(group, static_cast<CGroupMemberItem*>(m_listViewGroups->topLevelItem(i))->client);
      membersChanged = true;
    }
  }
  accept();
}
