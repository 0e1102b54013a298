// The dialog frame's navigation and buttons, offscreen.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <set>

#include "qt_ui/lib/wizardlib/Wizard97.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"

namespace {

class Frame : public CWizard97 {
 public:
  Frame() : CWizard97(nullptr, "frame", 1, false) {}
  std::set<int> skipped;
  using CWizard97::showPage;

 protected:
  bool appropriate(int id) override { return !skipped.count(id); }
};

// Welcome (id 0), interior pages 1..n, completion (id 99).
constexpr int kWelcomePage = 0, kCompletionPage = 99;

void Build(Frame& f, int interior) {
  f.AddDecorativePage("Welcome", "First page", true, "Next to go on", QString(), &f, nullptr);
  f.AddDecorativePage("Done", "Last page", false, QString(), QString(), &f, nullptr);
  f.GetPageById(kWelcomePage)->SetPageId(kWelcomePage);
  for (int i = 1; i <= interior; ++i) f.AddInteriorPage(i, QString("Step %1").arg(i), "Sub", QString(), nullptr);
  // The completion page's own id, set after the interior pages went before it.
  f.findChild<CWizardPage*>("Wiz97CompletionPage")->SetPageId(kCompletionPage);
}

bool Shown(QPushButton* b) { return !b->isHidden(); }

TEST(Wizard97, NavigationSkipsPagesThatAreNotAppropriate) {
  wiztest::App();
  Frame f;
  Build(f, 3);
  ASSERT_EQ(f.PageCount(), 5);
  // Interior pages added after the completion page land before it.
  EXPECT_EQ(f.PageIdAt(4), kCompletionPage);
  EXPECT_EQ(f.PageIdAt(1), 1);
  std::vector<std::pair<int, int>> before, after;
  QObject::connect(&f, &CWizard97::BeforePageChanged, [&](int o, int n, bool&) { before.push_back({o, n}); });
  QObject::connect(&f, &CWizard97::AfterPageChanged, [&](int n, int o) { after.push_back({n, o}); });
  f.show();
  // The first show speaks of the first page as both old and new.
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], std::make_pair(0, 0));
  EXPECT_EQ(after[0], std::make_pair(0, 0));
  // Back is off on the first page even though its flag allows it.
  f.GetCurrentPage()->SetBackEnabled(true);
  EXPECT_FALSE(f.button(0)->isEnabled());

  f.skipped = {2};
  f.OnNextPage();
  EXPECT_EQ(f.CurrentPageId(), 1);
  f.OnNextPage();
  EXPECT_EQ(f.CurrentPageId(), 3);
  EXPECT_TRUE(f.button(0)->isEnabled());
  f.OnPrevPage();
  EXPECT_EQ(f.CurrentPageId(), 1);
  EXPECT_FALSE(f.ShowPageById(2));
  EXPECT_TRUE(f.ShowPageById(3));

  // A receiver that refuses keeps the page and its buttons.
  const bool nextBefore = f.button(1)->isEnabled();
  auto veto = QObject::connect(&f, &CWizard97::BeforePageChanged, [](int, int, bool& allow) { allow = false; });
  f.OnNextPage();
  EXPECT_EQ(f.CurrentPageId(), 3);
  EXPECT_EQ(f.button(1)->isEnabled(), nextBefore);
  QObject::disconnect(veto);
  // Past the last page: the change is announced with -1 and nothing moves.
  f.OnNextPage();
  EXPECT_EQ(f.CurrentPageId(), kCompletionPage);
  before.clear();
  f.OnNextPage();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], std::make_pair(kCompletionPage, -1));
  EXPECT_EQ(f.CurrentPageId(), kCompletionPage);
}

TEST(Wizard97, FinishIsShownWhereThePagesSay) {
  wiztest::App();
  {
    Frame f;
    Build(f, 2);
    f.show();
    // Only the completion page has Finish: Next elsewhere, Finish alone there.
    for (int id : {0, 1, 2}) {
      ASSERT_TRUE(f.ShowPageById(id));
      EXPECT_TRUE(Shown(f.button(1))) << id;
      EXPECT_FALSE(Shown(f.button(2))) << id;
    }
    ASSERT_TRUE(f.ShowPageById(kCompletionPage));
    EXPECT_FALSE(Shown(f.button(1)));
    EXPECT_TRUE(Shown(f.button(2)));
    EXPECT_TRUE(f.button(2)->isEnabled());
    // Help is hidden while no page enables it.
    EXPECT_FALSE(Shown(f.button(4)));
  }
  {
    Frame f;
    Build(f, 2);
    f.GetPageById(1)->FinishEnabled = true;
    f.show();
    ASSERT_TRUE(f.ShowPageById(1));
    // An earlier Finish page: Next and Finish side by side.
    EXPECT_TRUE(Shown(f.button(1)));
    EXPECT_TRUE(Shown(f.button(2)));
    EXPECT_LT(f.button(1)->x(), f.button(2)->x());
    EXPECT_LT(f.button(2)->x(), f.button(3)->x());
    EXPECT_LT(f.button(0)->x(), f.button(1)->x());
  }
}

TEST(Wizard97, CancelAndEscapeFollowThePage) {
  wiztest::App();
  Frame f;
  Build(f, 1);
  f.show();
  ASSERT_TRUE(f.ShowPageById(1));
  CWizardPage* page = f.GetCurrentPage();
  page->SetCancelEnabled(false);
  EXPECT_FALSE(f.button(3)->isEnabled());
  QTest::keyClick(&f, Qt::Key_Escape);
  EXPECT_TRUE(f.isVisible());
  f.close();
  EXPECT_TRUE(f.isVisible()) << "the close button is refused too";
  f.SetCancelAlwaysEnabled(true);
  EXPECT_TRUE(f.button(3)->isEnabled());
  QTest::keyClick(&f, Qt::Key_Escape);
  EXPECT_FALSE(f.isVisible());
  EXPECT_EQ(f.result(), QDialog::Rejected);
}

TEST(Wizard97, HeaderBandShowsTheInteriorPagesTexts) {
  wiztest::App();
  Frame f;
  Build(f, 1);
  f.show();
  auto* header = f.findChild<QLabel*>("InteriorHeaderLabel");
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(header->parentWidget()->isVisible());
  ASSERT_TRUE(f.ShowPageById(1));
  EXPECT_TRUE(header->parentWidget()->isVisible());
  EXPECT_EQ(header->text(), "Step 1");
  auto* page = qobject_cast<CInteriorPage*>(f.GetCurrentPage());
  page->SetHeader("Renamed");
  EXPECT_EQ(header->text(), "Renamed");
  EXPECT_EQ(page->windowTitle(), "Renamed. Sub");
  // A bigger font gives bigger dialog units and a taller band.
  const int unit = f.HorizontalUnit(), band = header->parentWidget()->height();
  QFont font = f.font();
  font.setPointSize(font.pointSize() * 2);
  f.setFont(font);
  EXPECT_GT(f.HorizontalUnit(), unit);
  EXPECT_GT(header->parentWidget()->maximumHeight(), band);
  // A second welcome page is refused.
  EXPECT_FALSE(f.AddDecorativePage("Again", "", true, "", QString(), &f, nullptr));
}

// The page being left loses the focus while the stack raises the next one,
// and its focus-out handler may run an event loop; a Next clicked in it
// (a double click, say) is dropped. The wizard and its stack then agree on
// the page, that page alone is shown, and the change is announced once.
TEST(Wizard97, ANextClickedWhileAPageIsRaisedIsDropped) {
  wiztest::App();
  Frame f;
  Build(f, 3);
  f.show();
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  ASSERT_TRUE(f.ShowPageById(1));
  auto* page = qobject_cast<CInteriorPage*>(f.GetCurrentPage());
  auto* edit = new QLineEdit;
  page->AddPageWidget(edit);
  edit->setFocus();
  ASSERT_TRUE(edit->hasFocus());
  struct ClickOnFocusOut : QObject {
    QPushButton* next = nullptr;
    int clicks = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::FocusOut && next->isEnabled()) {
        ++clicks;
        next->click();
      }
      return false;
    }
  } filter;
  filter.next = f.button(1);
  edit->installEventFilter(&filter);
  std::vector<std::pair<int, int>> after;
  QObject::connect(&f, &CWizard97::AfterPageChanged, [&](int n, int o) { after.push_back({n, o}); });
  f.OnNextPage();
  EXPECT_EQ(filter.clicks, 1);
  EXPECT_EQ(f.CurrentPageId(), 2);
  EXPECT_TRUE(f.GetCurrentPage()->isVisible());
  EXPECT_FALSE(f.GetPageById(3)->isVisible());
  EXPECT_EQ(after, (std::vector<std::pair<int, int>>{{2, 1}}));
  // Clicked once the page is up, Next goes on as always.
  f.button(1)->click();
  EXPECT_EQ(f.CurrentPageId(), 3);
}

}  // namespace
