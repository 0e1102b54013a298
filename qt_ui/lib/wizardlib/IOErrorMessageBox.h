#pragma once
// The question the wipe wizard asks when the engine meets an I/O fault on a
// disk: abort, retry, ignore this fault or ignore all further ones.
#include <QDialog>
#include <QPixmap>

class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

class CIOErrorMessageBox : public QDialog {
  Q_OBJECT
 public:
  enum Answer { kAbort = 0, kRetry = 1, kIgnore = 2, kIgnoreAll = 3 };
  CIOErrorMessageBox(QWidget* parent = nullptr, const char* name = nullptr, bool modal = false,
                     Qt::WindowFlags flags = {});

  QLabel* DlgIcon;
  QLabel* MessageText;
  QPushButton *btnAbort, *btnRetry, *btnIgnore, *btnIgnoreAll;
  virtual void adjustSize();

 public slots:
  virtual void OnBtn_clicked();
  void reject() override;
  virtual void SetMessageText(const QString& strText);
  virtual void languageChange();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  virtual void init();

 private:
  QVBoxLayout* m_layout;
  QFrame* m_frame;
  QGridLayout* m_frameLayout;
  QHBoxLayout* m_buttonRow;
  QString m_text;
  int m_textWidth = 0, m_textHeight = 0;
  QPixmap m_icon;
  QPushButton* m_buttons[4];
};
