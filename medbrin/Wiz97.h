#pragma once
// A wizard frame of numbered pages: a title row, the pages on a stack and a
// button row. Pages are the top-level widgets a form places in the frame;
// each page can be left out of the flow (appropriate) and has its own Back,
// Next and Finish states, and showing a page emits `selected` with its title.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QFrame>

#include <vector>

namespace medbrin {

class wiz97 : public QDialog {
  Q_OBJECT
 public:
  explicit wiz97(QWidget* parent = nullptr);

  // Takes the widgets a form loaded into this frame as its pages, in order.
  void AdoptPages();
  int pageCount() const { return static_cast<int>(m_pages.size()); }
  QWidget* page(int index) const { return m_pages.at(static_cast<size_t>(index)).widget; }
  int currentIndex() const { return m_current; }
  void showPage(int index);
  void setAppropriate(int index, bool on);
  bool appropriate(int index) const { return m_pages.at(static_cast<size_t>(index)).appropriate; }
  void setBackEnabled(int index, bool on);
  void setNextEnabled(int index, bool on);
  void setFinishEnabled(int index, bool on);
  void setHelpEnabled(int index, bool on) {}  // the frame has no help button
  QPushButton* backButton() const { return m_back; }
  QPushButton* nextButton() const { return m_next; }
  QPushButton* finishButton() const { return m_finish; }
  QPushButton* cancelButton() const { return m_cancel; }
  QLabel* titleLabel() const { return m_title; }
  std::vector<QFrame*> rules() const { return {m_ruleTop, m_ruleBottom}; }
  QLayout* buttonRow() const { return m_buttons; }

 signals:
  void selected(const QString& title);

 protected:
  virtual void next();
  virtual void back();
  void UpdateButtons();

 private:
  struct Page {
    QWidget* widget;
    bool appropriate = true;
    bool back = true;
    bool next = true;
    bool finish = false;
  };
  int Neighbour(int from, int step) const;

  std::vector<Page> m_pages;
  int m_current = -1;
  QLabel* m_title;
  QFrame* m_ruleTop;
  QFrame* m_ruleBottom;
  QStackedWidget* m_stack;
  QLayout* m_buttons;
  QPushButton* m_back;
  QPushButton* m_next;
  QPushButton* m_finish;
  QPushButton* m_cancel;
};

// Loads a form whose top-level class is "prjWizard" into `target`, so that
// the form's pages, controls and connections land in it; false when the
// file cannot be read or the form has no such top-level widget.
bool LoadFormInto(wiz97* target, const QString& formPath);

}  // namespace medbrin
