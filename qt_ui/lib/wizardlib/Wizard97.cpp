// The wizard dialog frame and its pages.
#include "qt_ui/lib/wizardlib/Wizard97.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/outside/mvc/OutsideServices.h"
#include "qt_ui/lib/wizardlib/BackupWizardShared.h"

namespace {
// Runs a dialog that shows one page at a time from an ordered list, kept in the same order in
// m_pages and in a stacked widget. Next and Back look for the nearest page that is loaded and
// appropriate and give its index to showPage, which lets BeforePageChanged refuse, raises the page
// and then emits AfterPageChanged. The button flags live on the pages: UpdateButtons applies those
// of the current page, and LayOutDialog rebuilds the button row when the set of visible buttons
// has to change. The first setVisible raises the starting page.
constexpr int kWatermarkWidth = 164, kWatermarkHeight = 628, kLogoSize = 49;

using backupwiz::Picture;

// Without its picture the watermark is a plain band in the highlight colour,
// so the page keeps its shape.
QPixmap WatermarkOrBand(const QString& name, const QPalette& palette) {
  QPixmap p = Picture(name);
  if (!p.isNull()) return p;
  QPixmap band(kWatermarkWidth, kWatermarkHeight);
  QPainter painter(&band);
  QLinearGradient g(0, 0, kWatermarkWidth, kWatermarkHeight);
  g.setColorAt(0, palette.color(QPalette::Highlight));
  g.setColorAt(1, palette.color(QPalette::Highlight).darker(160));
  painter.fillRect(band.rect(), g);
  return band;
}

QLabel* NamedLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  return l;
}
}  // namespace

// ---- pages -----------------------------------------------------------------------------

CWizardPage::CWizardPage(CWizard97* wizard, int pageId, const QString& name) : QWidget(nullptr), m_pageId(pageId), m_wizard(wizard) {
  setObjectName(name);
}

// The setters store their flag first and then come here, so the refresh sees the new value.
// Writing a flag member directly skips the refresh. The buttons follow the current page, so a
// change on another page takes effect when that page is raised.
void CWizardPage::Update() {
  if (m_wizard) m_wizard->UpdateButtons();
}
void CWizardPage::SetBackEnabled(bool on) { BackEnabled = on; Update(); }
void CWizardPage::SetNextEnabled(bool on) { NextEnabled = on; Update(); }
void CWizardPage::SetFinishEnabled(bool on) { FinishEnabled = on; Update(); }
void CWizardPage::SetCancelEnabled(bool on) { CancelEnabled = on; Update(); }
void CWizardPage::SetPageId(int id) { m_pageId = id; Update(); }

// The result is kept in Loaded, which IsAppropriateAt tests: a page whose form failed to load is
// passed over by Next and Back and refused by ShowPageById.
bool CWizardPage::LoadForm(QWidget* parent, QObject* receiver, const QString& form, QWidget** widget) {
  Loaded = LoadWidgetFromUIFile(parent, receiver, form, widget, QSizePolicy::Expanding, QSizePolicy::Expanding);
  return Loaded;
}

CInteriorPage::CInteriorPage(CWizard97* wizard, int pageId, const QString& title, const QString& subtitle,
                             const QString& logo, const QString& name)
    : CWizardPage(wizard, pageId, name), m_title(title), m_subtitle(subtitle), m_logo(logo) {
  m_layout = new QVBoxLayout(this);
  const int margin = wizard && wizard->HasHeaderBand() ? wizard->DluX(7) : 0;
  m_layout->setContentsMargins(margin, margin, margin, margin);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  RenewCaption();
}

// The two-argument arg() replaces both places in one pass, so a "%2" inside the title stays as
// text. Title "Source" and subtitle "Pick a file" give "Source. Pick a file".
void CInteriorPage::RenewCaption() { setWindowTitle(QStringLiteral("%1. %2").arg(m_title, m_subtitle)); }

// The band's labels are shared by the interior pages, so the text goes to them only while this
// page is current. Otherwise it is just stored, and UpdateHeaderBand shows it when the page is
// raised.
void CInteriorPage::SetHeader(const QString& text) {
  m_title = text;
  if (m_wizard && m_wizard->GetCurrentPage() == this)
    if (auto* l = m_wizard->findChild<QLabel*>("InteriorHeaderLabel")) l->setText(text);
  RenewCaption();
}

void CInteriorPage::SetSubHeader(const QString& text) {
  m_subtitle = text;
  if (m_wizard && m_wizard->GetCurrentPage() == this)
    if (auto* l = m_wizard->findChild<QLabel*>("InteriorSubHeaderLabel")) l->setText(text);
  RenewCaption();
}

bool CInteriorPage::LoadPageForm(const QString& form, QObject* receiver) {
  auto* holder = new QWidget(this);
  QWidget* widget = nullptr;
  const bool ok = LoadForm(holder, receiver, form, &widget);
  // The holder joins the layout even when the load failed; the caller learns of the failure from
  // the result.
  m_layout->addWidget(holder);
  updateGeometry();
  return ok;
}

void CInteriorPage::AddPageWidget(QWidget* widget) {
  if (!widget) return;
  widget->setParent(this);
  m_layout->addWidget(widget);
  // Giving a widget a new parent hides it, so it has to be shown again.
  widget->show();
}

// A decorative page starts with id 0, whether it is the welcome or the completion page.
// AddDecorativePage therefore tells the two apart by object name, and a look-up of id 0 returns
// the first match in page order.
CDecorativePage::CDecorativePage(CWizard97* wizard, const QString& name, const QString& watermark, bool welcome)
    : CWizardPage(wizard, 0, name), m_welcome(welcome) {
  auto* mark = new QLabel(this);
  mark->setGeometry(0, 0, kWatermarkWidth, kWatermarkHeight);
  mark->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  mark->setPixmap(WatermarkOrBand(watermark, palette()));

  m_box = new QGroupBox(this);
  m_box->setObjectName("DecorativePageBox");
  m_box->setFlat(true);
  m_box->setAutoFillBackground(true);
  m_box->setBackgroundRole(QPalette::Base);
  // A style sheet on the box overrides its palette fill: the sheet paints the
  // box's whole area in the base colour itself, so a form loaded into it (which
  // takes the box's fill) does not stand out as a box of its own.
  m_box->setStyleSheet(
      QStringLiteral("QGroupBox#DecorativePageBox { border: 0; margin: 0; padding: 0; background: palette(base); }"));
  auto* outer = new QHBoxLayout(this);
  // The watermark label has a fixed geometry and is in no layout; this left margin keeps the box
  // from covering it.
  outer->setContentsMargins(kWatermarkWidth, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(m_box);

  const int ux = wizard ? wizard->DluX(1) : 2;
  auto* row = new QHBoxLayout(m_box);
  row->setContentsMargins(0, 0, 0, 0);
  // The text should start DluX(115) from the page's left edge, and the outer margin already covers
  // the watermark's 164 of that. With DluX(115) = 230 and ux = 2 the spacing is max(66, 14) = 66;
  // with DluX(115) = 170 it would be max(6, 14) = 14.
  row->addSpacing(qMax(wizard ? wizard->DluX(115) - kWatermarkWidth : 0, 7 * ux));
  m_column = new QVBoxLayout;
  row->addLayout(m_column, 1);
  row->addSpacing(wizard ? wizard->DluX(14) : 14);

  auto* title = NamedLabel(m_box, "DecorativeTitleLabel");
  QFont f(QStringLiteral("Verdana"), 12);
  f.setWeight(QFont::Bold);
  title->setFont(f);
  title->setTextFormat(Qt::RichText);
  title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  title->setWordWrap(true);
  auto* description = NamedLabel(m_box, "DecorativeDescriptionLabel");
  auto* next = NamedLabel(m_box, "DecorativeNextLabel");
  for (QLabel* l : {description, next}) {
    l->setTextFormat(Qt::RichText);
    l->setAlignment(Qt::AlignLeft);
    l->setWordWrap(true);
  }
  const int vy = wizard ? wizard->DluY(1) : 2;
  // LoadContentForm inserts at position 4 of this column, counting spacings: spacing, title,
  // spacing, description, then the form. An item added or removed before that point has to be
  // matched there.
  m_column->addSpacing(7 * vy);
  m_column->addWidget(title, 0, Qt::AlignTop);
  m_column->addSpacing(8 * vy);
  m_column->addWidget(description);
  if (!welcome) {
    auto* notesRow = new QHBoxLayout;
    notesRow->addWidget(NamedLabel(m_box, "FinalNotesPixmap"), 0, Qt::AlignTop);
    notesRow->addSpacing(6);
    auto* notes = NamedLabel(m_box, "FinalNotesText");
    notes->setWordWrap(true);
    notes->setTextFormat(Qt::RichText);
    notesRow->addWidget(notes, 1);
    m_column->addLayout(notesRow);
  }
  m_column->addStretch(1);
  auto* frame = new QFrame(m_box);
  frame->setObjectName("DecorativeWizardNotesFrame");
  auto* grid = new QGridLayout(frame);
  grid->addWidget(NamedLabel(frame, "DecorativeWizardNotesIcon"), 0, 0, Qt::AlignTop);
  auto* notes = NamedLabel(frame, "DecorativeWizardNotes");
  notes->setWordWrap(true);
  grid->addWidget(notes, 0, 1);
  auto* link = new CLabelEx(frame, "DecorativeWizardNotesLink");
  link->SetHyperLinkMode(true);
  grid->addWidget(link, 1, 1);
  if (wizard) connect(link, qOverload<>(&CLabelEx::Clicked), wizard, &CWizard97::OnNotesLinkClicked);
  // The notes frame stays hidden until SetDecorativeNotes fills and shows it.
  frame->hide();
  m_column->addWidget(frame);
  m_column->addSpacing(10);
  m_column->addWidget(next, 0, Qt::AlignBottom);
  m_column->addSpacing(7 * vy);
}

void CDecorativePage::SetTitle(const QString& text) {
  if (auto* l = findChild<QLabel*>("DecorativeTitleLabel")) l->setText(text);
  setWindowTitle(text);
}
void CDecorativePage::SetDescription(const QString& text) {
  if (auto* l = findChild<QLabel*>("DecorativeDescriptionLabel")) l->setText(text);
}
void CDecorativePage::SetNextText(const QString& text) {
  if (auto* l = findChild<QLabel*>("DecorativeNextLabel")) l->setText(text);
}

// The page's own note labels are direct children of the box, while those of the form lie deeper,
// inside the holder. The search for labels to delete is limited to direct children for that
// reason; a recursive one would delete the form's labels too.
bool CDecorativePage::LoadContentForm(const QString& form, QObject* receiver) {
  auto* holder = new QWidget(m_box);
  QWidget* widget = nullptr;
  const bool ok = LoadForm(holder, receiver, form, &widget);
  // The holder takes the name of the loaded form, or the page's name with "error_label" appended
  // when loading failed, and m_contentName remembers whichever it was.
  holder->setObjectName(ok && widget ? widget->objectName() : objectName() + "error_label");
  m_contentName = holder->objectName();
  // A form that brings its own notes is where the wizard writes them: the
  // page's own pair would stand empty beside them.
  for (const char* name : {"FinalNotesPixmap", "FinalNotesText"})
    if (holder->findChild<QLabel*>(QLatin1String(name)))
      for (QLabel* own : m_box->findChildren<QLabel*>(QLatin1String(name), Qt::FindDirectChildrenOnly)) delete own;
  m_column->insertWidget(4, holder);
  PropagateBackgroundMode(holder);
  return ok;
}

// ---- frame -----------------------------------------------------------------------------

CWizard97::CWizard97(QWidget* parent, const char* name, int style, bool modal, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::Dialog), m_style(style) {
  if (name) setObjectName(QString::fromLatin1(name));
  setModal(modal);
  setSizeGripEnabled(true);
  // The units come first because the header band and the button row are measured with them. The
  // band in turn must exist before LayOutDialog runs at the end, which adds it only if it is
  // there.
  ComputeBaseUnits();
  m_stack = new QStackedWidget(this);
  m_stack->setObjectName("qt_widgetstack");
  m_stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  const auto make = [this](const char* object, const QString& text) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(object));
    // Push buttons in a dialog are auto-default unless told otherwise. Turning that off leaves
    // Enter with Next, the default button, even when another of these buttons has the focus.
    b->setAutoDefault(false);
    return b;
  };
  m_next = make("next", tr("&Next >"));
  m_next->setDefault(true);
  m_finish = make("finish", tr("&Finish"));
  m_help = make("help", tr("&Help"));
  m_back = make("back", tr("< &Back"));
  m_cancel = make("cancel", tr("&Cancel"));
  connect(m_back, &QPushButton::clicked, this, &CWizard97::OnPrevPage);
  connect(m_next, &QPushButton::clicked, this, &CWizard97::OnNextPage);
  connect(m_finish, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &CWizard97::reject);
  connect(m_help, &QPushButton::clicked, this, &CWizard97::OnHelp);
  m_left = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), this);
  m_right = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Right), this);
  m_left->setObjectName("arrow-key accel");
  connect(m_left, &QShortcut::activated, this, &CWizard97::OnPrevPage);
  // The shortcuts go to the same slots as the buttons, so an override of OnNextPage serves both.
  // They are enabled and disabled together with the buttons, otherwise Alt+Right would get past a
  // disabled Next.
  connect(m_right, &QShortcut::activated, this, &CWizard97::OnNextPage);

  m_line = new QFrame(this);
  m_line->setFrameShape(QFrame::HLine);
  m_line->setFrameShadow(QFrame::Sunken);
  m_line->setFixedHeight(2);
  if (m_style == 1) BuildHeaderBand();
  LayOutDialog();
}

CWizard97::~CWizard97() = default;

void CWizard97::ComputeBaseUnits() {
  const QFontMetrics fm(font());
  const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The average letter width, rounded to the nearest whole: 52 letters measuring 390 give 390 / 26
  // = 15, and (15 + 1) / 2 = 8, where the plain average is 7.5.
  m_unitX = (width / 26 + 1) / 2;
  m_unitY = fm.height() - 1;
}

void CWizard97::BuildHeaderBand() {
  m_band = new QGroupBox(this);
  m_band->setFlat(true);
  m_band->setAutoFillBackground(true);
  m_band->setBackgroundRole(QPalette::Base);
  m_band->setStyleSheet(QStringLiteral("QGroupBox { border: 0; margin: 0; padding: 0; }"));
  m_logoLabel = NamedLabel(m_band, "InteriorLogoLabel");
  m_logoLabel->setFixedSize(kLogoSize, kLogoSize);
  m_logoLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_headerLabel = NamedLabel(m_band, "InteriorHeaderLabel");
  QFont bold = m_headerLabel->font();
  bold.setWeight(QFont::Bold);
  m_headerLabel->setFont(bold);
  m_subHeaderLabel = NamedLabel(m_band, "InteriorSubHeaderLabel");
  m_bandLine = new QFrame(m_band);
  m_bandLine->setFrameShape(QFrame::HLine);
  m_bandLine->setFrameShadow(QFrame::Sunken);
  m_bandLine->setFixedHeight(2);
  LayOutHeaderBand();
  // The band stays hidden until UpdateHeaderBand raises an interior page.
  m_band->hide();
}

void CWizard97::LayOutHeaderBand() {
  if (!m_band) return;
  // A widget holds one layout at a time, so the old one must go before a new one is installed. The
  // labels are children of the band, not of the layout, and survive to be placed again.
  delete m_band->layout();
  m_band->setFixedHeight(DluY(36) + 2);
  // Centres the logo in the band. With DluY(36) = 72 the gap is (72 - 49) / 2 = 11; with DluY(7) =
  // 14 the text column then adds 3, which puts the header 14 below the top.
  const int gap = qMax(0, (DluY(36) - kLogoSize) / 2);
  m_bandLayout = new QVBoxLayout(m_band);
  m_bandLayout->setContentsMargins(0, 0, 0, 0);
  m_bandLayout->setSpacing(0);
  m_bandLayout->addSpacing(gap);
  auto* row = new QHBoxLayout;
  row->addSpacing(DluX(14));
  auto* column = new QVBoxLayout;
  column->addSpacing(qMax(0, DluY(7) - gap));
  column->addWidget(m_headerLabel);
  auto* sub = new QHBoxLayout;
  sub->addSpacing(DluX(14));
  sub->addWidget(m_subHeaderLabel, 1);
  column->addLayout(sub);
  column->addStretch(1);
  row->addLayout(column, 1);
  row->addWidget(m_logoLabel, 0, Qt::AlignRight | Qt::AlignTop);
  row->addSpacing(gap);
  m_bandLayout->addLayout(row, 1);
  m_bandLayout->addWidget(m_bandLine);
}

void CWizard97::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    // The units must be renewed before the band, which is measured with them.
    ComputeBaseUnits();
    LayOutHeaderBand();
  }
  QDialog::changeEvent(event);
}

// The watermark name is read when a decorative page is created, so it has to be set before
// AddDecorativePage. The logo name is read each time an interior page without a logo of its own is
// raised.
void CWizard97::SetPictureNames(const QString& watermark, const QString& logo) {
  m_watermarkName = watermark;
  m_logoName = logo;
}

bool CWizard97::AddDecorativePage(const QString& title, const QString& description, bool welcome,
                                  const QString& nextText, const QString& form, QObject* receiver,
                                  const char* watermark) {
  const QString name = welcome ? QStringLiteral("Wiz97WelcomePage") : QStringLiteral("Wiz97CompletionPage");
  // There can be one welcome and one completion page; a second of either kind is refused before
  // anything is created.
  for (CWizardPage* p : m_pages)
    if (p->objectName() == name) return false;
  auto* page = new CDecorativePage(this, name, watermark ? QString::fromLatin1(watermark) : m_watermarkName, welcome);
  bool ok = true;
  if (!form.isEmpty()) ok = page->LoadContentForm(form, receiver);
  page->SetTitle(title);
  page->SetDescription(description);
  page->SetNextText(nextText);
  // Set before addPage, whose layout pass reads the flag to choose between Finish and Next.
  if (!welcome) page->FinishEnabled = true;
  // The page is added even if its form failed; its Loaded flag then keeps it from being shown, and
  // the caller gets false.
  addPage(page);
  return ok;
}

CInteriorPage* CWizard97::AddInteriorPage(int pageId, const QString& title, const QString& subtitle,
                                          const QString& logo, const char* name) {
  auto* page = new CInteriorPage(this, pageId, title, subtitle, logo, name ? QString::fromLatin1(name) : QString());
  int index = -1;
  for (int i = 0; i < m_pages.size(); ++i)
    if (m_pages[i]->objectName() == QLatin1String("Wiz97CompletionPage")) index = i;
  // New interior pages go just before the completion page: with welcome at 0 and completion at 1
  // the page gets index 1 and completion moves to 2. Without a completion page the index is -1,
  // which insertPage turns into an append.
  insertPage(page, index);
  return page;
}

void CWizard97::SetDecorativeNotes(const QString& text, const QString& linkText, const QString& icon) {
  auto* frame = findChild<QFrame*>("DecorativeWizardNotesFrame");
  if (!frame) return;
  if (auto* l = frame->findChild<QLabel*>("DecorativeWizardNotesIcon")) l->setPixmap(Picture(icon));
  if (auto* l = frame->findChild<QLabel*>("DecorativeWizardNotes")) l->setText(text);
  if (auto* l = frame->findChild<QLabel*>("DecorativeWizardNotesLink")) l->setText(linkText);
  frame->show();
}

CWizardPage* CWizard97::PageAt(int index) const {
  return index >= 0 && index < m_pages.size() ? m_pages[index] : nullptr;
}
CWizardPage* CWizard97::GetCurrentPage() const { return PageAt(m_current); }
int CWizard97::CurrentPageId() const {
  CWizardPage* p = GetCurrentPage();
  return p ? p->PageId() : -1;
}
CWizardPage* CWizard97::GetPageById(int id) const {
  for (CWizardPage* p : m_pages)
    if (p->PageId() == id) return p;
  return nullptr;
}
int CWizard97::PageIdAt(int index) const {
  CWizardPage* p = PageAt(index);
  return p ? p->PageId() : -1;
}
// An index outside the list counts as not appropriate, so callers may probe any position.
bool CWizard97::IsAppropriateAt(int index) {
  CWizardPage* p = PageAt(index);
  return p && p->Loaded && appropriate(p->PageId());
}
// The base excludes no page by its id, which leaves only the index and the Loaded flag to decide.
bool CWizard97::appropriate(int) { return true; }

bool CWizard97::ShowPageById(int id) {
  for (int i = 0; i < m_pages.size(); ++i)
    if (m_pages[i]->PageId() == id) {
      if (!IsAppropriateAt(i)) return false;
      showPage(i);
      // True means that the page was found and appropriate and the change was requested. A
      // BeforePageChanged handler may still have refused it, or showPage dropped it during another
      // change.
      return true;
    }
  return false;
}

QPushButton* CWizard97::button(int which) const {
  switch (which) {
    case 0: return m_back;
    case 1: return m_next;
    case 2: return m_finish;
    case 3: return m_cancel;
    case 4: return m_help;
    default: return nullptr;
  }
}

void CWizard97::SetCancelAlwaysEnabled(bool on) {
  m_cancelAlways = on;
  UpdateButtons();
}

void CWizard97::addPage(CWizardPage* page) {
  if (!page || m_pages.contains(page)) return;
  // The former last page now has a successor, so its Next is enabled; the new page gets Back
  // unless it is the first.
  if (!m_pages.isEmpty()) m_pages.last()->NextEnabled = true;
  page->BackEnabled = !m_pages.isEmpty();
  m_stack->addWidget(page);
  m_pages.append(page);
  LayOutDialog();
}

void CWizard97::insertPage(CWizardPage* page, int index) {
  if (!page || m_pages.contains(page)) return;
  const int count = static_cast<int>(m_pages.size());
  if (index < 0 || index > count) index = count;
  if (index == count && count > 0) m_pages.last()->NextEnabled = true;
  page->BackEnabled = index > 0;
  page->NextEnabled = index < count;
  m_stack->insertWidget(index, page);
  m_pages.insert(index, page);
  // An insertion at or before the current page moves that page up by one, so the index follows it:
  // with page 2 current, an insertion at 1 makes it 3. While the dialog is not visible the index
  // stays as it is.
  if (index <= m_current && m_pages.size() > 1 && isVisible()) ++m_current;
  LayOutDialog();
}

bool CWizard97::SomeEarlierAppropriate(int index) {
  for (int i = index - 1; i >= 0; --i)
    if (IsAppropriateAt(i)) return true;
  return false;
}

void CWizard97::showPage(int index) {
  // Raising a page takes the focus from the old one, and its focus-out
  // handler may run an event loop (a destination check lists a folder). A
  // Next or Back clicked then would start a second change inside this one,
  // with the stack half switched and its updates off: it is dropped, as the
  // page it would leave is not shown yet.
  if (m_raising) return;
  CWizardPage* current = GetCurrentPage();
  if (current) {
    bool allow = true;
    // Handlers answer through allow, which is read right after the emit. On a refusal m_current
    // and the stack are unchanged, and only the layout and buttons are refreshed. For an index
    // outside the list the target id is -1.
    emit BeforePageChanged(current->PageId(), PageIdAt(index), allow);
    if (!allow) {
      LayOutDialog();
      UpdateButtons();
      return;
    }
  }
  if (CWizardPage* page = PageAt(index)) {
    const bool back = SomeEarlierAppropriate(index);
    m_back->setEnabled(back);
    m_left->setEnabled(back);
    m_next->setEnabled(page->NextEnabled);
    m_right->setEnabled(page->NextEnabled);
    const int previous = current ? current->PageId() : page->PageId();
    // The index is set before the page is raised, so code that runs during the switch already
    // finds the new page through GetCurrentPage.
    m_current = index;
    UpdateHeaderBand(page);
    m_raising = true;
    m_stack->setCurrentWidget(page);
    // Cleared before AfterPageChanged is emitted, so that a handler may change the page again
    // without being dropped.
    m_raising = false;
    emit AfterPageChanged(page->PageId(), previous);
    // If no widget of the dialog has the focus, it goes to the page's first enabled child that
    // accepts Tab. The focus chain is a ring, so the walk ends back at the page when there is
    // none.
    if (!focusWidget() || !isAncestorOf(focusWidget())) {
      QWidget* w = page->nextInFocusChain();
      while (w && w != page && !(page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled()))
        w = w->nextInFocusChain();
      if (w && w != page) w->setFocus(Qt::TabFocusReason);
    }
  }
  LayOutDialog();
  UpdateButtons();
  QAccessibleEvent event(this, QAccessible::Focus);
  QAccessible::updateAccessibility(&event);
}

void CWizard97::UpdateHeaderBand(CWizardPage* page) {
  auto* interior = qobject_cast<CInteriorPage*>(page);
  if (!m_band) {
    m_stack->setMinimumHeight(m_tallest);
    return;
  }
  if (interior) {
    m_stack->setMinimumHeight(m_tallest);
    m_headerLabel->setText(interior->Header());
    m_subHeaderLabel->setText(interior->SubHeader());
    const QString logo = interior->LogoName().isEmpty() ? m_logoName : interior->LogoName();
    // The picture is loaded again only when the name differs from the one shown or the label has
    // no pixmap.
    if (logo != m_logoShown || m_logoLabel->pixmap().isNull()) {
      m_logoLabel->setPixmap(Picture(logo));
      m_logoShown = logo;
    }
    m_band->show();
  } else {
    // With the band hidden the stack takes over its height, so the dialog does not change size
    // between page kinds: a tallest page of 300 and a band of 74 give 375, the 1 included. Before
    // ComputeTallestPage has found a height the minimum stays 0.
    m_stack->setMinimumHeight(m_tallest ? m_tallest + m_band->height() + 1 : 0);
    m_band->hide();
  }
}

void CWizard97::ComputeTallestPage() {
  int tallest = 0;
  for (CWizardPage* page : m_pages) {
    page->adjustSize();
    // Pending layout and resize events are delivered now, so the height below is not taken from an
    // outdated layout.
    QCoreApplication::sendPostedEvents(page, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(page, QEvent::Resize);
    int h = page->sizeHint().height();
    if (QLayout* l = page->layout()) {
      const QMargins m = l->contentsMargins();
      // Wrapped text grows taller as it gets narrower, so such layouts are measured at the stack's
      // present width; the result holds for that width only.
      h = (l->hasHeightForWidth() ? l->heightForWidth(m_stack->width()) : l->sizeHint().height()) + m.top() +
          m.bottom();
    }
    tallest = qMax(tallest, h);
  }
  m_tallest = tallest;
  m_stack->setMinimumHeight(tallest);
}

// Pages that are not appropriate are passed over. If none is left the index reaches -1, for which
// showPage raises nothing.
void CWizard97::OnPrevPage() {
  int i = m_current - 1;
  while (i >= 0 && !IsAppropriateAt(i)) --i;
  showPage(i);
}

// With page 1 current and page 2 not appropriate, page 3 is shown; past the last page showPage
// raises nothing. NextEnabled is not tested here, since the disabled button and shortcut are what
// hold the user back.
void CWizard97::OnNextPage() {
  int i = m_current + 1;
  while (i < m_pages.size() && !IsAppropriateAt(i)) ++i;
  showPage(i);
}

void CWizard97::OnHelp() {
  if (m_stack->currentWidget()) emit HelpClicked();
}

void CWizard97::UpdateButtons() {
  CWizardPage* p = GetCurrentPage();
  // Without a current page, as before the first show, there are no flags to apply.
  if (!p) return;
  const bool back = p->BackEnabled && p->BackVisible && SomeEarlierAppropriate(m_current);
  m_back->setEnabled(back);
  m_left->setEnabled(back);
  const bool next = p->NextEnabled && p->NextVisible;
  m_next->setEnabled(next);
  m_right->setEnabled(next);
  const bool finish = p->FinishEnabled && p->FinishVisible;
  m_finish->setEnabled(finish);
  // Each refresh that leaves Finish enabled also gives it the focus, including one started by a
  // flag setter.
  if (finish) m_finish->setFocus();
  m_help->setEnabled(p->HelpEnabled && p->HelpVisible);
  m_cancel->setEnabled((p->CancelEnabled && p->CancelVisible) || m_cancelAlways);
  const auto mismatch = [](QPushButton* b, bool enabledOnPage, bool visibleFlag) {
    // A button is out of step when the page enables it but it is hidden, or when it is shown
    // against the page's visible flag. isHidden() tests for an explicit hide, so the check also
    // works before the dialog itself is on screen.
    return (enabledOnPage && b->isHidden()) || (!b->isHidden() && !visibleFlag);
  };
  if (mismatch(m_finish, p->FinishEnabled, p->FinishVisible) || mismatch(m_back, p->BackEnabled, p->BackVisible) ||
      mismatch(m_next, p->NextEnabled, p->NextVisible) || mismatch(m_help, p->HelpEnabled, p->HelpVisible))
    LayOutDialog();
}

void CWizard97::LayOutDialog() {
  // The old layout has to be deleted before the dialog accepts another. Stack, band, line and
  // buttons belong to the dialog and are only placed anew.
  delete m_layout;
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(0, 0, 0, 0);
  m_layout->setSpacing(0);
  if (m_band) m_layout->addWidget(m_band);
  m_layout->addWidget(m_stack, 1);
  m_layout->addWidget(m_line);
  auto* row = new QHBoxLayout;
  row->addStrut(DluX(30));
  layOutButtonRow(row);
  m_layout->addLayout(row);
}

// Items are inserted at position 0, so the row is built from right to left: Cancel, Finish, Next,
// Back, the stretch and Help in code read Help, Back, Next, Finish, Cancel on screen.
void CWizard97::layOutButtonRow(QHBoxLayout* row) {
  CWizardPage* p = GetCurrentPage();
  const int count = static_cast<int>(m_pages.size());
  const auto place = [row](QPushButton* b, bool show) {
    if (show) {
      row->insertWidget(0, b);
      b->show();
    } else {
      b->hide();
    }
  };
  row->insertSpacing(0, DluX(8));
  const bool cancelVisible = p ? p->CancelVisible : true;
  place(m_cancel, cancelVisible);
  if (cancelVisible) row->insertSpacing(0, DluX(7));
  // If a page before the last offers Finish, Finish and Next both follow the current page's
  // visible flags. Otherwise they share one place: in a wizard of four such pages the first three
  // show Next and the last shows Finish.
  bool earlyFinish = false;
  for (int i = 0; i + 1 < count; ++i)
    if (m_pages[i]->FinishEnabled && m_pages[i]->FinishVisible) earlyFinish = true;
  bool showFinish = false, showNext = false;
  if (p) {
    if (earlyFinish) {
      showFinish = p->FinishVisible;
      showNext = p->NextVisible;
    } else if (count > 0 && !p->FinishEnabled && m_current != count - 1) {
      showNext = p->NextVisible;
    } else {
      showFinish = p->FinishVisible;
    }
    // When the last page is not appropriate, the one before it is where the wizard ends, so Finish
    // replaces Next there: with 5 pages this applies at index 3.
    if (count > 1 && !IsAppropriateAt(count - 1) && m_current == count - 2 && p->FinishVisible) {
      showFinish = true;
      showNext = false;
    }
  }
  place(m_finish, showFinish);
  if (showFinish) row->insertSpacing(0, DluX(7));
  place(m_next, showNext);
  place(m_back, p ? p->BackVisible : false);
  row->insertStretch(0, 1);
  bool anyHelp = false;
  for (CWizardPage* page : m_pages)
    if (page->HelpEnabled && page->HelpVisible) anyHelp = true;
  // Help keeps its place once some page offers it; on a page that only disables it the button
  // stays visible but greyed.
  place(m_help, anyHelp && p && p->HelpVisible);
  row->insertSpacing(0, DluX(7));
}

void CWizard97::reject() {
  CWizardPage* p = GetCurrentPage();
  // Escape and the window's close button also end up in reject, so returning here keeps the dialog
  // open against them too. It closes if cancelling is forced on, or if the current page enables
  // Cancel or Finish.
  if (!m_cancelAlways && !(p && (p->CancelEnabled || p->FinishEnabled))) return;
  QAccessibleEvent event(this, QAccessible::ObjectDestroyed);
  QAccessible::updateAccessibility(&event);
  QDialog::reject();
}

void CWizard97::setVisible(bool visible) {
  if (visible && m_firstShow) {
    m_firstShow = false;
    // A page chosen before the first show is kept; otherwise the wizard starts at page 0. As the
    // index is set before showPage runs, both page signals then carry the same id as old and new
    // page.
    if (m_current == -1 && !m_pages.isEmpty()) m_current = 0;
    showPage(m_current);
  }
  QDialog::setVisible(visible);
}

void CWizard97::ShowMovie(QWidget* widget, QMovie* movie, const char* label, bool run) {
  ::ShowMovie(widget, movie, label, run);
}

QMovie* CWizard97::SetUpMovie(QWidget* widget, const QString& movie, const QByteArray& label) {
  // The leading :: selects the free function; without it the member would call itself without end.
  return ::SetUpMovie(widget, movie, label);
}
