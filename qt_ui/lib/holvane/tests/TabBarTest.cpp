// The tab bar: its own tab list, accelerators, selection, scrolling and
// clicks on the slanted tabs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

TEST(TabBarEx, SampleTabsAccelerators) {
  holvanetest::App();
  QWidget parent;
  auto* bar = qobject_cast<CTabBarEx*>(CreateRegisteredWidget("CTabBarEx", &parent, "m_HTabBar"));
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->count(), 3);
  EXPECT_EQ(bar->tabAt(1)->label, "Page &two (with icon)");
  EXPECT_EQ(bar->currentTab(), 0);  // the first tab added lies on top of the stack's end
  EXPECT_NE(CreateRegisteredWidget("CHTabBar", &parent, "plain"), nullptr);
  bar->removeAllTabs();
  EXPECT_EQ(bar->count(), 0);
  EXPECT_EQ(bar->currentTab(), -1);

  // "&&" is one literal ampersand; "&L" makes L the accelerator.
  const int id = bar->addTab(new CTab("Disks && &Layout"));
  EXPECT_EQ(id, 0);
  const QFontMetrics fm(bar->font());
  EXPECT_EQ(bar->LabelWidth("Disks && &Layout"), fm.horizontalAdvance("Disks & Layout") + 5);
  const int other = bar->addTab(new CTab("&Other"));
  bar->resize(400, bar->sizeHint().height());
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&parent));
  QSignalSpy selected(bar, &CTabBarEx::selected);
  bar->setCurrentTab(other);
  ASSERT_EQ(selected.count(), 1);
  QTest::keyClick(&parent, Qt::Key_L, Qt::AltModifier);
  ASSERT_EQ(selected.count(), 2);
  EXPECT_EQ(selected[1][0].toInt(), id);
}

TEST(TabBarEx, DisablingAndRemovingTheCurrentTab) {
  holvanetest::App();
  CTabBarEx bar;
  bar.removeAllTabs();
  const int a = bar.addTab(new CTab("Alpha"));
  const int b = bar.addTab(new CTab("Beta"));
  const int c = bar.addTab(new CTab("Gamma"));
  bar.resize(500, 30);
  bar.setCurrentTab(b);
  QSignalSpy selected(&bar, &CTabBarEx::selected);
  bar.setTabEnabled(b, false);
  ASSERT_EQ(selected.count(), 1);
  const int moved = selected[0][0].toInt();
  EXPECT_TRUE(moved == a || moved == c);
  EXPECT_EQ(bar.currentTab(), moved);

  bar.setTabEnabled(b, true);
  bar.setCurrentTab(c);
  selected.clear();
  bar.removeTab(bar.tab(c));
  EXPECT_EQ(selected.count(), 0);
  EXPECT_NE(bar.currentTab(), c);
  EXPECT_NE(bar.currentTab(), -1);
}

TEST(TabBarEx, ClicksOnTheOverlapSelectNothingAndArrowsScroll) {
  holvanetest::App();
  CTabBarEx bar;
  bar.removeAllTabs();
  for (int i = 0; i < 12; ++i) bar.addTab(new CTab(QString("Tab number %1").arg(i)));
  bar.resize(bar.sizeHint().width() + 40, bar.sizeHint().height());
  bar.show();
  EXPECT_FALSE(bar.Scrolls());
  CTab* t0 = bar.tabAt(0);
  CTab* t1 = bar.tabAt(1);
  // Inside one tab only.
  EXPECT_EQ(bar.selectTab(QPoint(t0->r.left() + 30, t0->r.center().y())), t0);
  // The slanted strip the two share.
  const int overlapX = t1->r.left() + 5;
  const QPoint both(overlapX, t0->r.center().y());
  if (t0->shape->Contains(both) && t1->shape->Contains(both)) EXPECT_EQ(bar.selectTab(both), nullptr);
  QSignalSpy selected(&bar, &CTabBarEx::selected);
  QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(bar.tabAt(3)->r.left() + 30, bar.tabAt(3)->r.center().y()));
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected[0][0].toInt(), bar.tabAt(3)->id);

  bar.resize(300, bar.height());
  QApplication::processEvents();
  ASSERT_TRUE(bar.Scrolls());
  EXPECT_TRUE(bar.RightButton()->isVisible());
  EXPECT_TRUE(bar.LeftButton()->isVisible());
  bar.setCurrentTab(bar.tabAt(11)->id);
  EXPECT_LT(bar.tabAt(11)->r.right(), bar.LeftButton()->x());
  EXPECT_LT(bar.tabAt(0)->r.left(), 0);
  EXPECT_TRUE(bar.LeftButton()->isEnabled());
  bar.LeftButton()->click();
  // The tab brought back in sits 8 pixels in, unless it is the first.
  bool placed = false;
  for (int i = 1; i < 12; ++i)
    if (bar.tabAt(i)->r.left() == 8) placed = true;
  EXPECT_TRUE(placed);
}

TEST(TabBarEx, SidesTurnTheTabsAndKeepThemHittable) {
  holvanetest::App();
  CTabBarEx bar;
  bar.resize(60, 400);
  for (auto side : {CTabBarEx::OnRight, CTabBarEx::OnLeft, CTabBarEx::Below, CTabBarEx::Above}) {
    bar.setSide(side);
    const bool vertical = side == CTabBarEx::OnRight || side == CTabBarEx::OnLeft;
    EXPECT_EQ(bar.sizePolicy().horizontalPolicy(), vertical ? QSizePolicy::Fixed : QSizePolicy::Preferred);
    for (int i = 0; i < bar.count(); ++i) {
      CTab* t = bar.tabAt(i);
      ASSERT_TRUE(t->shape) << i;
      const QRect outline = t->shape->Points().boundingRect();
      // Turned tabs lie across the bar's height, upright ones along its width.
      if (vertical) EXPECT_GT(outline.height(), outline.width()) << side << " " << i;
      else EXPECT_GT(outline.width(), outline.height()) << side << " " << i;
    }
    const QImage shot = bar.grab().toImage();
    EXPECT_FALSE(shot.isNull());
  }
  bar.setShape(CTabBarEx::Shape(5));  // no such shape: nothing to draw
  EXPECT_FALSE(bar.tabAt(0)->shape);
  bar.grab();
}

}  // namespace
