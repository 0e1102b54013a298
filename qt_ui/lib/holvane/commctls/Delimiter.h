#pragma once
// A section header with a chevron that expands or collapses the section
// below it (an owner may veto), and a large flat button for task lists with
// an icon, a bold caption and a sub-caption.
#include <QByteArray>
#include <QPushButton>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class HOLVANE_API CHDelimeter : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool IsExpandable READ IsExpandable WRITE SetIsExpandable)
  Q_PROPERTY(bool HasCaption READ HasCaption WRITE SetHasCaption)
  Q_PROPERTY(bool HasLine READ HasLine WRITE SetHasLine)
  Q_PROPERTY(QString ExpandedCaption READ ExpandedCaption WRITE SetExpandedCaption)
  Q_PROPERTY(QString CollapsedCaption READ CollapsedCaption WRITE SetCollapsedCaption)
  Q_PROPERTY(QString ExpandedTip READ ExpandedTip WRITE SetExpandedTip)
  Q_PROPERTY(QString CollapsedTip READ CollapsedTip WRITE SetCollapsedTip)
  Q_PROPERTY(bool Expanded READ Expanded WRITE Expand)
  Q_PROPERTY(bool InvertedShevron READ InvertedShevron WRITE SetInvertedShevron)

 public:
  explicit CHDelimeter(QWidget* parent = nullptr, const char* name = nullptr);

  bool IsExpandable() const { return m_expandable; }
  void SetIsExpandable(bool on);
  bool HasCaption() const { return m_hasCaption; }
  void SetHasCaption(bool on);
  bool HasLine() const { return m_hasLine; }
  void SetHasLine(bool on);
  QString ExpandedCaption() const { return m_expandedCaption; }
  void SetExpandedCaption(const QString& text);
  QString CollapsedCaption() const { return m_collapsedCaption; }
  void SetCollapsedCaption(const QString& text);
  QString ExpandedTip() const { return m_expandedTip; }
  void SetExpandedTip(const QString& text);
  QString CollapsedTip() const { return m_collapsedTip; }
  void SetCollapsedTip(const QString& text);
  bool Expanded() const { return m_expanded; }
  bool InvertedShevron() const { return m_inverted; }
  void SetInvertedShevron(bool on);

  // The caption shown in the current state.
  QString CurrentCaption() const;
  // The chevron image's name for the current state.
  QString ChevronName() const;
  bool IsHot() const { return m_hot; }
  QRect ChevronRect() { Layout(rect()); return m_chevronRect; }
  QRect CaptionRect() { Layout(rect()); return m_captionRect; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 public slots:
  void Expand(bool expanded);
  void Toggle() { Expand(!m_expanded); }

 signals:
  void AboutChangeState(bool fExanding, bool& allow);
  void StateChanged(bool fExanded);

 protected:
  bool event(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Invalidate();
  void Layout(const QRect& r);
  void LayoutInto(const QRect& r, QRect* chevron, QRect* caption, QRect* line) const;
  QSize ChevronSize() const;
  bool OverHead(const QPoint& pos);
  void SetHot(bool hot);

  bool m_expandable = true, m_hasCaption = true, m_expanded = false, m_hot = false, m_layoutValid = false,
       m_inverted = false, m_hasLine = true;
  QString m_expandedCaption, m_collapsedCaption, m_expandedTip, m_collapsedTip;
  QRect m_chevronRect, m_captionRect, m_lineRect;
};

class HOLVANE_API CTaskButton : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(QString SubCaption READ SubCaption WRITE SetSubCaption)
  Q_PROPERTY(QByteArray Icon READ Icon WRITE SetIcon)
  Q_PROPERTY(bool NoWrap READ NoWrap WRITE SetNoWrap)

 public:
  explicit CTaskButton(QWidget* parent = nullptr, const char* name = nullptr);

  QString SubCaption() const { return m_subCaption; }
  void SetSubCaption(const QString& text);
  QByteArray Icon() const { return m_iconName; }
  void SetIcon(const QByteArray& name);
  bool NoWrap() const { return m_noWrap; }
  void SetNoWrap(bool on);
  virtual void setText(const QString& text);
  // The rich text the button draws.
  QString Markup() const;
  bool IsHovered() const { return m_hover; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return sizeHint().height(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Layout(const QRect& r, QRect* icon, QRect* text) const;
  bool m_noWrap = false;
  bool m_hover = false;
  QString m_caption, m_subCaption;
  QByteArray m_iconName;
  QPixmap m_icon;
};
