#pragma once
// A rounded panel in the tool-tip colours with a drop shadow, a small
// picture and a text; without a fixed text it shows the What's This text of
// the widget that takes the focus.
#include <QLabel>
#include <QPixmap>
#include <QPolygon>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QVBoxLayout;

class HOLVANE_API CStaticTip : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString TipText READ TipText WRITE SetTipText)
  Q_PROPERTY(int Alignment READ Alignment WRITE SetAlignment)
  Q_PROPERTY(int Margin READ Margin WRITE SetMargin)
  Q_PROPERTY(int ShadowWidth READ ShadowWidth WRITE SetShadowWidth)
  Q_PROPERTY(FrameWidth FrameWidth READ GetFrameWidth WRITE SetFrameWidth)
  Q_PROPERTY(int ArcSize READ ArcSize WRITE SetArcSize)
  Q_PROPERTY(QPixmap Pixmap READ Pixmap WRITE SetPixmap)
  Q_PROPERTY(bool HideOnKillFocus READ HideOnKillFocus WRITE SetHideOnKillFocus)

 public:
  enum FrameWidth { NoFrame = 0, NormalFrame = 1, BoldFrame = 2 };
  Q_ENUM(FrameWidth)

  explicit CStaticTip(QWidget* parent = nullptr, const char* name = nullptr);
  ~CStaticTip() override;

  QString TipText() const;
  int Alignment() const;
  int Margin() const;
  int ShadowWidth() const { return m_shadow; }
  FrameWidth GetFrameWidth() const { return m_frame; }
  int ArcSize() const { return m_arc; }
  QPixmap Pixmap() const;
  bool HideOnKillFocus() const { return m_hideOnKillFocus; }
  // The outline of a rectangle as the tip draws it.
  QPolygon RoundPolygon(const QRect& r) const;
  QLabel* TextLabel() const { return m_text; }

 public slots:
  void SetTipText(const QString& strText);
  void SetAlignment(int value);
  void SetMargin(int value);
  void SetShadowWidth(int value);
  void SetFrameWidth(FrameWidth value);
  void SetArcSize(int value);
  void SetPixmap(const QPixmap& objPixmap);
  void SetPixmapByName(const QString& strPixmapName);
  void SetHideOnKillFocus(bool fHide) { m_hideOnKillFocus = fHide; }
  void OnRadioClicked(int nID);

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void OnLayoutDestroyed();

 private:
  void BuildLayout();
  void UpdateMask(const QSize& size);
  void ShowHelpFor(QWidget* widget);

  QString m_tip;
  QLabel* m_text;
  QLabel* m_picture;
  int m_shadow = 3;
  FrameWidth m_frame = NormalFrame;
  int m_arc = 10;
  int m_margin = -1;
  bool m_hideOnKillFocus = true;
  QVBoxLayout* m_layout = nullptr;
};
