#pragma once
// The start menu of the Windows PE medium: up to nine top-level entries from
// a menu INI file, each starting a program or opening up to four sub-entries,
// the About and Help windows, the Windows PE countdown, restart and
// power-off, and a default command after a delay.
#include <QDialog>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QPushButton;
class QTextEdit;

namespace launcher {

struct TEntry {
  QString name, hint;
  int imageIndex = -1;
  QByteArray command, iconPath, params, afterRun, buttonPicture, labelPicture;
  int subEntries = -1;  // 1 when it has sub-entries
  int parent = -1;
  int panelHeight = 66;
};

struct tPanelHolder {
  QWidget* panel = nullptr;
  int entry = -1;
  QPushButton* button = nullptr;
  QLabel* picture = nullptr;
  QLabel* hint = nullptr;
};

// The About and Help windows' settings, read from the program's own INI file.
struct tSetting {
  QString iniPath, folder, fontName;
  QString aIconPath, aFormCaption, aProductName, aCopyRight, aVersionInfo, aVersionNumber, aContactInformation;
  QString aContactInfCaption[3], aContactInfValue[3], aClose;
  QString hFormCaption, hHelpText, hClose;
  QByteArray hHelpRTFFile;
  void Read();
  // The help file with ".\" put in place and variables expanded.
  QString HelpFilePath() const;
};

class TfAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TfAbout(QWidget* parent = nullptr);
  void FormShow();
  // The link a contact value opens: "mailto:" before an address with '@',
  // "http://" before a bare www name; "" for text that is not a link, which
  // is never handed to the shell.
  static QString LinkOf(const QString& value);
  void ContactClick(int i);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QLabel *Image1, *lProductName, *lCopyRight, *lVersionInfo, *lVersionNumber, *lContactInformation;
  QLabel *lContactInfCaption[3], *lContactInfValue[3];
  QPushButton* bClose;
};

class TfHelp : public QDialog {
  Q_OBJECT
 public:
  explicit TfHelp(QWidget* parent = nullptr);
  void FormShow();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QTextEdit* reHelp;
  QPushButton* bClose;
};

class TfMain : public QWidget {
  Q_OBJECT
 public:
  // menuArgument: the optional first argument (relative to the program's folder).
  explicit TfMain(const QString& menuArgument, QWidget* parent = nullptr);
  ~TfMain() override;
  bool StartRefused() const { return m_refused; }
  const QList<TEntry>& Entries() const { return m_entries; }
  void OnTopLevelClick(int placeIndex);
  void ShowSubEntries(int parent);
  void RunEntryCommand(const QByteArray& command, const QByteArray& afterRun, const QByteArray& params);
  QString MenuPath() const { return m_menuPath; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  void LoadMenu();
  void ReadSection(const QString& section, int parent);
  void FillPlaces();
  void CreateRows();
  void tFirstStartTimer();
  void tShutDownTimer();
  void tDefaultStartTimer();
  bool IsSpecial(const QByteArray& command) const;

  QString m_folder, m_menuPath;
  QList<TEntry> m_entries;
  tPanelHolder m_rows[4];
  QList<QAbstractButton*> m_places;
  QString Caption_Text, AppName, ProductName, TimeShutDown;
  QByteArray AppIconPath, PicturePath, HelpFile, Def_Execute, Def_After_execute, Def_Params;
  int Def_Timer = -1, FontTitleSize = 11;
  bool MultiInstans = false;
  int m_peKind = 0;
  bool m_refused = false;
  QString m_fontName;
  QString m_nextMenu;
  QPoint m_drag;
  QLabel *Image1, *lTitle, *lButtonName, *lShutDownTime;
  QPushButton *bClose, *bMinimize, *bHelp, *bAbout, *bReboot, *bPoweroff;
  QWidget *pLeftButton, *JvPanel1;
  QTimer tFirstStart, tShutDown, tDefaultStart;
  TfAbout* m_about;
  TfHelp* m_help;
};

}  // namespace launcher
