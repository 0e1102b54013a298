#include "medbrin/Wiz97.h"

#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QtUiTools/QUiLoader>

namespace medbrin {
namespace {
constexpr const char* kFrameMark = "wiz97frame";

class FormLoader : public QUiLoader {
 public:
  explicit FormLoader(wiz97* target) : m_target(target) {}
  bool Used() const { return m_used; }
  QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
    if (className == "prjWizard" && !parent && !m_used) {
      m_used = true;
      m_target->setObjectName(name);
      return m_target;
    }
    return QUiLoader::createWidget(className, parent, name);
  }

 private:
  wiz97* m_target;
  bool m_used = false;
};

QFrame* Rule(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName("<hr>");
  f->setFrameShape(QFrame::HLine);
  f->setProperty(kFrameMark, true);
  return f;
}
}  // namespace

wiz97::wiz97(QWidget* parent) : QDialog(parent) {
  auto* layout = new QVBoxLayout(this);
  m_title = new QLabel(this);
  m_title->setObjectName("title");
  m_ruleTop = Rule(this);
  m_stack = new QStackedWidget(this);
  m_ruleBottom = Rule(this);
  auto* buttons = new QHBoxLayout;
  m_back = new QPushButton(QCoreApplication::translate("QWizard", "< &Back"), this);
  m_next = new QPushButton(QCoreApplication::translate("QWizard", "&Next >"), this);
  m_finish = new QPushButton(QCoreApplication::translate("QWizard", "&Finish"), this);
  m_cancel = new QPushButton(QCoreApplication::translate("QWizard", "Cancel"), this);
  m_back->setObjectName("backButton");
  m_next->setObjectName("nextButton");
  m_finish->setObjectName("finishButton");
  m_cancel->setObjectName("cancelButton");
  buttons->addStretch();
  for (QPushButton* b : {m_back, m_next, m_finish, m_cancel}) {
    b->setAutoDefault(false);
    b->setProperty(kFrameMark, true);
    buttons->addWidget(b);
  }
  for (QWidget* w : {static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_stack)}) w->setProperty(kFrameMark, true);
  layout->addWidget(m_title);
  layout->addWidget(m_ruleTop);
  layout->addWidget(m_stack, 1);
  layout->addWidget(m_ruleBottom);
  layout->addLayout(buttons);
  m_buttons = buttons;
  connect(m_back, &QPushButton::clicked, this, [this] { back(); });
  connect(m_next, &QPushButton::clicked, this, [this] { next(); });
  connect(m_finish, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void wiz97::AdoptPages() {
  // Adopting a page reparents it: the list of children is taken first.
  const QObjectList kids = children();
  for (QObject* o : kids) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || w->property(kFrameMark).toBool() || w->isWindow()) continue;
    m_pages.push_back({w});
    m_stack->addWidget(w);
  }
  if (!m_pages.empty()) m_pages.back().next = false;
  if (!m_pages.empty()) m_pages.front().back = false;
}

int wiz97::Neighbour(int from, int step) const {
  for (int i = from + step; i >= 0 && i < pageCount(); i += step) {
    if (m_pages[static_cast<size_t>(i)].appropriate) return i;
  }
  return -1;
}

void wiz97::showPage(int index) {
  if (index < 0 || index >= pageCount()) return;
  // The new page is drawn once, when it is complete.
  setUpdatesEnabled(false);
  m_current = index;
  m_stack->setCurrentIndex(index);
  m_title->setText(page(index)->windowTitle());
  UpdateButtons();
  setUpdatesEnabled(true);
  emit selected(page(index)->windowTitle());
}

void wiz97::UpdateButtons() {
  if (m_current < 0) return;
  const Page& p = m_pages[static_cast<size_t>(m_current)];
  m_back->setEnabled(p.back && Neighbour(m_current, -1) >= 0);
  m_next->setEnabled(p.next && Neighbour(m_current, 1) >= 0);
  m_finish->setEnabled(p.finish);
  m_finish->setVisible(p.finish);
}

void wiz97::setAppropriate(int index, bool on) {
  m_pages.at(static_cast<size_t>(index)).appropriate = on;
  UpdateButtons();
}
void wiz97::setBackEnabled(int index, bool on) {
  m_pages.at(static_cast<size_t>(index)).back = on;
  UpdateButtons();
}
void wiz97::setNextEnabled(int index, bool on) {
  m_pages.at(static_cast<size_t>(index)).next = on;
  UpdateButtons();
}
void wiz97::setFinishEnabled(int index, bool on) {
  m_pages.at(static_cast<size_t>(index)).finish = on;
  UpdateButtons();
}

void wiz97::next() {
  int n = Neighbour(m_current, 1);
  if (n >= 0) showPage(n);
}

void wiz97::back() {
  int n = Neighbour(m_current, -1);
  if (n >= 0) showPage(n);
}

bool LoadFormInto(wiz97* target, const QString& formPath) {
  QFile form(formPath);
  if (!form.open(QIODevice::ReadOnly)) return false;
  FormLoader loader(target);
  QWidget* top = loader.load(&form);
  if (top == target && loader.Used()) return true;
  // A form without the wizard's class left its own top widget.
  if (top && top != target) delete top;
  return false;
}

}  // namespace medbrin
