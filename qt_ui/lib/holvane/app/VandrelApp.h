#pragma once
// The application object of every desktop program: its settings document and
// the three standard blocks, the product flags, window geometry kept in the
// settings, the input filters dialogs check names with, and the widgets that
// are hidden for a while.
#include <QApplication>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/XMLSettings.h"

class CAppPalette;
class CTrayIcon;

class HOLVANE_API CVandrelApp : public QApplication {
  Q_OBJECT
  Q_PROPERTY(QString FileNameFilter READ GetFileNameFilter)
  Q_PROPERTY(QString PathFilter READ GetPathFilter)
  Q_PROPERTY(QString StringFilter READ GetStringFilter)

 public:
  // Product flag bits the object itself keeps.
  static constexpr quint64 kKeyDown = 0x8;
  static constexpr quint64 kMouseDown = 0x10;
  static constexpr quint64 kEjectButton = 0x800;

  CVandrelApp(int& argc, char** argv, const char* locale = nullptr, const char* settingsFile = nullptr);
  ~CVandrelApp() override;

  // An empty name means "Settings.xml"; with create, a missing file is
  // started as a new SETTINGS document.
  void LoadSettings(const QString& fileName, bool create);
  CXMLSettingsBlock GetRootSettings() const { return m_rootBlock; }
  CXMLSettingsBlock GetAppSettings() const { return m_programBlock; }
  CXMLSettingsBlock GetProductSettings() const { return m_productBlock; }
  CXMLSettingsDocument& GetSettingsDocument() { return m_settings; }

  bool ReadWidgetSizePos(QWidget* widget, const QString& path, int defaultWidth, int defaultHeight);
  void WriteWidgetSizePos(QWidget* widget, const QString& path);

  quint64 GetProductFlags() const { return m_productFlags; }
  quint64 AddProductFlags(quint64 bits) { return m_productFlags |= bits; }
  quint64 RemoveProductFlags(quint64 bits) { return m_productFlags &= ~bits; }

  // Null: the tray icon is not built on this platform yet.
  CTrayIcon* GetSystemTrayIcon() const { return m_trayIcon; }

  void HideApplicationWidgets();
  void RestoreApplicationWidgets();
  bool ApplicationWidgetsAreHidden() const { return !m_hiddenWidgets.isEmpty(); }

  QString GetLocale() const { return m_locale; }
  QString GetAppIconName() const;
  QDateTime GetStartTime() const { return m_startTime; }
  QString GetFileNameFilter() const { return m_fileNameFilter; }
  QString GetPathFilter() const { return m_pathFilter; }
  QString GetStringFilter() const { return m_stringFilter; }
  // Empty when the scheduler can be used.
  QString GetSchedulerStateText() const;

  static CAppPalette GetPalette();

  bool eventFilter(QObject* object, QEvent* event) override;

 private:
  void LoadNeutralTranslator();
  void ApplyProductSettings();
  void LoadPaletteFromSettings();

  QString m_previousDirectory;
  class QTranslator* m_neutralTranslator = nullptr;
  QString m_locale;
  QString m_fileNameFilter;
  QString m_pathFilter;
  QString m_stringFilter;
  quint64 m_productFlags = 0;
  QString m_settingsFileName;
  CXMLSettingsDocument m_settings;
  CXMLSettingsBlock m_rootBlock;
  CXMLSettingsBlock m_programBlock;
  CXMLSettingsBlock m_productBlock;
  CTrayIcon* m_trayIcon = nullptr;
  QList<QPointer<QWidget>> m_hiddenWidgets;
  QDateTime m_startTime;
};

// Centres a window on the screen that holds it (the primary one when none does).
HOLVANE_API void CenterWidgetOnScreen(QWidget* widget);
