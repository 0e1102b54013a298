#pragma once
// The network configuration dialog: the form CWelkor with its named widgets,
// the address list dialog CNetAddrList, and CWelkorImpl, which shows one
// adapter at a time, records edits with change flags, validates, applies
// through netsh batches, lists network drives and saves or loads network.ini.
#include <QDialog>
#include <QList>
#include <functional>

#include "qt_ui/apps/welkor/WelkorCore.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabBar;
class QTreeWidget;

namespace welkor {

// Every message of the tool goes through here: the library's message box
// (warning icon, one "&Cancel" button), the second text for file messages.
// A test may put its own receiver in place.
using MessageSink = std::function<void(QWidget* parent, const QString& text, const QString& second)>;
void SetMessageSink(MessageSink sink);
void ShowMessage(QWidget* parent, const QString& text, const QString& second = QString());
// The system's text for a Win32 error number, shown as a message; nothing for 0.
void ShowError(QWidget* parent, unsigned error);

class CWelkor : public QDialog {
  Q_OBJECT
 public:
  explicit CWelkor(QWidget* parent = nullptr);

 public slots:
  virtual void Load();
  virtual void SelectAdapter(int);
  virtual void DHCPEnable(int);
  virtual void DHCPDisable(int);
  virtual void HaveWINS(int);
  virtual void DNSAuto(int);
  virtual void SaveToFile();
  virtual void ApplyClick();
  virtual void OKClick();
  virtual void MapNetDrive();
  virtual void btnRenew_clicked();
  virtual void btnRelease_clicked();
  virtual void btnRenewRelease_clicked();
  virtual void SelectNetTab(int);
  virtual void DisconnectDrive();
  virtual void ledControl_textChanged(const QString&);
  virtual void SelectMainTab(int);
  virtual void EditGateways();
  virtual void EditDNSServers();
  virtual void LoadFromFile();
  virtual void CancelClick();
  virtual void languageChange();

 protected:
  QTabBar *tbPageMain, *tbPageFirst;
  QStackedWidget *wsMain, *netWidgetStack;
  QComboBox* cbAdapters;
  QRadioButton *rbtnAuto, *rbtnManual;
  QPushButton *btnRenew, *btnRelease, *btnGateways, *btnDNSServers, *btnMapNetDrive, *btnDisconnectDrive;
  QPushButton *buttonOk, *btnApply, *buttonCancel, *btnLoad, *btnSave;
  QLineEdit *ledIPAddress, *ledSubNet, *ledGateway, *ledDNSServer, *ledPrimaryWINS, *ledSecondaryWINS;
  QLineEdit *ledHostName, *ledDomain, *ledDNSSuffix;
  QCheckBox *ckbDNSAuto, *ckbHaveWins;
  QTreeWidget* chlShareList;
};

class CNetAddrList : public QDialog {
  Q_OBJECT
 public:
  explicit CNetAddrList(QWidget* parent = nullptr);
  void SetList(const QList<quint32>& list);
  QList<quint32> List() const { return ipList; }

 public slots:
  void OKClick();
  void btnDel_clicked();
  void btnAdd_clicked();
  void textChanged(const QString&);
  void UpdateCtrlState();

 private:
  QList<quint32> ipList;
  QLineEdit *ledIPAddress_2, *ledSubNet_2;
  QPushButton *btnAdd, *btnDel, *buttonOk, *buttonCancel;
  QTreeWidget* chlIPList;
};

class CWelkorImpl : public CWelkor {
  Q_OBJECT
 public:
  explicit CWelkorImpl(QWidget* parent = nullptr);

  unsigned ReadAdapters();
  unsigned LoadSettings(const QString& path);
  unsigned SaveSettings(const QString& path);
  bool ValidateFields();
  bool ApplyAll();
  bool ApplyAdapter(int position);
  bool ApplyIdentification();
  void RefreshAdapters();
  unsigned FillDrives();
  void UpdateButtons();
  int CurrentIndex() const;
  QList<NetAdapter>& Adapters() { return m_Adapters; }
  const Identification& Ident() const { return m_id; }
  // The file dialog's choice; a test may answer in its place ("" cancels).
  std::function<QString(bool save)> chooseFile;
  // The address list dialog's run; a test may edit the list in its place
  // (false: rejected).
  std::function<bool(QList<quint32>* list)> editList;

 public slots:
  void SelectAdapter(int) override;
  void DHCPEnable(int) override;
  void DHCPDisable(int) override;
  void HaveWINS(int) override;
  void DNSAuto(int) override;
  void SaveToFile() override;
  void ApplyClick() override;
  void OKClick() override;
  void MapNetDrive() override;
  void btnRenew_clicked() override;
  void btnRelease_clicked() override;
  void SelectNetTab(int) override;
  void DisconnectDrive() override;
  void ledControl_textChanged(const QString&) override;
  void SelectMainTab(int) override;
  void EditGateways() override;
  void EditDNSServers() override;
  void LoadFromFile() override;
  void CancelClick() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void RenewOrRelease(int mode);
  // The address list dialog over a copy of the list; true (list replaced) when accepted.
  bool EditList(QList<quint32>* list);
  void DhcpState(bool automatic);
  NetAdapter* Current();
  QList<NetAdapter> m_Adapters;
  Identification m_id;
  bool m_filling = false;
};

}  // namespace welkor
