// The rich-text items laid out, painted and clicked in their list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Builds small item trees in a shown list and checks where the items land, how they answer the
// mouse and what remains after deletion. An item joins the parent it is constructed with, and a
// layout pass, requested or automatic, then gives it a rectangle. Roots are positioned in the list
// while the items below them are positioned relative to their root, so a point taken from an
// item's own rectangle must be translated before it is clicked. Mouse events go to the viewport,
// not to the list itself.
struct Page {
  CRichTextList list;
  Page() {
    list.resize(400, 300);
    list.show();
  }
};

TEST(RichTextItems, RootsStackAndInvisibleItemsTakeNoSpace) {
  holvanetest::App();
  Page page;
  auto* first = new CRTIRoot(&page.list, "first", nullptr);
  auto* a = new CRTIText(first, "a", "Plain line", QPixmap(), Qt::AlignLeft | Qt::TextWordWrap);
  // The repeated piece includes the opening tag, so this makes thirty paragraphs, enough to exceed
  // three times the height of the plain line below.
  auto* b = new CRTIText(first, "b", QString("<p>rich words that wrap ").repeated(30) + "</p>", QPixmap(), 0);
  auto* sep = new CRTISeparator(first, "sep", CRTISeparator::SEPARATOR_SHADE_LINE, 0);
  auto* second = new CRTIRoot(&page.list, "second", first);
  new CRTIText(second, "c", "Second root", QPixmap(), 0);
  ASSERT_EQ(page.list.Roots().size(), 2);
  EXPECT_EQ(page.list.Roots()[1], second);

  EXPECT_EQ(a->Flags() & Qt::TextWordWrap, 0);  // plain text never wraps
  EXPECT_FALSE(a->IsRich());
  EXPECT_TRUE(b->IsRich());
  EXPECT_EQ(sep->Height(), 2);
  page.list.RecalcLayout(true);
  const QRect r1 = first->GetPosition(), r2 = second->GetPosition();
  EXPECT_EQ(r1.top(), 0);
  // The first root starts at 0, so its height is exactly where the second one begins.
  EXPECT_EQ(r2.top(), r1.height());
  EXPECT_EQ(page.list.ContentsSize().height(), r1.height() + r2.height());
  // Items follow one another inside the root, within its width.
  EXPECT_LT(a->GetRect().bottom(), b->GetRect().top());
  // QRect::bottom() is top + height - 1, so the strict comparison still holds for items that
  // touch.
  EXPECT_LT(b->GetRect().bottom(), sep->GetRect().top());
  EXPECT_LE(b->GetRect().right(), page.list.viewport()->width());
  EXPECT_GT(b->GetRect().height(), a->GetRect().height() * 3);

  // Asking again at an unchanged width must give the rectangle the root already has.
  const QRect before = first->CalcLayout(page.list.viewport()->width(), false);
  EXPECT_EQ(before, first->GetRect());
  b->SetVisible(false);
  page.list.RecalcLayout(true);
  // r1 is a copy taken before the item was hidden, so it still holds the old height.
  EXPECT_LT(first->GetPosition().height(), r1.height());
  EXPECT_EQ(second->GetPosition().top(), first->GetPosition().height());

  // An item can exist without a parent, and with empty text it still asks for a width of one
  // pixel.
  CRTIText empty(nullptr, "empty", QString(), QPixmap(), 0);
  EXPECT_EQ(empty.minimumSize().width(), 1);
  // With no width to lay out in, the result is a null rectangle even though the root has visible
  // items.
  EXPECT_EQ(first->CalcLayout(0, true), QRect());
}

TEST(RichTextItems, LinksAndExpandableAreas) {
  holvanetest::App();
  Page page;
  auto* root = new CRTIRoot(&page.list, "root", nullptr);
  auto* link = new CRTIHyperLink(root, "link", "Open the log", "log:1", QPixmap(), 0);
  static_cast<CRTIText*>(link)->SetTextColor(Qt::red);
  // The red set through the base class has no effect: a link keeps the palette's link colour.
  EXPECT_EQ(link->GetTextColor(), page.list.palette().color(QPalette::Link));
  auto* area = new CRTIExpandArea(root, "area", "Details", QPixmap(), true);
  auto* inside = new CRTIText(area, "inside", "Hidden when collapsed", QPixmap(), 0);
  page.list.RecalcLayout(true);
  const int expandedHeight = area->GetRect().height();

  QSignalSpy links(&page.list, &CRichTextList::OnLinkClicked);
  // ItemRectInList() is already in list coordinates; the offset moves the point inside the corner.
  const QPoint onLink = link->ItemRectInList().topLeft() + QPoint(3, 3);
  QTest::mousePress(page.list.viewport(), Qt::LeftButton, {}, onLink);
  ASSERT_EQ(links.count(), 1);  // on the press, before the release
  EXPECT_EQ(links[0][0].toString(), "log:1");
  QTest::mouseRelease(page.list.viewport(), Qt::LeftButton, {}, onLink);
  EXPECT_EQ(page.list.HoverItem(), link);
  // Press and release make the link the hover item but leave the cursor as it was; the hand comes
  // with the move that follows.
  EXPECT_EQ(page.list.viewport()->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(page.list.viewport(), onLink);
  EXPECT_EQ(page.list.viewport()->cursor().shape(), Qt::PointingHandCursor);

  // TitleRect() is relative to the root, so the root's position is added to get a point in the
  // viewport.
  const QPoint onTitle = area->TitleRect().translated(root->GetPosition().topLeft()).topLeft() + QPoint(30, 3);
  QTest::mousePress(page.list.viewport(), Qt::LeftButton, {}, onTitle);
  QTest::mouseRelease(page.list.viewport(), Qt::LeftButton, {}, onTitle);
  EXPECT_FALSE(area->IsExpanded());
  EXPECT_LT(area->GetRect().height(), expandedHeight);  // laid out again at once
  // Collapsing keeps the child item in the tree.
  EXPECT_EQ(area->GetChildren().size(), 1);
  int code = 0, cursor = 0;
  CRTIItemBase* hit = nullptr;
  EXPECT_FALSE(area->HitTest(inside->GetRect().center() + QPoint(0, 200), &code, &cursor, &hit));

  area->SetAllowExpanding(false);
  // Once expanding is not allowed, the request is ignored, and the title no longer counts as a
  // hit.
  area->SetExpanded(true);
  EXPECT_FALSE(area->IsExpanded());
  EXPECT_FALSE(area->HitTest(area->TitleRect().center(), &code, &cursor, &hit));
  EXPECT_EQ(cursor, -1);

  // Sign styles: none hides it, the list-view sign is 17 pixels square.
  area->SetExpandSignStyle(CRTIExpandArea::EXPAND_SIGN_NONE);
  auto* sign = area->findChild<CRTIText*>("internal_expanding_pixmap");
  ASSERT_NE(sign, nullptr);
  EXPECT_FALSE(sign->IsVisible());
  area->SetExpandSignStyle(CRTIExpandArea::EXPAND_SIGN_LISTVIEW);
  EXPECT_TRUE(sign->IsVisible());
  EXPECT_EQ(sign->GetPixmap().size(), QSize(17, 17));
}

TEST(RichTextItems, TablesPlaceCellsInGapColumns) {
  holvanetest::App();
  Page page;
  auto* root = new CRTIRoot(&page.list, "root", nullptr);
  auto* table = new CRTITable(root, "table", 1, 1);
  auto* name = new CRTIText(table, "name", "Name", QPixmap(), 0);
  auto* value = new CRTIText(table, "value", "Value", QPixmap(), 0);
  auto* loose = new CRTIText(table, "loose", "No cell", QPixmap(), 0);
  table->SetCellItem(name, 0, 0);
  table->SetCellItem(value, 5, 5);
  table->SetCellItem(value, 0, 2, 0, 1);  // only the second record stays
  // The table grew from 1 by 1 to hold cell (5, 5). Moving the item to another cell does not
  // shrink it again.
  EXPECT_EQ(table->Rows(), 6u);
  EXPECT_EQ(table->Columns(), 6u);
  int first = 0, last = 0;
  ASSERT_TRUE(table->GridColumns(value, &first, &last));
  // Cell column c sits in grid column 2c, and the odd grid columns are the gaps. Column 2 starts
  // at 4, and the extra column in the last argument ends the item at column 3, grid 6, so it also
  // covers gap 5.
  EXPECT_EQ(first, 4);
  EXPECT_EQ(last, 6);
  // A child of the table that was given no cell has no grid columns and gets no valid rectangle.
  EXPECT_FALSE(table->GridColumns(loose, &first, &last));
  page.list.RecalcLayout(true);
  EXPECT_LT(name->GetRect().right(), value->GetRect().left());
  EXPECT_EQ(name->GetRect().top(), value->GetRect().top());
  EXPECT_FALSE(loose->GetRect().isValid());
}

TEST(RichTextList, EmptyListsAutoLayoutAndDeletedHoverItems) {
  holvanetest::App();
  Page page;
  page.list.RecalcLayout(true);
  EXPECT_EQ(page.list.ContentsSize(), QSize(0, 0));
  const QImage blank = page.list.Render();
  EXPECT_EQ(blank.pixelColor(10, 10), page.list.palette().color(QPalette::Base));

  page.list.SetAutoLayout(false);
  auto* root = new CRTIRoot(&page.list, "root", nullptr);
  auto* link = new CRTIHyperLink(root, "link", "Link", "x", QPixmap(), 0);
  page.list.SetAutoLayout(true);
  // No RecalcLayout() is called here: turning automatic layout back on lays out what was added
  // while it was off.
  EXPECT_GT(page.list.ContentsSize().height(), 0);
  page.list.SetHoverItem(link);
  EXPECT_TRUE(link->IsHighlighted());
  // Deleting the root takes the link with it, so the list must drop both its root entry and its
  // hover pointer.
  delete root;
  EXPECT_EQ(page.list.HoverItem(), nullptr);
  EXPECT_TRUE(page.list.Roots().isEmpty());
  // A move over the place it had, and a leave, touch nothing deleted.
  QTest::mouseMove(page.list.viewport(), QPoint(5, 5));
  QEvent leave(QEvent::Leave);
  // sendEvent() leaves ownership with the caller, which an event on the stack needs; postEvent()
  // would take it over.
  QApplication::sendEvent(page.list.viewport(), &leave);
  new CRTIRoot(&page.list, "again", nullptr);
  page.list.Clear();
  EXPECT_TRUE(page.list.Roots().isEmpty());
}

}  // namespace
