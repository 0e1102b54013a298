#pragma once
// One line of input under a task heading, and the connection of a network
// share to a free drive letter.
#include <QDialog>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class CHDelimeter;
class CTaskDlgLabel;

// Makes a task label at least as wide as it needs at 380 pixels.
HOLVANE_API void InitCaptionWidth(CTaskDlgLabel* label);

class HOLVANE_API InputDlg : public QDialog {
  Q_OBJECT
 public:
  explicit InputDlg(QWidget* parent = nullptr);
  CTaskDlgLabel* TaskLabel() const { return m_lpTaskLabel; }
  QLabel* InputLabel() const { return m_lpInputLabel; }
  QLineEdit* Input() const { return m_lpInput; }
  QPushButton* OKButton() const { return m_ok; }

 public slots:
  void checkInput(const QString& text);

 private:
  CTaskDlgLabel* m_lpTaskLabel;
  QLabel* m_lpInputLabel;
  QLineEdit* m_lpInput;
  QPushButton* m_ok;
};

// Network connections of the system. Flags: 1 permanent, 8 interactive,
// 16 prompt. 0 when connected, else a system error number.
struct NetConnectRequest {
  QString letter, path, user, password;
  unsigned flags = 0;
  QWidget* owner = nullptr;
  bool defaultCredentials = false;
};
using NetConnector = unsigned (*)(const NetConnectRequest& request, QString* providerText, unsigned* providerCode);
// Who the system asks; tests put a fake here. Without one, this system has
// no network drive connections (ERROR_NOT_SUPPORTED).
HOLVANE_API void SetNetConnector(NetConnector connector);
// "domain\name" for an account on a system (null: this machine); false when
// the account is unknown there.
using AccountLookup = bool (*)(const QString& system, const QString& account, QString* domain);
HOLVANE_API void SetAccountLookup(AccountLookup lookup);
HOLVANE_API bool QualifyAccountName(const QString& system, const QString& account, QString* result);

class HOLVANE_API MapNetDrive : public QDialog {
  Q_OBJECT
 public:
  explicit MapNetDrive(QWidget* parent = nullptr);
  QComboBox* Letters() const { return m_letters; }
  // What the last connection attempts asked for, first and second.
  const NetConnectRequest& LastRequest() const { return m_last; }

 public slots:
  void init();
  void buttonOk_clicked();
  void edPath_textChanged(const QString& str);
  void btnBrowse_clicked();
  void hdDiffUser_StateChanged(bool bExpand);

 private:
  QComboBox* m_letters;
  QLineEdit* m_path;
  QCheckBox* m_permanent;
  CHDelimeter* m_diffUser;
  QGroupBox* m_logon;
  QLineEdit* m_user;
  QLineEdit* m_password;
  QPushButton* m_ok;
  NetConnectRequest m_last;
};

// True with the new name after OK.
HOLVANE_API bool AskFolderName(const QString& caption, const QString& labelCaption, const QString& labelSubCaption,
                               const QByteArray& icon, QWidget* parent, QString* name);
// True after a connection, with its letter.
HOLVANE_API bool MapNetworkDrive(QWidget* parent, QString* letter);
