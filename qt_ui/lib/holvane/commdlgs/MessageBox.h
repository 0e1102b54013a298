#pragma once
// The library's one message box: an icon, a title and a rich text, an
// optional "More options" view, an optional "Do not show this message again"
// box, up to three buttons defined by id or by caption, and a footer.
#include <QCursor>
#include <QDialog>
#include <QTimer>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QCheckBox;
class QFrame;
class QKeyEvent;
class QLabel;
class QPushButton;
class QToolButton;
class CAppTextBrowser;

// Bits of a button word beside the id in bits 0-7.
inline constexpr unsigned kMsgBtnDefault = 0x100;
inline constexpr unsigned kMsgBtnEscape = 0x200;
inline constexpr unsigned kMsgBtnDelayed = 0x400;
// Button ids.
inline constexpr unsigned kBtnOk = 1, kBtnYes = 3, kBtnNo = 4, kBtnDelete = 14;

class HOLVANE_API VandrelMessageBox : public QDialog {
  Q_OBJECT
 public:
  explicit VandrelMessageBox(QWidget* parent = nullptr, const char* name = nullptr);
  ~VandrelMessageBox() override;

  // By id: the result is the pressed button's id.
  void SetButton(int position, unsigned word);
  // By caption: the result is the pressed button's position plus 1.
  virtual void SetButtonText(int position, const QString& text, int flags);
  void SetTitleText(const QString& text);
  void SetMessageText(const QString& text);
  void SetContentsIcon(const QString& imageName);
  void SetDetails(const QString& text);
  virtual void SetFooterText(const QString& icon, const QString& text);
  void ShowDontShowAgain(bool show);
  bool IsShowAgain() const;
  virtual int RunBox();

  QPushButton* Button(int position) const { return m_buttons[position]; }
  QString TitleText() const;
  QString MessageText() const;
  QString ContentsIconName() const { return m_iconName; }
  QSize sizeHint() const override;
  // Sizes the shown box so that every wrapped text shows whole, never wider
  // than the screen's free width; runs when the box shows.
  void FitToTexts();

 public slots:
  virtual void OnBtn_clicked();

 signals:
  void ContentLinkClicked(const QString& href);
  void MoreOptionsLinkClicked(const QString& href);
  void FootNotesLinkClicked(const QString& href);

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;

 private slots:
  void OnAutoEnableTimeout();

 private:
  void ClearIds();
  void ApplyFlags(int position, unsigned flags);
  void UpdateButtons();
  // The texts as given, or with their long unbroken runs (a path, say) made
  // breakable anywhere, for a box that would not fit the screen otherwise.
  void ShowTexts(bool breakAnywhere);

  QLabel* m_icon = nullptr;
  QLabel* m_title = nullptr;
  QLabel* m_text = nullptr;
  CAppTextBrowser* m_moreView = nullptr;
  QToolButton* m_moreOpt = nullptr;
  QCheckBox* m_dontShowAgain = nullptr;
  QPushButton* m_buttons[3] = {};
  QFrame* m_footer = nullptr;
  QLabel* m_footIcon = nullptr;
  QLabel* m_footText = nullptr;
  QString m_iconName;
  QString m_titleText, m_messageText, m_footerText;
  unsigned m_ids[3] = {};
  bool m_idMode = false;
  int m_defaultPos = -1, m_escapePos = -1, m_delayedPos = -1;
  QString m_delayedCaption;
  int m_secondsLeft = 3;
  QTimer m_timer;
  bool m_cursorSaved = false;
  QCursor m_savedCursor;
};
