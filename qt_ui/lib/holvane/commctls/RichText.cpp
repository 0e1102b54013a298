// The rich-text items and the rich-text list.
#include "qt_ui/lib/holvane/commctls/RichText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPixmapCache>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>
#include <QVBoxLayout>
#include <qdrawutil.h>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
// Registration happens while this constant is constructed, during static initialization, so the
// list can be created by name without a direct call from here.
const CClassFactoryRegistrar g_list("CRichTextList", [](QWidget* parent, const char* name) -> QWidget* {
  return new CRichTextList(parent, name);
});
// Serves both as a text width too large to cause wrapping and as the "no limit" value in
// CRTIText::maximumSize().
constexpr int kUnlimited = 0x7ffff;
constexpr int kHandCursor = Qt::PointingHandCursor;

// Lays the text out in a temporary document and returns the space it needs. Adding 0.99 before the
// cut to int rounds fractions up, so 120.3 becomes 121 while 120.0 stays 120; plain truncation
// could clip the last pixel. Width 0 makes the text wrap wherever it can.
QSize RichTextSize(const QString& text, const QFont& font, int width) {
  QTextDocument doc;
  doc.setDefaultFont(font);
  doc.setDocumentMargin(0);
  doc.setHtml(text);
  doc.setTextWidth(width);
  return {int(doc.idealWidth() + 0.99), int(doc.size().height() + 0.99)};
}

// The document draws from its own origin, so the painter is moved to the rectangle's corner and
// restored afterwards. The colour is only the default: colours set in the markup still win. Font
// and margin must match RichTextSize(), or the text would not fit the measured space.
void DrawRichText(QPainter* p, const QString& text, const QFont& font, const QRect& r, const QColor& color) {
  QTextDocument doc;
  doc.setDefaultFont(font);
  doc.setDocumentMargin(0);
  doc.setHtml(text);
  doc.setTextWidth(r.width());
  QAbstractTextDocumentLayout::PaintContext ctx;
  ctx.palette.setColor(QPalette::Text, color);
  p->save();
  p->translate(r.topLeft());
  doc.documentLayout()->draw(p, ctx);
  p->restore();
}

// Reads only the left margin, which is enough because the containers here set the same value on
// all four sides.
int LayoutMargin(QLayout* layout) { return layout ? layout->contentsMargins().left() : 0; }
}  // namespace

// ---- base ----

CRTIItemBase::CRTIItemBase(QObject* parent, const char* name) : QObject(parent), m_font(QApplication::font()) {
  if (name) setObjectName(QString::fromLatin1(name));
  // A nested item takes its owner from the parent item, while a root, whose parent is the list,
  // sets it itself. The second connection passes the signal on, so one emit by the root reaches
  // every level below it.
  if (auto* p = qobject_cast<CRTIItemBase*>(parent)) {
    m_owner = p->m_owner;
    connect(p, &CRTIItemBase::RootLayoutDeleted, this, &CRTIItemBase::OnRootLayoutDeleted);
    connect(p, &CRTIItemBase::RootLayoutDeleted, this, &CRTIItemBase::RootLayoutDeleted);
  }
}

QList<CRTIItemBase*> CRTIItemBase::GetChildren() const {
  QList<CRTIItemBase*> out;
  for (QObject* c : children())
    if (auto* item = qobject_cast<CRTIItemBase*>(c)) out.append(item);
  return out;
}

// Builds the layout tree from the top down. A hidden item returns null and so takes no space. The
// width loses both margins of the parent layout: a root laid out at 200 with margin 5 leaves 190
// for its children.
QLayoutItem* CRTIItemBase::Layout(int width, QLayout* parentLayout) {
  if (!m_visible) return nullptr;
  m_availWidth = width - (parentLayout ? 2 * LayoutMargin(parentLayout) : 0);
  QLayoutItem* layout = GetLayout();
  // Has to run before the loop, because each child reads this layout's margin to work out its own
  // width.
  SetupLayout(layout);
  for (CRTIItemBase* child : GetChildren())
    if (QLayoutItem* item = child->Layout(m_availWidth, layout->layout())) AddChildToLayout(layout, child, item);
  FinishLayout(layout);
  return layout;
}

// The adapter is created once per pass and then reused. When it is added to a parent layout, that
// layout owns it and deletes it.
QLayoutItem* CRTIItemBase::LeafLayout() {
  if (!m_layoutItem) m_layoutItem = new CRTILayoutItem(this);
  return m_layoutItem;
}

// Only forgets the pointers and deletes nothing, so it belongs after the owner has destroyed the
// layout items.
void CRTIItemBase::DropLayout() {
  m_layoutItem = nullptr;
  for (CRTIItemBase* child : GetChildren()) child->DropLayout();
}

// Copies the results out of the temporary layout into m_rect, which painting and hit testing use
// after the layout is gone. All rectangles are relative to the root.
void CRTIItemBase::ApplyGeometry() {
  if (!m_visible || !m_layoutItem) return;
  QRect r = m_layoutItem->geometry();
  // Children go first because a container's SetGeometry() may read their finished rectangles, as
  // CRTIExpandArea does with its title.
  for (CRTIItemBase* child : GetChildren()) child->ApplyGeometry();
  m_layoutItem->invalidate();
  const QSize hint = m_layoutItem->sizeHint(), most = m_layoutItem->maximumSize();
  // The hint can widen the item but the maximum has the last word: width 50 with hint 80 and
  // maximum 60 ends as 60.
  r.setWidth(qMin(qMax(r.width(), hint.width()), most.width()));
  r.setHeight(qMin(qMax(r.height(), hint.height()), most.height()));
  m_rect = r;
  SetGeometry(r);
}

// Each child paints between save and restore, so a font or pen it sets cannot leak into its
// siblings.
void CRTIItemBase::Paint(QPainter* p) {
  if (!m_visible) return;
  for (CRTIItemBase* child : GetChildren()) {
    p->save();
    p->setFont(child->GetFont());
    child->Paint(p);
    p->restore();
  }
}

// The outputs are optional and are reset first, so a miss leaves cursor -1, code 0 and a null
// item. The first child that reports a hit wins; the base never reports itself, which is left to
// the overrides.
bool CRTIItemBase::HitTest(const QPoint& pt, int* code, int* cursor, CRTIItemBase** item) {
  if (cursor) *cursor = -1;
  if (code) *code = 0;
  if (item) *item = nullptr;
  if (!m_visible) return false;
  for (CRTIItemBase* child : GetChildren())
    if (child->HitTest(pt, code, cursor, item)) return true;
  return false;
}

// GetChildren() returns a separate list, so the walk is not disturbed when each deleted child
// leaves its parent.
void CRTIItemBase::DeleteChildren() { qDeleteAll(GetChildren()); }

// Climbs to the enclosing root and adds its position: an item at (5, 10) in a root placed at (0,
// 300) gives (5, 310). The comparison is with the exact class of CRTIRoot. Without such a root the
// result is a null rectangle, which RepaintItem() ignores.
QRect CRTIItemBase::ItemRectInList() const {
  for (const QObject* o = this; o; o = o->parent())
    if (o->metaObject() == &CRTIRoot::staticMetaObject)
      return m_rect.translated(static_cast<const CRTIRoot*>(o)->GetPosition().topLeft());
  return QRect();
}

QPalette CRTIItemBase::ColorGroup() const { return m_owner ? m_owner->palette() : QApplication::palette(); }

// ---- the leaf adapter ----

QSize CRTILayoutItem::sizeHint() const { return m_geometry.isValid() ? m_geometry.size() : m_item->minimumSize(); }

// Keeps the corner and clamps the size, the maximum winning over the minimum. The stored size then
// becomes the size hint, so ApplyGeometry() finds the size that was assigned here.
void CRTILayoutItem::setGeometry(const QRect& r) {
  const QSize least = minimumSize(), most = maximumSize();
  m_geometry = QRect(r.topLeft(), QSize(qMin(qMax(r.width(), least.width()), most.width()),
                                        qMin(qMax(r.height(), least.height()), most.height())));
}

// ---- root ----

CRTIRoot::CRTIRoot(CRichTextList* list, const char* name, CRTIItemBase* after) : CRTIItemBase(list, name) {
  // The base constructor finds no parent item for a root, so the owner is set here, before any
  // child is created and copies it.
  m_owner = list;
  if (list) list->InsertItem(this, after);
}

QLayoutItem* CRTIRoot::GetLayout() {
  if (!m_layoutItem) m_layoutItem = new QVBoxLayout;
  return m_layoutItem;
}

void CRTIRoot::SetupLayout(QLayoutItem* layout) {
  layout->layout()->setContentsMargins(m_margin, m_margin, m_margin, m_margin);
  layout->layout()->setSpacing(m_spacing);
}

void CRTIRoot::AddChildToLayout(QLayoutItem* layout, CRTIItemBase*, QLayoutItem* childItem) {
  static_cast<QBoxLayout*>(layout->layout())->addItem(childItem);
}

// Runs a complete layout pass: build the tree, size it, copy the rectangles, throw the tree away.
// Without force, a width equal to the last one returns the stored rectangle. A root has no parent
// layout, so its m_availWidth is exactly the width passed in.
QRect CRTIRoot::CalcLayout(int width, bool force) {
  if (!force && width == m_availWidth) return m_rect;
  if (width == 0) return QRect();
  QLayoutItem* item = Layout(width, nullptr);
  if (!item) return QRect();
  QLayout* layout = item->layout();
  // Wrapped text gets taller as it gets narrower, so the height must be asked for at this width
  // whenever the layout supports that.
  const int height = layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
  layout->setGeometry(QRect(0, 0, width, qMax(height, layout->minimumSize().height())));
  ApplyGeometry();
  // Deleting the layout also deletes the nested layouts and leaf adapters it owns. ApplyGeometry()
  // must therefore have run already, and the signal then tells the descendants that their layout
  // items no longer exist.
  delete layout;
  m_layoutItem = nullptr;
  emit RootLayoutDeleted();
  return m_rect;
}

// ---- text ----

CRTIText::CRTIText(QObject* parent, const char* name, const QString& text, const QPixmap& pixmap, int flags)
    : CRTILeafItem(parent, name), m_text(text), m_pixmap(pixmap), m_flags(flags & ~Qt::TextWordWrap) {
  Measure();
}

// Wrapping text takes the rich path even without markup, because only that path can measure a
// height for a given width.
bool CRTIText::IsRich() const { return m_wrapText || Qt::mightBeRichText(m_text); }

// With left offset 0, a pixmap 16 wide and spacing 4, the text starts 20 pixels in.
int CRTIText::Indent() const { return m_leftOffset + (m_pixmap.isNull() ? 0 : m_pixmap.width() + m_spacing); }

// Must run after each change to what is measured. It drops the cached height, which belongs to the
// old content. Rich text is measured twice, unwrapped for the maximum and wrapped as tightly as
// possible for the minimum; plain text has a single size.
void CRTIText::Measure() {
  m_hfwWidth = m_hfwHeight = -1;
  if (IsRich()) {
    m_maxTextSize = RichTextSize(m_text, QApplication::font(), kUnlimited);
    m_minTextSize = RichTextSize(m_text, QApplication::font(), 0);
  } else {
    const QRect b = QFontMetrics(m_font).boundingRect(QRect(0, 0, 0, 0), m_flags, m_text);
    m_minTextSize = m_maxTextSize = b.size();
  }
}

// Tightly wrapped text is narrow but tall, so the smaller of the two heights is used: 300x15
// unwrapped and 40x120 wrapped give a minimum of 40x15 before indent and pixmap. Width is at least
// 1 even for an empty item.
QSize CRTIText::minimumSize() const {
  int w = m_minTextSize.width() + Indent();
  if (w <= 0) w = 1;
  return {w, qMax(m_pixmap.height(), qMin(m_minTextSize.height(), m_maxTextSize.height()))};
}

// Rich text does not grow beyond its unwrapped size unless m_useMaxPossibleWidth lifts the limit,
// as the title of an expandable area does.
QSize CRTIText::maximumSize() const {
  if (IsRich() && !m_useMaxPossibleWidth)
    return {m_maxTextSize.width() + Indent(), qMax(m_maxTextSize.height(), m_pixmap.height())};
  return {kUnlimited, kUnlimited};
}

// An item with limited width gives up horizontal growth, leaving the rest of the row to its
// neighbours.
Qt::Orientations CRTIText::expanding() const {
  return m_limitMaxWidth ? Qt::Vertical : (Qt::Horizontal | Qt::Vertical);
}

// Returns -1 for plain text, Qt's way of saying that height does not depend on width. The last
// answer is cached because a layout tends to ask for the same width repeatedly.
int CRTIText::heightForWidth(int width) const {
  if (!IsRich()) return -1;
  if (width == m_hfwWidth) return m_hfwHeight;
  m_hfwWidth = width;
  m_hfwHeight = qMax(RichTextSize(m_text, m_font, width).height(), m_pixmap.height());
  return m_hfwHeight;
}

void CRTIText::SetupLayout(QLayoutItem* layout) { layout->setAlignment(Qt::Alignment(m_flags) & (Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask)); }

// Only the text is shifted; PaintText() draws the pixmap from the left edge of m_rect.
void CRTIText::SetGeometry(const QRect& r) { m_textRect = r.adjusted(Indent(), 0, 0, 0); }

QColor CRTIText::GetTextColor() const {
  return m_textColor.isValid() ? m_textColor : ColorGroup().color(QPalette::Text);
}

void CRTIText::SetFont(const QFont& font) {
  m_font = font;
  Measure();
}

// Repaints the item within its current rectangle. The new size counts only from the next layout
// pass.
void CRTIText::SetText(const QString& strText) {
  m_text = strText;
  Measure();
  if (auto* list = qobject_cast<CRichTextList*>(m_owner.data())) list->RepaintItem(this);
}

// Neither repaints nor lays out again, so the caller has to arrange both.
void CRTIText::SetPixmap(const QPixmap& objPx) {
  m_pixmap = objPx;
  Measure();
}

// Wrapping is controlled only here, since the constructor strips the word-wrap bit from the flags.
// The change alters IsRich(), hence the new measurement.
void CRTIText::SetWrapText(bool wrap) {
  if (wrap == m_wrapText) return;
  m_wrapText = wrap;
  Measure();
}

void CRTIText::PaintText(QPainter* p, const QColor& color) {
  if (!m_pixmap.isNull()) {
    // A pixmap lower than the row is centred: 16 in a row of 30 starts 7 pixels down. A taller one
    // starts at the top.
    const int y = m_pixmap.height() < m_rect.height() ? m_rect.top() + (m_rect.height() - m_pixmap.height()) / 2
                                                      : m_rect.top();
    p->drawPixmap(m_rect.left(), y, m_pixmap);
  }
  p->setPen(color);
  if (IsRich()) DrawRichText(p, m_text, QApplication::font(), m_textRect, color);
  else p->drawText(m_textRect, m_flags, m_text);
}

void CRTIText::Paint(QPainter* p) {
  if (!m_visible) return;
  PaintText(p, GetTextColor());
}

// Measures the text itself rather than the rectangle it was given, which is what a link needs for
// its clickable part.
int CRTIText::TextUsedWidth() const {
  if (IsRich()) return RichTextSize(m_text, QApplication::font(), m_textRect.width()).width();
  return QFontMetrics(m_font).boundingRect(QRect(0, 0, 0, 0), m_flags, m_text).width();
}

// ---- hyperlink ----

CRTIHyperLink::CRTIHyperLink(QObject* parent, const char* name, const QString& text, const QString& href,
                             const QPixmap& pixmap, int flags)
    : CRTIText(parent, name, text, pixmap, flags), m_href(href) {
  // Clicks reach the list's own signal only when the owner is a CRichTextList, so the application
  // can listen in one place.
  if (auto* list = qobject_cast<CRichTextList*>(m_owner.data()))
    connect(this, &CRTIHyperLink::OnLinkClicked, list, &CRichTextList::OnLinkClicked);
}

QColor CRTIHyperLink::GetTextColor() const { return ColorGroup().color(QPalette::Link); }

// The underline goes on a copy of the font, and the parent's restore removes it from the painter
// afterwards.
void CRTIHyperLink::Paint(QPainter* p) {
  if (!m_visible) return;
  QFont f = m_font;
  f.setUnderline(true);
  p->setFont(f);
  PaintText(p, GetTextColor());
}

// The rectangle can be much wider than the text, so only the used part reacts: width 300, indent
// 20 and text 80 leave the first 100 pixels clickable.
bool CRTIHyperLink::HitTest(const QPoint& pt, int* code, int* cursor, CRTIItemBase** item) {
  if (CRTIItemBase::HitTest(pt, code, cursor, item)) return true;
  if (!m_visible) return false;
  QRect clickable = m_rect;
  clickable.setWidth(qMin(m_rect.width(), Indent() + TextUsedWidth()));
  if (!clickable.contains(pt)) return false;
  if (code) *code = 0;
  if (cursor) *cursor = kHandCursor;
  if (item) *item = this;
  return true;
}

int CRTIHyperLink::OnMousePress() {
  emit OnLinkClicked(m_href);
  return kRtiNothing;
}

// ---- separator ----

CRTISeparator::CRTISeparator(QObject* parent, const char* name, int type, int height)
    : CRTILeafItem(parent, name), m_height(height ? height : 2), m_type(type) {
  // The gradient colours are taken from the palette once, at construction, and do not follow later
  // palette changes.
  m_start = ColorGroup().color(QPalette::Highlight);
  m_end = ColorGroup().color(QPalette::Base);
}

// Draws along the middle of the rectangle; the empty type draws nothing and just takes up its
// height.
void CRTISeparator::Paint(QPainter* p) {
  if (!m_visible) return;
  const int y = m_rect.top() + m_rect.height() / 2;
  if (m_type == SEPARATOR_SHADE_LINE) {
    qDrawShadeLine(p, m_rect.left(), y, m_rect.right(), y, ColorGroup(), true, 1, 0);
  } else if (m_type == SEPARATOR_GRADIENT) {
    DrawGradient(p, m_start, m_end, QRect(QPoint(m_rect.left(), y), QPoint(m_rect.right(), y)), 10);
  }
}

// ---- expandable area ----

QLayoutItem* CRTIExpandAreaTitle::GetLayout() {
  if (!m_layoutItem) m_layoutItem = new QHBoxLayout;
  return m_layoutItem;
}

void CRTIExpandAreaTitle::SetupLayout(QLayoutItem* layout) {
  layout->layout()->setContentsMargins(0, 0, 0, 0);
  layout->layout()->setSpacing(m_spacing);
}

void CRTIExpandAreaTitle::AddChildToLayout(QLayoutItem* layout, CRTIItemBase*, QLayoutItem* childItem) {
  static_cast<QBoxLayout*>(layout->layout())->addItem(childItem);
}

CRTIExpandArea::CRTIExpandArea(QObject* parent, const char* name, const QString& title, const QPixmap& icon,
                               bool withSeparator)
    : CRTIItemBase(parent, name) {
  // The title is created first, so the vertical layout puts it on top. The object names matter,
  // because FindText() uses them to find the two texts again.
  m_title = new CRTIExpandAreaTitle(this, "internal_title_container");
  auto* sign = new CRTIText(m_title, "internal_expanding_pixmap", QString(), QPixmap(),
                            Qt::AlignVCenter | Qt::TextSingleLine);
  sign->SetLimitMaxWidth(true);
  auto* text = new CRTIText(m_title, "internal_expanding_text", title, icon,
                            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine);
  QFont bold = text->GetFont();
  bold.setWeight(QFont::Bold);
  text->SetFont(bold);
  // The text takes the remaining width of the row, while the sign before it is kept from growing
  // sideways.
  text->SetUseMaxPossibleWidth(true);
  if (withSeparator) new CRTISeparator(this, "internal_expanding_separator", CRTISeparator::SEPARATOR_EMPTY, 0);
  RenewSign();
}

QLayoutItem* CRTIExpandArea::GetLayout() {
  if (!m_layoutItem) m_layoutItem = new QVBoxLayout;
  return m_layoutItem;
}

void CRTIExpandArea::SetupLayout(QLayoutItem* layout) {
  layout->layout()->setContentsMargins(m_margin, m_margin, m_margin, m_margin);
  layout->layout()->setSpacing(m_spacing);
}

void CRTIExpandArea::AddChildToLayout(QLayoutItem* layout, CRTIItemBase*, QLayoutItem* childItem) {
  static_cast<QBoxLayout*>(layout->layout())->addItem(childItem);
}

// While collapsed, only the title is reported. Layout, painting and hit testing all go through
// this list, so the content disappears from all three without any change to its own visibility.
QList<CRTIItemBase*> CRTIExpandArea::GetChildren() const {
  if (m_expanded) return CRTIItemBase::GetChildren();
  return {m_title};
}

// Covers the title with the margin above and below. With top 10, margin 3 and a title 20 high, the
// title's bottom() is 32 and the height is 32 - 10 + 3 + 1 = 26. The title's rectangle must
// already be set.
void CRTIExpandArea::SetGeometry(const QRect& r) {
  m_titleRect = r;
  m_titleRect.setHeight(m_title->GetRect().bottom() - r.top() + m_margin + 1);
}

// Nested areas use the same names further down, but findChild() prefers the most direct match,
// which is this area's own text.
CRTIText* CRTIExpandArea::FindText(const char* name) const {
  return findChild<CRTIText*>(QString::fromLatin1(name), Qt::FindChildrenRecursively);
}

void CRTIExpandArea::SetTitleFont(const QFont& font) {
  if (CRTIText* t = FindText("internal_expanding_text")) t->SetFont(font);
}

void CRTIExpandArea::SetTitleString(const QString& strText) {
  if (CRTIText* t = FindText("internal_expanding_text")) t->SetText(strText);
}

void CRTIExpandArea::SetExpandSignStyle(EXPAND_SIGN_STYLE style) {
  m_signStyle = style;
  RenewSign();
}

// Changes the state and the sign but does not lay out again. A click gets that through the result
// of OnMousePress(); other callers must ask the list for it.
void CRTIExpandArea::SetExpanded(bool fExpanded) {
  if (fExpanded == m_expanded || !m_allowExpanding) return;
  m_expanded = fExpanded;
  RenewSign();
  emit StateChanged(fExpanded);
}

QPixmap CRTIExpandArea::SignPixmap(bool expanded, int size, const QColor& background) {
  const QString key = expanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed");
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  QPixmap pixmap(size, size);
  pixmap.fill(background);
  {
    // The painter lives in its own block so that it has finished before the pixmap is put in the
    // cache.
    QPainter p(&pixmap);
    QStyleOption o;
    o.rect = QRect(0, 0, size - 1, size - 1);
    o.palette = QApplication::palette();
    // State_Children asks the style for an expand sign at all, and State_Open selects the expanded
    // form.
    o.state = QStyle::State_Enabled | QStyle::State_Children | QStyle::State_Item |
              (expanded ? QStyle::State_Open : QStyle::State_None);
    QApplication::style()->drawPrimitive(QStyle::PE_IndicatorBranch, &o, &p);
  }
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// Called whenever the state or style changes. With no sign wanted, the item is hidden and so drops
// out of the title row completely.
void CRTIExpandArea::RenewSign() {
  CRTIText* sign = FindText("internal_expanding_pixmap");
  if (!sign) return;
  sign->SetVisible(m_signStyle != EXPAND_SIGN_NONE);
  if (m_signStyle == EXPAND_SIGN_NONE) return;
  QPixmap pixmap;
  if (m_signStyle == EXPAND_SIGN_LISTVIEW) pixmap = SignPixmap(m_expanded, 17, ColorGroup().color(QPalette::Base));
  else
    pixmap = QPixmap::fromImage(
        LoadResourceImage(m_expanded ? QStringLiteral("shevron_up.png") : QStringLiteral("shevron_down.png")));
  sign->SetPixmap(pixmap);
}

void CRTIExpandArea::Paint(QPainter* p) {
  if (!m_visible) return;
  const QPalette cg = ColorGroup();
  if (m_fillTitle) p->fillRect(m_titleRect, cg.color(QPalette::Button));
  bool gradient = false;
  if (m_useGradient && m_start.isValid() && m_end.isValid()) {
    // Remembers that the background was drawn, because the rounded variant already includes the
    // outline and it must not be drawn again below.
    gradient = true;
    if (m_drawBorder)
      DrawGradientRoundRect(p, m_rect, m_start, m_end, cg.color(QPalette::Dark), unsigned(m_gradientFlags), 0);
    else
      DrawGradient(p, m_start, m_end, m_rect, unsigned(m_gradientFlags));
  }
  CRTIItemBase::Paint(p);
  if (m_drawBorder && !gradient) DrawRoundRect(p, m_rect, QColor(), cg.color(QPalette::Dark), 0);
}

bool CRTIExpandArea::HitTest(const QPoint& pt, int* code, int* cursor, CRTIItemBase** item) {
  // Children are asked first, so a link inside the title takes the click instead of toggling the
  // area.
  if (CRTIItemBase::HitTest(pt, code, cursor, item)) return true;
  if (!m_visible || !m_allowExpanding || !m_titleRect.contains(pt)) return false;
  if (code) *code = 0;
  if (cursor) *cursor = kHandCursor;
  if (item) *item = this;
  return true;
}

int CRTIExpandArea::OnMousePress() {
  SetExpanded(!m_expanded);
  // The height has changed and every root below must move, so a repaint alone would not do.
  return kRtiRelayout;
}

// ---- table ----

CRTITable::CRTITable(QObject* parent, const char* name, unsigned rows, unsigned columns)
    : CRTIItemBase(parent, name), m_rows(rows), m_columns(columns) {}

// Setting an item again moves it. The table grows to hold the starting cell, but spans are not
// counted. A span is the number of extra cells, so 0 means a single row or column.
void CRTITable::SetCellItem(CRTIItemBase* item, int row, int column, int rowSpan, int columnSpan) {
  m_cells.remove(item);
  m_rows = qMax(m_rows, unsigned(row + 1));
  m_columns = qMax(m_columns, unsigned(column + 1));
  m_cells.insert(item, {row, column, rowSpan, columnSpan});
}

// With gap columns, each table column occupies two grid columns: column 2 with span 1 gives first
// 4 and last 6. Returns false, leaving the outputs alone, for an item without a cell.
bool CRTITable::GridColumns(CRTIItemBase* item, int* first, int* last) const {
  const auto it = m_cells.find(item);
  if (it == m_cells.end()) return false;
  const int k = m_gapColumns ? 2 : 1;
  *first = it->column * k;
  *last = *first + it->columnSpan * k;
  return true;
}

QLayoutItem* CRTITable::GetLayout() {
  if (!m_layoutItem) m_layoutItem = new QGridLayout;
  return m_layoutItem;
}

void CRTITable::SetupLayout(QLayoutItem* layout) {
  auto* grid = static_cast<QGridLayout*>(layout->layout());
  grid->setContentsMargins(m_margin, m_margin, m_margin, m_margin);
  grid->setSpacing(m_spacing);
  // With three columns this is grid column 2, or 5 with gaps, where the table columns sit at 0, 2
  // and 4.
  if (m_stretchLastColumn) grid->setColumnStretch(int(m_gapColumns ? 2 * m_columns - 1 : m_columns - 1), 100);
}

void CRTITable::AddChildToLayout(QLayoutItem* layout, CRTIItemBase* child, QLayoutItem* childItem) {
  auto* grid = static_cast<QGridLayout*>(layout->layout());
  int first = 0, last = 0;
  if (!GridColumns(child, &first, &last)) {
    // Without a cell the item takes no space in this pass.
    delete childItem;
    // The child, and a container's descendants too, still point at layout items that were just
    // deleted; ApplyGeometry() would otherwise use them.
    child->DropLayout();
    return;
  }
  const Cell& c = m_cells[child];
  if (!c.rowSpan && !c.columnSpan) grid->addItem(childItem, c.row, first);
  else grid->addItem(childItem, c.row, first, c.rowSpan + 1, last - first + 1, Qt::Alignment());
  // Gives the gap to the right of the cell a width: for column 1 that is grid column 3.
  if (m_gapColumns) grid->setColumnMinimumWidth(2 * c.column + 1, 6);
}

// Adds a spacer over all rows that pulls spare width into the last grid column. The grid owns it
// and is rebuilt on each pass, so spacers do not pile up.
void CRTITable::FinishLayout(QLayoutItem* layout) {
  if (!m_stretchLastColumn || !m_rows) return;
  auto* grid = static_cast<QGridLayout*>(layout->layout());
  const int lastColumn = int(m_gapColumns ? 2 * m_columns - 1 : m_columns - 1);
  grid->addItem(new QSpacerItem(1, 1, QSizePolicy::MinimumExpanding, QSizePolicy::Fixed), 0, lastColumn, int(m_rows), 1);
}

// ---- declared leaves ----

void CRTICheckBox::SetChecked(bool check) {
  if (check == m_checked) return;
  m_checked = check;
  emit toggled(check);
}

// ---- the list ----

CRichTextList::CRichTextList(QWidget* parent, const char* name) : QAbstractScrollArea(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  // Without tracking, move events arrive only while a button is down and hovering would not work.
  viewport()->setMouseTracking(true);
  viewport()->setFocusProxy(this);
  setFocusPolicy(Qt::WheelFocus);
  // Qt no longer clears the background, so PaintInto() has to fill the entire viewport.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAttribute(Qt::WA_NoSystemBackground);
}

CRichTextList::~CRichTextList() {
  // The roots go while the list is still whole enough to hear of it.
  const QList<CRTIRoot*> roots = m_items;
  m_items.clear();
  // Disconnected first, so that no root's destruction calls back into a list that is itself being
  // destroyed.
  for (CRTIRoot* root : roots) disconnect(root, &QObject::destroyed, this, &CRichTextList::OnItemDestroyed);
  qDeleteAll(roots);
}

// A null or unknown "after" puts the root first; otherwise it goes right behind, so index 2 leads
// to position 3.
void CRichTextList::InsertItem(CRTIRoot* root, CRTIItemBase* after) {
  const int at = after ? int(m_items.indexOf(static_cast<CRTIRoot*>(after))) : -1;
  m_items.insert(at < 0 ? 0 : at + 1, root);
  connect(root, &QObject::destroyed, this, &CRichTextList::OnItemDestroyed);
}

void CRichTextList::OnItemDestroyed(QObject* object) {
  // The object is no root any more by now; only its address is compared.
  m_items.removeIf([object](CRTIRoot* root) { return static_cast<QObject*>(root) == object; });
}

void CRichTextList::Clear() {
  const QList<CRTIRoot*> roots = m_items;
  m_items.clear();
  m_hover = nullptr;
  qDeleteAll(roots);
  RecalcLayout(false);
  viewport()->update();
  // Set last, so the next paint lays out again even if the call above has just cleared the flag.
  m_layoutDirty = true;
}

// Stacks the roots from top to bottom: heights 40 and 25 put them at 0 and 40, with a total of 65.
// Does nothing unless forced or marked dirty. The scroll range is what does not fit, so 500 in a
// view of 300 gives 200.
void CRichTextList::RecalcLayout(bool force) {
  if (force) m_layoutDirty = true;
  if (!m_layoutDirty) return;
  const int width = viewport()->width();
  m_contentsWidth = m_contentsHeight = 0;
  for (CRTIRoot* root : m_items) {
    const QRect r = root->CalcLayout(width, true);
    root->SetPosition(r.translated(0, m_contentsHeight));
    m_contentsWidth = qMax(m_contentsWidth, r.width());
    m_contentsHeight += r.height();
  }
  const QSize view = viewport()->size();
  horizontalScrollBar()->setRange(0, qMax(0, m_contentsWidth - view.width()));
  horizontalScrollBar()->setPageStep(view.width());
  verticalScrollBar()->setRange(0, qMax(0, m_contentsHeight - view.height()));
  verticalScrollBar()->setPageStep(view.height());
  m_layoutDirty = false;
}

// Only marks the layout as outdated; the work is done in the next paintEvent(). The first argument
// is ignored.
void CRichTextList::RepaintAll(bool, bool relayout) {
  if (relayout) m_layoutDirty = true;
  viewport()->update();
}

// While this is off, paintEvent() draws nothing; switching it on makes up for the postponed
// layout.
void CRichTextList::SetAutoLayout(bool on) {
  const bool was = m_autoLayout;
  m_autoLayout = on;
  if (on && !was) {
    RecalcLayout(true);
    viewport()->update();
  }
}

QPoint CRichTextList::ContentsOffset() const { return {horizontalScrollBar()->value(), verticalScrollBar()->value()}; }

void CRichTextList::RepaintItem(CRTIItemBase* item) {
  if (!item) return;
  const QRect r = item->ItemRectInList();
  if (!r.isNull()) viewport()->update(r.translated(-ContentsOffset()));
}

// The old and the new item are both repainted, since the highlight changes on each.
void CRichTextList::SetHoverItem(CRTIItemBase* item) {
  if (item == m_hover) return;
  if (m_hover) {
    m_hover->SetHighlighted(false);
    RepaintItem(m_hover);
  }
  m_hover = item;
  if (item) {
    item->SetHighlighted(true);
    RepaintItem(item);
  }
}

CRTIRoot* CRichTextList::ItemAt(const QPoint& contentsPoint) const {
  for (CRTIRoot* root : m_items)
    if (root->GetPosition().contains(contentsPoint)) return root;
  return nullptr;
}

void CRichTextList::PaintInto(QPainter& p) {
  const QPalette& cg = palette();
  p.fillRect(QRect(QPoint(0, 0), viewport()->size()), cg.color(QPalette::Base));
  p.setPen(cg.color(QPalette::Text));
  p.setBackground(cg.color(QPalette::Base));
  const QPoint offset = ContentsOffset();
  const QRect visible(offset, viewport()->size());
  for (CRTIRoot* root : m_items) {
    if (!root->GetPosition().intersects(visible)) continue;
    // Costs nothing when the width is unchanged. If one wide root made the contents 520 in a
    // viewport of 400, the visible roots are laid out again at 520.
    root->CalcLayout(m_contentsWidth, false);
    p.save();
    p.translate(root->GetPosition().left() - offset.x(), root->GetPosition().top() - offset.y());
    p.setFont(root->GetFont());
    root->Paint(&p);
    p.restore();
  }
}

QImage CRichTextList::Render() {
  RecalcLayout(false);
  QImage image(viewport()->size(), QImage::Format_RGB32);
  QPainter p(&image);
  PaintInto(p);
  return image;
}

void CRichTextList::paintEvent(QPaintEvent* event) {
  if (!m_autoLayout) return;
  RecalcLayout(false);
  // Everything is drawn off screen and copied in one step, which avoids flicker.
  QPixmap buffer(viewport()->size());
  {
    QPainter p(&buffer);
    PaintInto(p);
  }
  QPainter p(viewport());
  p.setClipRegion(event->region());
  p.drawPixmap(0, 0, buffer);
}

void CRichTextList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // Forced even if only the height changed, because the vertical scroll range depends on it.
  RecalcLayout(true);
  if (viewport()->width() != m_lastWidth) {
    m_lastWidth = viewport()->width();
    viewport()->update();
  }
}

CRTIItemBase* CRichTextList::Hit(const QPoint& viewportPoint, CRTIRoot** root, int* code, int* cursor) {
  // Goes from viewport to contents to root coordinates: y 20 scrolled by 300 is 320, which is 20
  // inside a root starting at 300. The outputs are set even when nothing is hit.
  const QPoint cp = viewportPoint + ContentsOffset();
  CRTIItemBase* item = nullptr;
  *code = 0;
  *cursor = -1;
  *root = ItemAt(cp);
  if (*root) (*root)->HitTest(cp - (*root)->GetPosition().topLeft(), code, cursor, &item);
  return item;
}

// Carries out what an item's mouse handler asked for; other results, such as kRtiNothing, need no
// action.
void CRichTextList::Obey(int result, CRTIRoot* root) {
  if (result == kRtiRepaintRoot && root) {
    viewport()->update(root->GetPosition().translated(-ContentsOffset()));
  } else if (result == kRtiRelayout) {
    RecalcLayout(true);
    viewport()->update();
  }
}

void CRichTextList::mouseMoveEvent(QMouseEvent* event) {
  QAbstractScrollArea::mouseMoveEvent(event);
  CRTIRoot* root;
  int code, cursor;
  CRTIItemBase* item = Hit(event->position().toPoint(), &root, &code, &cursor);
  // During a drag the hover item stays the same, so the release can be compared with the item that
  // was pressed.
  if (event->buttons() & (Qt::LeftButton | Qt::RightButton)) RepaintItem(m_hover);
  else SetHoverItem(item);
  if (cursor >= 0) viewport()->setCursor(Qt::CursorShape(cursor));
  else viewport()->unsetCursor();
}

void CRichTextList::mousePressEvent(QMouseEvent* event) {
  QAbstractScrollArea::mousePressEvent(event);
  if (event->button() != Qt::LeftButton) return;
  CRTIRoot* root;
  int code, cursor;
  CRTIItemBase* item = Hit(event->position().toPoint(), &root, &code, &cursor);
  if (!item) return;
  SetHoverItem(item);
  Obey(item->OnMousePress(), root);
}

void CRichTextList::mouseReleaseEvent(QMouseEvent* event) {
  QAbstractScrollArea::mouseReleaseEvent(event);
  // The hover item hears of the release wherever the pointer is and whichever button it was.
  if (m_hover) m_hover->OnMouseUp();
  if (event->button() != Qt::LeftButton) return;
  CRTIRoot* root;
  int code, cursor;
  // The handler may delete the item, so a guarded pointer is kept and checked again before it
  // becomes the hover item.
  QPointer<CRTIItemBase> held = Hit(event->position().toPoint(), &root, &code, &cursor);
  if (!held) return;
  if (held == m_hover) Obey(held->OnMouseRelease(code), root);
  if (held) SetHoverItem(held);
}

bool CRichTextList::viewportEvent(QEvent* event) {
  // Leaving clears the highlight, except while a popup is open, since opening one can itself cause
  // a leave event.
  if (event->type() == QEvent::Leave && !QApplication::activePopupWidget()) SetHoverItem(nullptr);
  return QAbstractScrollArea::viewportEvent(event);
}

bool CRichTextList::event(QEvent* event) { return QAbstractScrollArea::event(event); }
