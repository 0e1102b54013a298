// The archive pages' property sheet: each archive type on its own page,
// with its type, place, time, protection and comment (a link exactly when
// there is one), a file backup with its folder and size, and a type
// without a page (an extended partition's) as the sheet's text.
#include <gtest/gtest.h>

#include <QBitArray>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcArchives.h"

namespace {

QString Text(QWidget* page, const char* name) {
  if (auto* label = page->findChild<QLabel*>(name)) return label->text();
  if (auto* edit = page->findChild<QLineEdit*>(name)) return edit->text();
  return QStringLiteral("<none>");
}

TEST(ArchiveSheet, EachArchiveTypeHasItsPageWithItsProperties) {
  wiztest::App();
  const struct {
    unsigned type;
    const char* form;  // the page's form, empty for the text
    const char* typeText;
    bool sealed;
    const char* comment;
  } cases[] = {
      {0, "complexarch_props_short", "Merged archive", false, "all disks"},
      {1, "partarch_props_short", "Partition image", true, "weekly"},
      {2, "", "Extended partition", false, ""},
      {3, "hddarch_props_short", "Disk image", false, ""},
      {4, "archmbr_props_short", "Master boot record", false, "mbr"},
      {5, "archft_props_short", "First track", true, ""},
      {6, "fbarch_props_short", "File backup", false, "documents"},
  };
  const QDateTime made(QDate(2024, 3, 9), QTime(14, 30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CMVCRepository repository;
    CMVCRepositoryObject* a = repository.AddObject(700u, QVariant(), mvc::kTypeArchive);
    a->Set(mvc::kPropName, QStringLiteral("saved.zqa"));
    a->Set(mvc::kPropArchiveType, c.type);
    a->Set(mvc::kPropArchiveTypeText, QString::fromLatin1(c.typeText));
    a->Set(mvc::kPropArchiveTime, made);
    a->Set(mvc::kPropArchiveComment, QString::fromLatin1(c.comment));
    QBitArray flags(8);
    flags.setBit(0, c.sealed);
    a->Set(mvc::kPropArchiveFlags, flags);
    a->Set(mvc::kPropArchivePath, QStringLiteral("/srv/backups/a/very/long/path/of/folders/saved.zqa"));
    a->Set(mvc::kPropFsText, QStringLiteral("NTFS"));
    a->Set(mvc::kPropBaseArchivePath, QStringLiteral("/srv/backups/Docs/"));
    a->Set(mvc::kPropShownSize, qulonglong{5u << 20});
    CPropertySheetCtl sheet(nullptr, "ArchPropertyCtl");
    sheet.BindToRepository(&repository);
    AddArchivePropertyPages(&sheet);
    ShowArchivePropertySheet(&sheet, QVariant(700u));
    QWidget* page = sheet.CurrentObjectPage();
    if (!*c.form) {
      EXPECT_EQ(page, nullptr) << "no page for this type";
      EXPECT_TRUE(sheet.findChild<QTextBrowser*>("ArchPropertyCtl")->toPlainText().contains("saved.zqa"));
      continue;
    }
    ASSERT_NE(page, nullptr);
    EXPECT_NE(page->findChild<QWidget*>(c.form), nullptr) << "the page of its type";
    EXPECT_EQ(Text(page, "PROPID_QRV_ARCHIVETYPENAME"), c.typeText);
    EXPECT_EQ(Text(page, "ArchProtectLabel"), c.sealed ? "Yes" : "No");
    EXPECT_EQ(Text(page, "ArchTimeLabel"), QLocale().toString(made, QLocale::ShortFormat));
    EXPECT_EQ(Text(page, "PROPID_QRV_ARCHIVECOMMENT"), c.comment);
    auto* edit = page->findChild<QLineEdit*>("PROPID_QRV_ARCHIVELABEL");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "/srv/backups/a/very/long/path/of/folders/saved.zqa");
    EXPECT_EQ(edit->cursorPosition(), 0) << "a long path shows its start";
    // The comment labels of the page shown are links when there is a comment.
    const QList<CLabelEx*> labels = page->findChildren<CLabelEx*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->HyperLinkMode(), *c.comment != 0);
    if (c.type == 1) EXPECT_EQ(Text(page, "PROPID_QRV_FILESYSTEM"), "NTFS");
    if (c.type == 6) {
      EXPECT_EQ(Text(page, "PROPID_QRV_BASEARCHIVEPATH"), "/srv/backups/Docs/");
      EXPECT_EQ(Text(page, "PROPID_QRV_SIZE"), GetFormattedSize(5u << 20, true));
    }
  }
}

// A second archive shown on the same page leaves nothing of the first.
TEST(ArchiveSheet, AnotherArchiveOnThePageShowsOnlyItsOwn) {
  wiztest::App();
  CMVCRepository repository;
  CMVCRepositoryObject* first = repository.AddObject(701u, QVariant(), mvc::kTypeArchive);
  first->Set(mvc::kPropArchiveType, 1u);
  first->Set(mvc::kPropFsText, QStringLiteral("FAT16"));
  first->Set(mvc::kPropArchiveComment, QStringLiteral("first"));
  CMVCRepositoryObject* second = repository.AddObject(702u, QVariant(), mvc::kTypeArchive);
  second->Set(mvc::kPropArchiveType, 1u);
  CPropertySheetCtl sheet(nullptr, "ArchPropertyCtl");
  sheet.BindToRepository(&repository);
  AddArchivePropertyPages(&sheet);
  ShowArchivePropertySheet(&sheet, QVariant(701u));
  ShowArchivePropertySheet(&sheet, QVariant(702u));
  QWidget* page = sheet.CurrentObjectPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Text(page, "PROPID_QRV_FILESYSTEM"), "");
  EXPECT_EQ(Text(page, "PROPID_QRV_ARCHIVECOMMENT"), "");
  EXPECT_FALSE(page->findChild<CLabelEx*>()->HyperLinkMode());
}

}  // namespace
