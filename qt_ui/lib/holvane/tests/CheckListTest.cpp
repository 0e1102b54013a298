// The check-list control: how a toggle spreads through the tree, the
// object map, and what a repository change report does.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/Repository.h"
#include "qt_ui/lib/holvane/commctls/CheckList.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using S = CCheckListItem::State;

// A parent with three children, each with an id of its own.
struct Tree {
  bool app = holvanetest::App() != nullptr;
  CCheckListControl list;
  CCheckListItem* parent;
  CCheckListItem* kids[3];
  Tree() {
    list.AddColumn(CCheckListControl::kNoProperty, "Name", 0);
    parent = new CCheckListItem(&list, 1);
    for (int i = 0; i < 3; ++i) kids[i] = new CCheckListItem(parent, 10 + i);
  }
  std::vector<S> States() const { return {parent->state(), kids[0]->state(), kids[1]->state(), kids[2]->state()}; }
};

TEST(CheckList, ToggleSpreadsDownAndParentsShowAllNoneOrSome) {
  Tree t;
  QSignalSpy changed(&t.list, &CCheckListControl::ItemStateChanged);
  t.parent->activate();
  EXPECT_EQ(t.States(), (std::vector<S>{S::On, S::On, S::On, S::On}));
  EXPECT_EQ(changed.count(), 4);
  t.kids[1]->activate();
  EXPECT_EQ(t.States(), (std::vector<S>{S::NoChange, S::On, S::Off, S::On}));
  t.kids[0]->activate();
  t.kids[2]->activate();
  EXPECT_EQ(t.States(), (std::vector<S>{S::Off, S::Off, S::Off, S::Off}));

  // A click on a NoChange item never leaves it NoChange.
  t.kids[0]->activate();
  ASSERT_EQ(t.parent->state(), S::NoChange);
  t.parent->activate();
  EXPECT_EQ(t.States(), (std::vector<S>{S::On, S::On, S::On, S::On}));

  // Programmatic states outside a toggle say nothing.
  changed.clear();
  t.kids[0]->setOn(false);
  EXPECT_EQ(t.parent->state(), S::NoChange);
  EXPECT_EQ(changed.count(), 0);
}

TEST(CheckList, WithoutAutoParentStateAllCheckedChildrenLeaveTheParentUndecided) {
  Tree t;
  t.list.SetAutoChangeParentState(false);
  for (CCheckListItem* k : t.kids) k->activate();
  EXPECT_EQ(t.parent->state(), S::NoChange);
  for (CCheckListItem* k : t.kids) k->activate();
  EXPECT_EQ(t.parent->state(), S::Off);
}

TEST(CheckList, DisabledLeavesKeepTheirStateAndDoNotCount) {
  Tree t;
  t.kids[2]->SetItemEnabled(false);
  auto* grandchild = new CCheckListItem(t.kids[1], 20);
  t.kids[1]->SetItemEnabled(false);
  t.parent->activate();
  // The disabled leaf stays Off and does not make the parent NoChange; the
  // disabled child with children keeps its state, its own child follows.
  EXPECT_EQ(t.States(), (std::vector<S>{S::On, S::On, S::Off, S::Off}));
  EXPECT_EQ(grandchild->state(), S::On);
  t.kids[1]->setState(S::On);
  t.kids[0]->activate();
  t.kids[0]->activate();
  EXPECT_EQ(t.parent->state(), S::On);
}

TEST(CheckList, NewChildrenTakeADecidedParentsState) {
  Tree t;
  QSignalSpy changed(&t.list, &CCheckListControl::ItemStateChanged);
  t.kids[0]->setOn(true);
  t.kids[1]->setOn(true);
  t.kids[2]->setOn(true);
  ASSERT_EQ(t.parent->state(), S::On);
  changed.clear();
  auto* late = new CCheckListItem(t.parent, 13);
  EXPECT_EQ(late->state(), S::On);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QTreeWidgetItem*>(), late);
  t.kids[0]->setOn(false);
  changed.clear();
  auto* undecided = new CCheckListItem(t.parent, 14);
  EXPECT_EQ(undecided->state(), S::Off);
  EXPECT_EQ(changed.count(), 0);
}

TEST(CheckList, AClickOnTheBoxIsTheUsersToggle) {
  Tree t;
  t.list.resize(300, 200);
  t.list.show();
  t.parent->setExpanded(true);
  QSignalSpy changed(&t.list, &CCheckListControl::ItemStateChanged);
  // Space on the current item toggles its box through the view.
  t.list.setCurrentItem(t.kids[0]);
  t.list.setFocus();
  QTest::keyClick(&t.list, Qt::Key_Space);
  EXPECT_EQ(t.States(), (std::vector<S>{S::NoChange, S::On, S::Off, S::Off}));
  EXPECT_EQ(changed.count(), 2);
}

struct Repo : CMVCRepositoryBase {
  QMap<int, QString> names;
  QMap<int, bool> containers;
  unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) override {
    if (property == kPropHasChildren && containers.contains(id.toInt())) return *value = containers[id.toInt()], 0;
    return holvaneerr::kNotSupported;
  }
  void GetValues(const QVector<unsigned>& properties, const QVariant& id, QVector<QVariant>& values) override {
    for (unsigned p : properties) values << QString("%1:%2").arg(names.value(id.toInt())).arg(p);
  }
  unsigned long ExecuteCommand(unsigned, const QVariant&, const CMVCCommandArg*, unsigned) override { return 0; }
  CMVCObject* GetObjectByID(const QVariant&) override { return nullptr; }
  QVariant GetQRVRootID() override { return QVariant(); }
  QMutex* GetMutex() override { return nullptr; }
};

TEST(CheckList, BoundItemsReadTheRepositoryAndChangeReportsRereadThem) {
  holvanetest::App();
  Repo repo;
  repo.names = {{1, "disk"}, {2, "part"}};
  repo.containers = {{1, true}};
  CCheckListControl list;
  list.AddColumn(100, "Name", 0);
  list.AddColumn(101, "Size", 0);
  auto* unbound = new CCheckListItem(&list, 2);
  EXPECT_EQ(unbound->text(0), "");
  list.BindToController(nullptr, &repo);
  auto* disk = new CCheckListItem(&list, 1);
  EXPECT_EQ(disk->text(0), "disk:100");
  EXPECT_EQ(disk->text(1), "disk:101");
  EXPECT_EQ(disk->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
  EXPECT_EQ(list.FindItem(1), disk);

  QSignalSpy read(&list, &CCheckListControl::ReadObjectContent);
  repo.names[1] = "renamed";
  list.OnObjectChanged(1, 0x1);
  EXPECT_EQ(disk->text(0), "disk:100");
  EXPECT_EQ(read.count(), 0);
  list.OnObjectChanged(1, 0x6);
  EXPECT_EQ(disk->text(0), "renamed:100");
  EXPECT_EQ(read.count(), 1);
  list.OnObjectChanged(99, 0x6);
  EXPECT_EQ(read.count(), 1);

  // Two items of one id: the later one is mapped; either going unmaps it.
  auto* twin = new CCheckListItem(&list, 1);
  EXPECT_EQ(list.FindItem(1), twin);
  delete disk;
  EXPECT_EQ(list.FindItem(1), nullptr);
  delete twin;
  EXPECT_EQ(list.FindItem(2), unbound);
  list.DeleteAllItems();
  EXPECT_EQ(list.FindItem(2), nullptr);
}

TEST(CheckList, LogModeUnbindsAndAddsItsColumnsAndFormsBuildTheControlByName) {
  holvanetest::App();
  Repo repo;
  QWidget parent;
  QWidget* made = CreateRegisteredWidget("CCheckListControl", &parent, "m_list");
  auto* list = qobject_cast<CCheckListControl*>(made);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->objectName(), "m_list");
  EXPECT_EQ(list->sizeHint(), QSize(0, 50));
  list->BindToController(nullptr, &repo);
  list->setProperty("LogMode", true);
  EXPECT_FALSE(list->IsBound());
  ASSERT_EQ(list->columnCount(), 2);
  EXPECT_EQ(list->headerItem()->text(0), "State");
  EXPECT_EQ(list->headerItem()->text(1), "Message");
  EXPECT_EQ(list->ColumnProperties(), (QVector<unsigned>{0xFFFFFFFFu, 0xFFFFFFFFu}));
  EXPECT_EQ(CCheckListItem::GetItem(new QTreeWidgetItem(list)), nullptr);
}

TEST(CheckList, GradientBackgroundFollowsTheHeightButNotAHeightOfOne) {
  holvanetest::App();
  CCheckListControl list;
  list.resize(100, 80);
  list.setProperty("DrawBkMode", CCheckListControl::eDrawBkModeGradient);
  ASSERT_FALSE(list.BackgroundPixmap().isNull());
  EXPECT_EQ(list.BackgroundPixmap().height(), 80);
  list.show();
  list.resize(100, 120);
  QCoreApplication::processEvents();
  EXPECT_EQ(list.BackgroundPixmap().height(), 120);
  list.resize(100, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(list.BackgroundPixmap().height(), 120);
}

}  // namespace
