#pragma once
// Small pieces the library's dialogs are built from: controls known by
// their form names, and a row of buttons at the right.
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <initializer_list>

inline QPushButton* NamedButton(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// Wrapping labels are rich text.
inline QLabel* NamedLabel(QWidget* parent, const char* name, const QString& text, bool wrap = false,
                          QWidget* buddy = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  if (wrap) {
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
  }
  if (buddy) l->setBuddy(buddy);
  return l;
}

inline QHBoxLayout* RightAligned(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (QWidget* w : widgets) row->addWidget(w);
  return row;
}
