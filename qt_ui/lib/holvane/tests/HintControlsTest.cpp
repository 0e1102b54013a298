// The hint line edit and the hyperlink label.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

TEST(HintControls, TheHintShowsOnlyOnAnEmptyUnfocusedEditableEdit) {
  holvanetest::App();
  QWidget window;
  auto* edit = qobject_cast<CLineEdit*>(CreateRegisteredWidget("CLineEdit", &window, "m_name"));
  ASSERT_NE(edit, nullptr);
  auto* other = new QLineEdit(&window);
  edit->setProperty("HintText", "Type a name");
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus();
  EXPECT_TRUE(edit->HintShown());
  edit->setFocus();
  EXPECT_FALSE(edit->HintShown());
  other->setFocus();
  edit->setText("x");
  EXPECT_FALSE(edit->HintShown());
  edit->clear();
  edit->setReadOnly(true);
  EXPECT_FALSE(edit->HintShown());

  // Read-only takes the window colour, unless asked not to.
  EXPECT_EQ(edit->palette().color(QPalette::Base), QApplication::palette(edit).color(QPalette::Window));
  CLineEdit keep;
  keep.SetChangeBkInRoMode(false);
  const QColor base = keep.palette().color(QPalette::Base);
  keep.setReadOnly(true);
  EXPECT_EQ(keep.palette().color(QPalette::Base), base);
}

TEST(HintControls, AHyperlinkLabelReportsClicksInsideItsLinkOnly) {
  holvanetest::App();
  QWidget window;
  auto* label = qobject_cast<CLabelEx*>(CreateRegisteredWidget("CLabelEx", &window, "m_link"));
  ASSERT_NE(label, nullptr);
  label->setText("Details");
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->SetHyperLinkMode(true);
  label->resize(400, 40);
  window.resize(420, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(label->focusPolicy(), Qt::TabFocus);
  QSignalSpy plain(label, qOverload<>(&CLabelEx::Clicked));
  QSignalSpy withHref(label, qOverload<const QString&>(&CLabelEx::Clicked));
  const QRect link = label->LinkRect();
  ASSERT_FALSE(link.isEmpty());
  ASSERT_LT(link.right(), 300);
  QTest::mouseClick(label, Qt::LeftButton, {}, link.center());
  EXPECT_EQ(plain.count(), 1);
  EXPECT_EQ(withHref.count(), 0);
  QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(390, link.center().y()));
  EXPECT_EQ(plain.count(), 1);

  label->setProperty("HRef", QByteArray("more_info"));
  label->setFocus();
  QTest::keyClick(label, Qt::Key_Space);
  EXPECT_EQ(plain.count(), 2);
  ASSERT_EQ(withHref.count(), 1);
  EXPECT_EQ(withHref.at(0).at(0).toString(), "more_info");

  QTest::mouseMove(label, link.center());
  EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
  label->setEnabled(false);
  EXPECT_NE(label->cursor().shape(), Qt::PointingHandCursor);

  // Hot links are underlined only while the pointer is over them.
  label->SetHotLinkMode(true);
  EXPECT_TRUE(label->Underlined());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(label, &leave);
  EXPECT_FALSE(label->Underlined());
}

}  // namespace
