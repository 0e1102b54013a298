// The title bar, the task label, the static tip, the section delimiter and
// the task button, driven as forms and users drive them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/commctls/AppTextBrowser.h"
#include "qt_ui/lib/holvane/commctls/Delimiter.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

TEST(TitleBar, ButtonsSeparatorsAndTheCloseMode) {
  holvanetest::App();
  QWidget parent;
  auto* bar = qobject_cast<CTitleBar*>(CreateRegisteredWidget("CTitleBar", &parent, "title"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->minimumHeight(), 14);  // no buttons
  bar->setProperty("CaptionButtons", QByteArray("pin.png,,_SEPARATOR,close.png"));
  ASSERT_EQ(bar->Buttons().size(), 2);
  ASSERT_EQ(bar->Items().size(), 3);
  EXPECT_EQ(bar->Items()[1], nullptr);
  EXPECT_EQ(bar->property("CaptionButtons").toByteArray(), "pin.png,_SEPARATOR,close.png");
  QSignalSpy clicked(bar, qOverload<int>(&CTitleBar::TitleButtonClicked));
  QSignalSpy closed(bar, &CTitleBar::CloseButtonClicked);
  bar->Buttons()[1]->click();
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked[0][0].toInt(), 1);

  bar->setProperty("CanClose", true);
  ASSERT_EQ(bar->Buttons().size(), 1);
  bar->Buttons()[0]->click();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(clicked.count(), 1);
  bar->setProperty("CanClose", false);
  EXPECT_EQ(bar->Buttons().size(), 2);
}

// A caption icon is drawn whole: the bar grows to hold it, lying or
// standing, and its last row of pixels shows on the bar.
TEST(TitleBar, TheCaptionIconIsNeverCut) {
  holvanetest::App();
  for (CTitleBar::TITLE_DIRECTION direction : {CTitleBar::TITLE_HORIZONTAL, CTitleBar::TITLE_VERTICAL}) {
    QWidget parent;
    CTitleBar bar(&parent, "title");
    bar.SetTitleDirection(direction);
    QPixmap icon(16, 16);
    icon.fill(Qt::red);
    bar.SetCaptionIcon(icon);
    const int thickness = direction == CTitleBar::TITLE_HORIZONTAL ? bar.minimumHeight() : bar.minimumWidth();
    EXPECT_GE(thickness, 20) << direction;
    bar.resize(direction == CTitleBar::TITLE_HORIZONTAL ? QSize(200, thickness) : QSize(thickness, 200));
    const QImage shot = bar.grab().toImage();
    // The icon's far edge, 17 pixels in from where it starts.
    const QPoint edge = direction == CTitleBar::TITLE_HORIZONTAL ? QPoint(3, 17) : QPoint(17, 200 - 4);
    EXPECT_EQ(shot.pixelColor(edge), QColor(Qt::red)) << direction;
  }
}

TEST(TitleBar, LongCaptionsAreShortenedAndFocusMakesItActive) {
  holvanetest::App();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* bar = new CTitleBar(&window, "bar");
  auto* edit = new QLineEdit(&window);
  QWidget outside;
  auto* other = new QLineEdit(&outside);
  layout->addWidget(bar);
  layout->addWidget(edit);
  window.resize(200, 80);
  window.show();
  outside.show();
  bar->SetCaptionString(QString("A caption far too long for the bar ").repeated(4));
  EXPECT_TRUE(bar->ShownCaption().endsWith("...")) << bar->ShownCaption().toStdString();
  EXPECT_FALSE(bar->IsActive());
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  edit->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  EXPECT_TRUE(bar->IsActive());
  outside.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&outside));
  other->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  EXPECT_FALSE(bar->IsActive());
  bar->SetTrackFocus(false);
  EXPECT_TRUE(bar->IsActive());
}

TEST(TaskDlgLabel, LinksAreReportedNeverFollowed) {
  holvanetest::App();
  CTaskDlgLabel label(nullptr, "task");
  label.SetCaption("Heading");
  EXPECT_EQ(label.CaptionLabel()->text(), "<b>Heading</b>");
  label.SetSubCaption("plain words");
  EXPECT_EQ(label.SubCaptionBrowser()->focusPolicy(), Qt::NoFocus);
  label.SetSubCaption("see <A HREF=\"tools\">tools</a>");
  EXPECT_EQ(label.SubCaptionBrowser()->focusPolicy(), Qt::TabFocus);
  // The caption shown: the alignment property cannot move the icon.
  label.SetIconVAlignment(CTaskDlgLabel::IconAlignmentBottom);
  EXPECT_EQ(label.IconVAlignment(), CTaskDlgLabel::IconAlignmentTop);
  label.SetHasCaption(false);
  label.SetIconVAlignment(CTaskDlgLabel::IconAlignmentBottom);
  EXPECT_EQ(label.IconVAlignment(), CTaskDlgLabel::IconAlignmentBottom);

  QSignalSpy links(&label, &CTaskDlgLabel::linkClicked);
  emit label.SubCaptionBrowser()->anchorClicked(QUrl("tools"));
  ASSERT_EQ(links.count(), 1);
  EXPECT_EQ(links[0][0].toString(), "tools");
  EXPECT_TRUE(label.SubCaptionBrowser()->source().isEmpty());
  // Narrower means taller.
  label.SetSubCaption(QString("many words in the text ").repeated(20));
  EXPECT_GT(label.ComputedSize(150).height(), label.ComputedSize(400).height());
}

TEST(StaticTip, LimitsShapeAndContextHelp) {
  holvanetest::App();
  QWidget page;
  auto* tip = new CStaticTip(&page, "tip");
  EXPECT_EQ(tip->Margin(), 5);
  tip->SetShadowWidth(7);
  tip->SetShadowWidth(-1);
  tip->SetArcSize(46);
  EXPECT_EQ(tip->ShadowWidth(), 3);
  EXPECT_EQ(tip->ArcSize(), 10);
  tip->SetShadowWidth(0);
  EXPECT_EQ(tip->Margin(), 5);  // kept through the rebuilt layout
  // Narrower than two arcs: square corners.
  EXPECT_EQ(tip->RoundPolygon(QRect(0, 0, 15, 40)).size(), 5);
  EXPECT_GT(tip->RoundPolygon(QRect(0, 0, 100, 40)).size(), 9);

  auto* edit = new QLineEdit(&page);
  edit->setWhatsThis("What the edit is for");
  auto* bare = new QLineEdit(&page);
  edit->installEventFilter(tip);
  bare->installEventFilter(tip);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  edit->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(tip->TipText(), "What the edit is for");
  EXPECT_TRUE(tip->isVisible());
  bare->setFocus();
  QApplication::processEvents();
  EXPECT_FALSE(tip->isVisible());
  // A fixed text switches the help off.
  tip->SetTipText("Fixed");
  tip->show();
  edit->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(tip->TipText(), "Fixed");
}

TEST(HDelimeter, ExpandsCollapsesAndObeysAVeto) {
  holvanetest::App();
  QWidget parent;
  auto* d = qobject_cast<CHDelimeter*>(CreateRegisteredWidget("CHDelimeter", &parent, "delim"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->CollapsedCaption(), "Delimeter text");
  d->SetCollapsedCaption("Show");
  QSignalSpy about(d, &CHDelimeter::AboutChangeState);
  QSignalSpy changed(d, &CHDelimeter::StateChanged);
  d->Expand(true);
  EXPECT_TRUE(d->Expanded());
  EXPECT_EQ(d->CurrentCaption(), "Show");  // no expanded caption
  EXPECT_EQ(d->ChevronName(), "shevron_up.png");
  d->SetExpandedCaption("Hide");
  EXPECT_EQ(d->CurrentCaption(), "Hide");

  bool veto = true;
  QObject::connect(d, &CHDelimeter::AboutChangeState, [&veto](bool, bool& allow) {
    if (veto) allow = false;
  });
  d->Toggle();
  EXPECT_TRUE(d->Expanded());
  EXPECT_EQ(changed.count(), 1);
  veto = false;
  parent.show();
  d->setFocus();
  QTest::keyClick(d, Qt::Key_Space);
  EXPECT_FALSE(d->Expanded());
  EXPECT_EQ(changed.count(), 2);

  d->SetIsExpandable(false);
  const int asked = about.count();
  d->Expand(true);
  EXPECT_EQ(about.count(), asked);
  EXPECT_FALSE(d->Expanded());
  d->SetIsExpandable(true);
  d->resize(300, 24);
  QTest::mouseClick(d, Qt::LeftButton, {}, d->ChevronRect().center());
  EXPECT_TRUE(d->Expanded());
}

TEST(TaskButton, MarkupFromCaptionAndSubCaption) {
  holvanetest::App();
  CTaskButton b(nullptr, "task");
  b.setText("&Retry the operation");
  EXPECT_EQ(b.Markup(), "<b><u>R</u>etry the operation</b>");
  b.SetSubCaption("Try again");
  EXPECT_EQ(b.Markup(), "<b><u>R</u>etry the operation</b><br>Try again");
  b.SetNoWrap(true);
  EXPECT_EQ(b.Markup(), "<nobr><b><u>R</u>etry the operation</b></nobr><br><nobr>Try again</nobr>");
  CTaskButton only(nullptr, "only");
  only.SetSubCaption("Only this");
  EXPECT_EQ(only.Markup(), "Only this");
  EXPECT_GT(b.sizeHint().height(), 16);

  b.setEnabled(false);
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(&b, &enter);
  EXPECT_FALSE(b.IsHovered());
  b.setEnabled(true);
  QApplication::sendEvent(&b, &enter);
  EXPECT_TRUE(b.IsHovered());
}

}  // namespace
