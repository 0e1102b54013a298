#pragma once
// The library's text browser for formatted texts: a gradient or palette
// background, a size hint from its rich text at a preferred width, and links
// that leave the program only for web and mail addresses.
#include <QPixmap>
#include <QTextBrowser>

#include "qt_ui/lib/holvane/HolvaneExport.h"

// What opens a link outside the program; tests put a recorder here. The
// default hands the address to the system shell.
using ExternalLinkOpener = bool (*)(const QString& url);
HOLVANE_API void SetExternalLinkOpener(ExternalLinkOpener opener);
// Only http, https and mailto addresses reach the opener: a link in a shown
// page must not start programs or open files elsewhere. False when refused.
HOLVANE_API bool IsSafeExternalLink(const QUrl& url);
HOLVANE_API bool OpenExternalLink(const QUrl& url);
// A file of the application's own folder, opened outside the program; false
// for anything that is not a file below that folder.
HOLVANE_API bool OpenAppFile(const QString& path);

class HOLVANE_API CAppTextBrowser : public QTextBrowser {
  Q_OBJECT
  Q_PROPERTY(DRAW_MODE DrawMode READ GetDrawMode WRITE SetDrawMode)
  Q_PROPERTY(bool CalcExactHeight READ GetCalcExactHeight WRITE SetCalcExactHeight)
  Q_PROPERTY(int PreferredWidth READ GetPreferredWidth WRITE SetPreferredWidth)

 public:
  enum DRAW_MODE { eDrawModeGradient = 0, eDrawModePaletteBase = 1, eDrawModePaletteBkgnd = 2 };
  Q_ENUM(DRAW_MODE)

  explicit CAppTextBrowser(QWidget* parent = nullptr, const char* name = nullptr);

  DRAW_MODE GetDrawMode() const { return m_drawMode; }
  void SetDrawMode(DRAW_MODE mode);
  bool GetCalcExactHeight() const { return m_calcExactHeight; }
  void SetCalcExactHeight(bool on);
  int GetPreferredWidth() const { return m_preferredWidth; }
  void SetPreferredWidth(int width);
  void SetCornerPixmap(const QPixmap& pixmap) { m_cornerPixmap = pixmap; }
  // Off: local links are only reported, the page stays.
  void SetFollowLocalLinks(bool on) { m_followLocal = on; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return m_calcExactHeight; }
  int heightForWidth(int width) const override;

 public slots:
  void setText(const QString& text);

 signals:
  // Every link the user follows, whatever becomes of it.
  void linkClicked(const QString& href);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnAnchorClicked(const QUrl& url);
  void RenewGradient();
  QSize ExactSize(int width) const;

  QPixmap m_cornerPixmap;
  DRAW_MODE m_drawMode = eDrawModePaletteBase;
  mutable int m_hintWidth = 0;
  mutable QSize m_hintSize{-1, -1};
  bool m_calcExactHeight = false;
  bool m_followLocal = true;
  int m_preferredWidth = -1;
  QPixmap m_gradient;
};
