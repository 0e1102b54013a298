#pragma once
// Header widgets: the caption strip with a gradient, an icon, an elided
// caption and small image buttons, that can follow the keyboard focus of the
// part it heads; and a task dialog's heading with an icon, a bold caption
// and a rich-text sub-caption whose links are reported, never followed.
#include <QBoxLayout>
#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QGridLayout;
class QLabel;
class CAppTextBrowser;

// The image button of a title bar: the image holds three square frames one
// above the other, normal, hot and pressed.
class HOLVANE_API CTitleButton : public QToolButton {
 public:
  CTitleButton(QWidget* parent, const QByteArray& image, bool threeState);
  void SetButtonColor(const QColor& color) { m_color = color; }
  QColor ButtonColor() const { return m_color; }
  // Redraws the state strip; frame 0 shows what lies under the button.
  void UpdateStrip(const QPixmap& under);
  // 2 pressed, 1 hot or not auto-raised, 0 otherwise.
  int DrawState() const;
  const QPixmap& Icon() const { return m_icon; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap m_icon;
  QPixmap m_strip;
  bool m_threeState;
  QColor m_color;
};

class HOLVANE_API CTitleBar : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QByteArray CaptionButtons READ CaptionButtons WRITE SetCaptionButtons)
  Q_PROPERTY(bool CanClose READ CanClose WRITE SetCanClose)
  Q_PROPERTY(QString CaptionString READ CaptionString WRITE SetCaptionString)
  Q_PROPERTY(bool HorizontalGradiend READ HorizontalGradiend WRITE SetHorizontalGradiend)
  Q_PROPERTY(bool AutoRaiseBtn READ AutoRaiseBtn WRITE SetAutoRaiseBtn)
  Q_PROPERTY(QPixmap CaptionIcon READ CaptionIcon WRITE SetCaptionIcon)
  Q_PROPERTY(TITLE_DIRECTION TitleDirection READ TitleDirection WRITE SetTitleDirection)
  Q_PROPERTY(bool TrackFocus READ TrackFocus WRITE SetTrackFocus)

 public:
  enum TITLE_DIRECTION { TITLE_HORIZONTAL = 0, TITLE_VERTICAL = 1 };
  Q_ENUM(TITLE_DIRECTION)

  explicit CTitleBar(QWidget* parent = nullptr, const char* name = nullptr);
  ~CTitleBar() override;

  QByteArray CaptionButtons() const { return m_names.join(',').toUtf8(); }
  void SetCaptionButtons(const QByteArray& names);
  bool CanClose() const { return m_canClose; }
  void SetCanClose(bool on);
  QString CaptionString() const { return m_caption; }
  void SetCaptionString(const QString& caption);
  bool HorizontalGradiend() const { return m_horizontalGradient; }
  void SetHorizontalGradiend(bool on);
  bool AutoRaiseBtn() const { return m_autoRaise; }
  void SetAutoRaiseBtn(bool on) { m_autoRaise = on; }
  QPixmap CaptionIcon() const { return m_icon; }
  void SetCaptionIcon(const QPixmap& icon);
  TITLE_DIRECTION TitleDirection() const { return m_direction; }
  void SetTitleDirection(TITLE_DIRECTION direction);
  bool TrackFocus() const { return m_trackFocus; }
  void SetTrackFocus(bool on);

  bool IsActive() const { return m_active; }
  const QList<CTitleButton*>& Buttons() const { return m_buttons; }
  // A button, or null for a gap, in layout order.
  const QList<CTitleButton*>& Items() const { return m_items; }
  // The caption as painted, shortened to the room it has.
  QString ShownCaption() const;
  QSize sizeHint() const override;

 signals:
  void CloseButtonClicked();
  void TitleButtonClicked(int index);
  void CaptionClicked();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void CreateLayout();
  void TitleButtonClicked();

 private:
  // The bar's thickness: its buttons' extent, at least 14, and room for the
  // caption icon.
  int Thickness() const;
  void UpdateThickness();

  void RebuildButtons(const QStringList& names);
  void ComputeColors(bool paletteChanged);
  void UpdateButtonColors();
  void PaintBar(QPainter& p);
  int CaptionWidth(int rectWidth, int x) const;

  QString m_caption;
  QPixmap m_icon;
  QList<CTitleButton*> m_buttons;
  QList<CTitleButton*> m_items;
  QStringList m_names;
  QPointer<QBoxLayout> m_layout;
  QFont m_captionFont;
  QColor m_text, m_activeStart, m_activeEnd, m_inactiveStart, m_inactiveEnd;
  bool m_horizontalGradient = false;
  bool m_autoRaise = true;
  bool m_active = false;
  bool m_trackFocus = true;
  bool m_canClose = false;
  int m_extent = 0;
  TITLE_DIRECTION m_direction = TITLE_HORIZONTAL;
};

class HOLVANE_API CTaskDlgLabel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(QString SubCaption READ SubCaption WRITE SetSubCaption)
  Q_PROPERTY(QByteArray Icon READ Icon WRITE SetIcon)
  Q_PROPERTY(bool HasCaption READ HasCaption WRITE SetHasCaption)
  Q_PROPERTY(bool HasSubCaption READ HasSubCaption WRITE SetHasSubCaption)
  Q_PROPERTY(IconAlignment IconVAlignment READ IconVAlignment WRITE SetIconVAlignment)

 public:
  enum IconAlignment { IconAlignmentCenter = 0, IconAlignmentTop = 1, IconAlignmentBottom = 2 };
  Q_ENUM(IconAlignment)

  explicit CTaskDlgLabel(QWidget* parent = nullptr, const char* name = nullptr);

  QString Caption() const { return m_caption; }
  void SetCaption(const QString& text);
  QString SubCaption() const { return m_subCaption; }
  void SetSubCaption(const QString& text);
  QByteArray Icon() const { return m_iconName; }
  void SetIcon(const QByteArray& name);
  bool HasCaption() const;
  void SetHasCaption(bool on);
  bool HasSubCaption() const;
  void SetHasSubCaption(bool on);
  IconAlignment IconVAlignment() const;
  void SetIconVAlignment(IconAlignment alignment);

  // The size the label needs at a width, as the dialogs lay themselves out.
  QSize ComputedSize(int width) const;
  int heightForWidth(int width) const override { return ComputedSize(width).height(); }
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override { return QWidget::sizeHint(); }
  QSize minimumSizeHint() const override { return QWidget::minimumSizeHint(); }

  QLabel* IconLabel() const { return m_iconLabel; }
  QLabel* CaptionLabel() const { return m_captionLabel; }
  CAppTextBrowser* SubCaptionBrowser() const { return m_browser; }

 signals:
  void linkClicked(const QString& href);

 private slots:
  void OnLinkClicked(const QString& href);

 private:
  void BuildGrid();
  QString m_caption, m_subCaption;
  QByteArray m_iconName;
  QGridLayout* m_grid = nullptr;
  QLabel* m_iconLabel;
  QLabel* m_captionLabel;
  CAppTextBrowser* m_browser;
  bool m_captionShown = true;
};
