#pragma once
// The browser's rows as a user opens them: a row opened and its listing
// waited for, a child by its shown name, the shown names.
#include <gtest/gtest.h>

#include <QStringList>

#include "qt_ui/lib/holvane/commctls/BrowserItems.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"

namespace holvanetest {

inline CBrowserItem* Open(QTreeWidgetItem* row) {
  CBrowserItem* item = CBrowserItem::GetItem(row);
  EXPECT_NE(item, nullptr);
  if (!item) return nullptr;
  row->setExpanded(true);
  Spin([item] { return !item->IsListing(); });
  return item;
}

inline QStringList Names(QTreeWidgetItem* row) {
  QStringList out;
  for (int i = 0; row && i < row->childCount(); ++i) out << row->child(i)->text(0);
  return out;
}

inline CBrowserItem* Child(QTreeWidgetItem* row, const QString& name) {
  for (int i = 0; row && i < row->childCount(); ++i)
    if (row->child(i)->text(0) == name) return CBrowserItem::GetItem(row->child(i));
  return nullptr;
}

}  // namespace holvanetest
