// The open-archive record, command-argument copies, exclude groups in the
// settings file (judged by xmllint) and the class factory.
#include <gtest/gtest.h>

#include <cstring>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"
#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/lib/holvane/support/ExcludeGroups.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

using holvanetest::App;
using holvanetest::Q;

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Location : CQRVObject {
  unsigned long GetValue(unsigned, QVariant*) override { return holvaneerr::kNotSupported; }
  unsigned long GetEngineHandle(void** handle) override {
    *handle = reinterpret_cast<void*>(std::uintptr_t{0x1234});
    return 0;
  }
  unsigned long GetBlock(CRWBlockMPtr*) override { return holvaneerr::kNotSupported; }
};
struct OneObjectRepository : CMVCRepositoryBase {
  Location location;
  QMutex mutex;
  unsigned long GetValue(unsigned, const QVariant&, QVariant*) override { return holvaneerr::kNotSupported; }
  void GetValues(const QVector<unsigned>&, const QVariant&, QVector<QVariant>&) override {}
  unsigned long ExecuteCommand(unsigned, const QVariant&, const CMVCCommandArg*, unsigned) override { return 0; }
  CMVCObject* GetObjectByID(const QVariant& id) override { return id.toInt() == 7 ? &location : nullptr; }
  QVariant GetQRVRootID() override { return 1; }
  QMutex* GetMutex() override { return &mutex; }
};

TEST(HolvaneArguments, OpenArchiveRecordLayout) {
  App();
  OneObjectRepository repository;
  const struct {
    const char* name;
    const char* password;
    QVariant location;
    unsigned long result;
    std::uint32_t handle;
  } rows[] = {
      {"", "", QVariant(), 0, 0},
      {"/backups/disk.zqa", "secret", QVariant(7), 0, 0x1234},
      {"/b/\xd0\x94.zqa", "123456789012345", QVariant(), 0, 0},
      {"x", "1234567890123456", QVariant(), holvaneerr::kInvalidArgument, 0},  // one byte too many
      {"x", "\xd0\x94\xd0\x94\xd0\x94\xd0\x94\xd0\x94\xd0\x94\xd0\x94\xd0\x94", QVariant(), holvaneerr::kInvalidArgument, 0},
      {"x", "", QVariant(99), holvaneerr::kObjectNotFound, 0},
  };
  for (const auto& r : rows) {
    COpenArchiveArgs args;
    args.SetRepository(&repository);
    args.SetFileName(QString::fromUtf8(r.name));
    args.SetPassword(QString::fromUtf8(r.password));
    args.SetZYNKID(r.location);
    std::unique_ptr<CMVCCommandArg> clone(args.Clone());
    auto* copy = static_cast<COpenArchiveArgs*>(clone.get());
    EXPECT_EQ(copy->GetPassword(), args.GetPassword());
    EXPECT_EQ(copy->GetRepository(), &repository);
    _GET_ARCHIVE_HANDLE* record = reinterpret_cast<_GET_ARCHIVE_HANDLE*>(1);
    ASSERT_EQ(copy->GetArchInfoStruct(&record), r.result) << r.name << " " << r.password;
    if (r.result != 0) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
    const std::size_t n = std::strlen(r.name);
    EXPECT_EQ(U32(bytes), 186 + n);
    EXPECT_EQ(U32(bytes + 4), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 8)), r.password);
    EXPECT_EQ(U32(bytes + 24), r.handle);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 184)), r.name);
    for (std::size_t i = 28; i < 184; ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(bytes[185 + n], 0);
    COpenArchiveArgs::ReleaseArchInfoStruct(record);
  }
}

TEST(HolvaneArguments, FeatureArgumentsFollowTheBag) {
  App();
  auto* bag = new CPropertyBag;
  CActCodesFeaturesArgs args(bag);
  std::unique_ptr<CMVCCommandArg> clone(args.Clone());
  EXPECT_EQ(static_cast<CActCodesFeaturesArgs*>(clone.get())->GetBag(), bag);
  delete bag;
  EXPECT_EQ(static_cast<CActCodesFeaturesArgs*>(clone.get())->GetBag(), nullptr);
  EXPECT_EQ(args.GetBag(), nullptr);

  struct Counted : IQuestion {
    int refs = 1;
    void AddRef() override { ++refs; }
    bool Release() override { return --refs == 0; }
  } question;
  {
    CQRVEvent e(12, nullptr, &question);
    EXPECT_EQ(e.type(), kQuestionEvent);
    EXPECT_EQ(question.refs, 2);
    EXPECT_EQ(e.result, -1);
    EXPECT_TRUE(e.noWait);
    EXPECT_FALSE(e.GetSenderID().isValid());
  }
  EXPECT_EQ(question.refs, 1);
}

struct Settings {
  testrig::TempDir dir;
  explicit Settings(const std::string& xml) {
    testrig::WriteFile(dir.File("Settings.xml"), xml);
    App()->GetSettingsDocument().AddSearchFolder(Q(dir.path() + "/"), false);
    App()->LoadSettings(Q(dir.File("Settings.xml")), false);
  }
  std::string File() const { return dir.File("Settings.xml"); }
};

TEST(HolvaneExcludeGroups, LoadSkipsIncompleteEntriesAndSaveKeepsOtherLists) {
  Settings s(R"(<SETTINGS><product>
  <ExcludeGroups><ExcludeGroup><Name><![CDATA[Temporary]]></Name><Id>tmp</Id><Expanded>true</Expanded>
      <Selected>true</Selected>
      <ExcludeItem><Mask><![CDATA[*.tmp]]></Mask><Description><![CDATA[Temp files]]></Description></ExcludeItem>
      <ExcludeItem><Description>no mask</Description></ExcludeItem>
      <ExcludeItem><Mask>~*</Mask></ExcludeItem></ExcludeGroup>
    <ExcludeGroup><Name>No id</Name><ExcludeItem><Mask>*.x</Mask></ExcludeItem></ExcludeGroup></ExcludeGroups>
  <FBIncludeGroups><ExcludeGroup><Name>Docs</Name><Id>doc</Id><ExcludeItem><Mask>*.doc</Mask></ExcludeItem></ExcludeGroup></FBIncludeGroups>
</product></SETTINGS>)");
  CExcludeGroups groups("ExcludeGroups", nullptr);
  groups.LoadFromProductSettings();
  ASSERT_EQ(groups.Groups().size(), 1);
  const ExcludeGroup& g = groups.Groups()[0];
  EXPECT_EQ(g.name, "Temporary");
  EXPECT_TRUE(g.expanded);
  EXPECT_TRUE(g.selected);
  ASSERT_EQ(g.items.size(), 2);
  EXPECT_EQ(g.items[1].mask, "~*");
  EXPECT_EQ(g.items[1].description, "");
  EXPECT_EQ(groups.GetSelectedItems(), (QStringList{"*.tmp", "~*"}));

  CExcludeGroups exclude("FBExcludeGroups", nullptr);
  exclude.AddNewFilter("media", "*.mp3", "Music <&>");
  exclude.AddNewFilter("media", "*.avi", "Video");
  exclude.SaveToProductSettings();
  groups.SetSelected("tmp", false);
  groups.SaveToProductSettings();
  ASSERT_TRUE(App()->GetSettingsDocument().SaveDocument(true));
  std::string report;
  ASSERT_TRUE(holvanetest::WellFormed(s.File(), &report)) << report;
  const auto x = [&](const std::string& path) { return holvanetest::XPath(s.File(), path); };
  EXPECT_EQ(x("count(/SETTINGS/product/ExcludeGroups/ExcludeGroup)"), "1");
  EXPECT_EQ(x("string(/SETTINGS/product/ExcludeGroups/ExcludeGroup/Selected)"), "false");
  EXPECT_EQ(x("count(/SETTINGS/product/ExcludeGroups/ExcludeGroup/ExcludeItem)"), "2");
  EXPECT_EQ(x("string(/SETTINGS/product/FBIncludeGroups/ExcludeGroup/ExcludeItem/Mask)"), "*.doc");
  EXPECT_EQ(x("string(/SETTINGS/product/FBExcludeGroups/ExcludeGroup/ExcludeItem[2]/Mask)"), "*.avi");
  EXPECT_EQ(x("string(/SETTINGS/product/FBExcludeGroups/ExcludeGroup/ExcludeItem[1]/Description)"), "Music <&>");

  CExcludeGroups reread("FBExcludeGroups", nullptr);
  reread.LoadFromProductSettings();
  ASSERT_EQ(reread.Groups().size(), 1);
  EXPECT_EQ(reread.Groups()[0].items.size(), 2);
  CExcludeGroups none("Empty", nullptr);
  none.SaveToProductSettings();
  none.LoadFromProductSettings();
  EXPECT_TRUE(none.Groups().isEmpty());
}

// Action objects of the test.
struct TestAction : CActionObject {
  static int made;
  QByteArray kind;
  bool bindResult = true;
  explicit TestAction(QByteArray k) : kind(std::move(k)) { ++made; }
  bool InitFromSettings(const QString&, const CXMLSettingsBlock&) override { return true; }
  bool Bind(CMVCRepositoryBase*, const QVariant& first, const QVariant&) override { return first.toInt() != 13; }
  unsigned long Run(CPropertyBag*) override { return 0; }
  bool Accepts(CPropertyBag*) override { return true; }
  void Release() override {}
};
int TestAction::made = 0;
CClassFactoryRegistrar g_old("CTestOld", [](QWidget*, QObject*) -> CActionObject* { return new TestAction("old"); });
CClassFactoryRegistrar g_again("CTestOld", [](QWidget*, QObject*) -> CActionObject* { return new TestAction("new"); });
CClassFactoryRegistrar g_widget("CTestWidget", [](QWidget* parent, const char*) { return new QWidget(parent); });

TEST(HolvaneClassFactory, NewestCreatorSuperClassesAndTheCache) {
  Settings s(R"(<SETTINGS><holvane_tests><ObjectSet>
    <Object ClassID="CDerived"><SuperClass>CTestOld</SuperClass></Object>
    <Object ClassID="CWidgetChild"><SuperClass>CTestWidget</SuperClass></Object>
    <Object ClassID="CLoopA"><SuperClass>CLoopB</SuperClass></Object>
    <Object ClassID="CLoopB"><SuperClass>CLoopA</SuperClass></Object>
  </ObjectSet></holvane_tests><product/></SETTINGS>)");
  IActionImpl* a = CreateDlgInstance("CTestOld", nullptr, nullptr, nullptr, 1, QVariant());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<TestAction*>(a)->kind, "new");
  EXPECT_EQ(CreateDlgInstance("CTestOld", nullptr, nullptr, nullptr, 2, QVariant()), a);
  IActionImpl* d = CreateDlgInstance("CDerived", nullptr, nullptr, nullptr, 1, QVariant());
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, a);  // cached under the name asked for
  EXPECT_EQ(CreateDlgInstance("CDerived", nullptr, nullptr, nullptr, 1, QVariant()), d);
  EXPECT_EQ(CreateDlgInstance("CTestWidget", nullptr, nullptr, nullptr, 1, QVariant()), nullptr);
  EXPECT_EQ(CreateDlgInstance("CWidgetChild", nullptr, nullptr, nullptr, 1, QVariant()), nullptr);
  EXPECT_EQ(CreateDlgInstance("CLoopA", nullptr, nullptr, nullptr, 1, QVariant()), nullptr);
  EXPECT_EQ(CreateDlgInstance("CUnknown", nullptr, nullptr, nullptr, 1, QVariant()), nullptr);
  // A failed second step deletes and forgets the object.
  const int before = TestAction::made;
  EXPECT_EQ(CreateDlgInstance("CTestOld", nullptr, nullptr, nullptr, 13, QVariant()), nullptr);
  EXPECT_NE(CreateDlgInstance("CTestOld", nullptr, nullptr, nullptr, 1, QVariant()), nullptr);
  EXPECT_EQ(TestAction::made, before + 1);
  QWidget* w = CreateRegisteredWidget("CTestWidget", nullptr, "w");
  ASSERT_NE(w, nullptr);
  delete w;
}

}  // namespace
