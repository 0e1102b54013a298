#pragma once
// A line edit with a greyed hint while it is empty and unfocused, and a label
// that can act as a hyperlink.
#include <QLabel>
#include <QLineEdit>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class HOLVANE_API CLineEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QString HintText READ HintText WRITE SetHintText)
  Q_PROPERTY(bool ChangeBkInRoMode READ ChangeBkInRoMode WRITE SetChangeBkInRoMode)
 public:
  explicit CLineEdit(QWidget* parent = nullptr, const char* name = nullptr);
  QString HintText() const { return m_hint; }
  bool ChangeBkInRoMode() const { return m_changeBk; }
  void SetChangeBkInRoMode(bool on);
  // Whether the hint shows now.
  bool HintShown() const;

 public slots:
  void SetHintText(const QString& text);
  void setReadOnly(bool enable);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QString m_hint;
  bool m_changeBk = true;
};

class HOLVANE_API CLabelEx : public QLabel {
  Q_OBJECT
  Q_PROPERTY(bool HyperLinkMode READ HyperLinkMode WRITE SetHyperLinkMode)
  Q_PROPERTY(bool HotLinkMode READ HotLinkMode WRITE SetHotLinkMode)
  Q_PROPERTY(QByteArray HRef READ HRef WRITE SetHRef)
  Q_PROPERTY(QByteArray picture READ Picture WRITE SetPicture)
 public:
  explicit CLabelEx(QWidget* parent = nullptr, const char* name = nullptr);
  bool HyperLinkMode() const { return m_hyperLink; }
  void SetHyperLinkMode(bool on);
  bool HotLinkMode() const { return m_hotLink; }
  void SetHotLinkMode(bool on);
  QByteArray HRef() const { return m_href; }
  void SetHRef(const QByteArray& href) { m_href = href; }
  QByteArray Picture() const { return m_picture; }
  void SetPicture(const QByteArray& name);
  // Where a click counts, within the contents.
  QRect LinkRect() const { return m_linkRect; }
  bool Underlined() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void Clicked();
  void Clicked(const QString& href);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QRect ComputeLinkRect(const QRect& contents) const;
  void EmitClicked();
  bool m_hyperLink = false;
  bool m_hotLink = false;
  bool m_hover = false;
  QByteArray m_href;
  QByteArray m_picture;
  QPixmap m_pixmap;
  QRect m_linkRect;
};
