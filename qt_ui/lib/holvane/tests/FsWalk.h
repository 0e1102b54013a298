#pragma once
// A tree of file-system items walked as a user opens it: every path below
// an item, folders ending in "/", with each file's bytes.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>

#include "qt_ui/lib/holvane/zynk/FsItems.h"

namespace holvanetest {

inline QSet<QString> Walk(IFsItem* root, QMap<QString, QByteArray>* contents) {
  QSet<QString> out;
  std::function<void(IFsItem*, const QString&)> walk = [&](IFsItem* item, const QString& prefix) {
    IFsDir* dir = item->OpenDir();
    dir->AddRef();
    IFsItemList* list = dir->Enumerate();
    EXPECT_TRUE(list->IsValid()) << item->GetPath().toStdString();
    for (IFsItem* child = list->First(); child; child = list->Next()) {
      const QString name = child->GetName();
      if (name == "." || name == "..") continue;
      if (child->IsDir()) {
        out << prefix + name + "/";
        walk(child, prefix + name + "/");
        continue;
      }
      out << prefix + name;
      IFsFile* file = child->OpenFile();
      file->AddRef();
      EXPECT_TRUE(file->Open(QIODevice::ReadOnly)) << file->GetErrorString().toStdString();
      QByteArray bytes(static_cast<qsizetype>(child->GetSize()), '\0');
      EXPECT_EQ(file->ReadBlock(bytes.data(), static_cast<unsigned long>(bytes.size())), bytes.size());
      (*contents)[prefix + name] = bytes;
      EXPECT_TRUE(file->Release());
    }
    EXPECT_TRUE(list->Release());
    EXPECT_TRUE(dir->Release());
  };
  walk(root, "/");
  return out;
}

}  // namespace holvanetest
