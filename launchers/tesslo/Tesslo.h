#pragma once
// The licence window: shows an agreement, starts the setup program when the
// user accepts it and restarts the machine when the user declines.
#include <QWidget>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tesslo {

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(const QString& iniArgument, QWidget* parent = nullptr);
  void bOk1Click();
  void bCancel1Click();
  // The program acceptance starts ("" when Programm_Execute names no file).
  QString ProgramToRun() const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QString m_folder, m_ini;
  QByteArray Programm_Execute, LicenseFile;
  QString bOkText, bCancelText, lTopText, lCenterText, cbAcceptText, captionText;
  QLabel *lTop, *lCenter;
  QPlainTextEdit* TntMemo1;
  QCheckBox* cbAccept;
  QPushButton *bOk, *bCancel;
};

}  // namespace tesslo
