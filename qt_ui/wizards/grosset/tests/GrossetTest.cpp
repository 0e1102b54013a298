// The wipe wizard against our engine on image disks, offscreen: a custom
// method and a predefined one run from the first page to the last, the
// image shows the method's pattern over the object and nothing changed
// beside it, the report says what was done; the custom editor's chaining
// and collection, the I/O fault answers and the mode mask.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QRegularExpression>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>
#include <QSet>
#include <functional>
#include <memory>

#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/lib/holvane/XMLSettings.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/holvane/commctls/SpinBox64.h"
#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/IOErrorMessageBox.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/wizards/grosset/WipeWizard.h"

extern "C" {
std::uint32_t InitWizardLibWithRepository(CMVCRepository* repository, QVariant* rootId);
std::uint32_t StartWizard(QWidget* parent, CPropertyBag* settings);
std::uint32_t DoneWithWizardLib();
std::uint32_t GetWizardInfo(WIZARD_INFO* info);
}

namespace {

constexpr std::uint64_t kFirst = 2048, kCount = 8192, kSecondFirst = 10240, kSecondCount = 8192;

// A disk of two partitions: a FAT16 one and one of plain data, the rest
// of the disk marked so a stray write shows.
struct WipeDisks {
  testrig::TempDir dir;
  std::string image = dir.File("disk.img");
  std::string engine = wiztest::EngineFolder();
  std::uint64_t total;
  explicit WipeDisks(std::uint64_t mib = 24, const char* layout = "label: dos\n2048,8192,1\n10240,8192,83\n")
      : total((mib << 20) / 512) {
    testrig::MakeImage(image, total * 512);
    testrig::WriteRange(image, 512, std::string((kFirst - 1) * 512, '\x3e'));
    if (total > kSecondFirst + kSecondCount)
      testrig::WriteRange(image, (kSecondFirst + kSecondCount) * 512,
                          std::string((total - kSecondFirst - kSecondCount) * 512, '\x7d'));
    EXPECT_TRUE(testrig::Sfdisk(image, layout));
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    std::remove((engine + "/stubact.log").c_str());
    // The two partitions of the default layout: a FAT12 one and plain data.
    const auto parts = testrig::ListPartitions(image);
    if (parts.size() != 2) return;
    testrig::FormatPartition(image, parts[0], testrig::Fs::kFat12, {"WIPEME", {}, {}});
    testrig::WriteRange(image, kSecondFirst * 512, std::string(kSecondCount * 512, '\x42'));
  }
  ~WipeDisks() { ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1); }
  // Sectors of the range that hold nothing but the byte.
  std::uint64_t Filled(std::uint64_t first, std::uint64_t count, char value) const {
    const std::string data = testrig::ReadRange(image, first * 512, count * 512);
    return static_cast<std::uint64_t>(std::count(data.begin(), data.end(), value)) / 512;
  }
};

// The host's repository over the image, with the library initialised on it.
struct Host {
  CMVCRepository* repository = new CMVCRepository;
  QVariant root;
  CPropertyBag bag;
  Host() {
    new CQRVManager(repository, repository, "qrvmanager");
    root = repository->GetQRVRootID();
    EXPECT_EQ(repository->ExecuteCommand(mvc::kOpenManager, root, nullptr, mvc::kSynchronous), 0u);
    EXPECT_EQ(InitWizardLibWithRepository(repository, &root), 0u);
  }
  ~Host() {
    EXPECT_EQ(DoneWithWizardLib(), 0u);
    delete repository;
  }
  // The object of the disk's partition that starts at the sector.
  QVariant PartitionAt(std::uint64_t first) {
    QVariant disks, children;
    repository->GetValue(mvc::kPropChildren, root, &disks);
    for (const QVariant& d : disks.toList()) {
      repository->GetValue(mvc::kPropChildren, d, &children);
      for (const QVariant& c : children.toList()) {
        QVariant f, type;
        repository->GetValue(mvc::kPropFirstSector, c, &f);
        repository->GetValue(mvc::kPropType, c, &type);
        if (f.toULongLong() == first && type.toUInt() == mvc::kTypePartition) return c;
      }
    }
    return {};
  }
};

CWipeWizard* Wizard() { return qobject_cast<CWipeWizard*>(QApplication::activeModalWidget()); }

QPushButton* Button(QWidget* w, const char* name) { return w->findChild<QPushButton*>(name); }

// Runs the wizard; `onPage` is asked on each page until it answers true,
// then Next (or Finish on the last page) is clicked once the page allows it.
struct WizardRun {
  QList<int> pages;
  bool reportSeen = false;
  std::function<bool(CWipeWizard*, int)> onPage;
  std::uint32_t Go(CPropertyBag* bag) {
    auto done = std::make_shared<QSet<int>>();
    auto seen = std::make_shared<bool>(false);
    wiztest::Until([this, done, seen] {
      CWipeWizard* w = Wizard();
      if (!w) return *seen && !QApplication::activeModalWidget();  // ended
      *seen = true;
      const int page = w->CurrentPageId();
      if (pages.isEmpty() || pages.last() != page) pages << page;
      if (!done->contains(page)) {
        if (!onPage(w, page)) return false;
        done->insert(page);
      }
      QPushButton* finish = Button(w, "finish");
      if (finish && finish->isVisible() && finish->isEnabled() && page == wipe::kPageCompletion) {
        finish->click();
        return true;
      }
      QPushButton* next = Button(w, "next");
      if (next && next->isVisible() && next->isEnabled()) next->click();
      return false;
    });
    return StartWizard(nullptr, bag);
  }
};

// The three sectors of the report: their addresses and whether every byte
// is the value.
struct ReportSectors {
  QStringList addresses;
  bool allBytes = true;
};
ReportSectors SectorsOf(const QDomDocument& d, const QString& value) {
  ReportSectors out;
  const QDomNodeList sectors = d.documentElement().firstChildElement("sectors").elementsByTagName("sector");
  for (int i = 0; i < sectors.size(); ++i) {
    const QDomElement s = sectors.at(i).toElement();
    out.addresses << s.attribute("address");
    const QDomNodeList bytes = s.elementsByTagName("byte");
    if (bytes.size() != 512) out.allBytes = false;
    for (int j = 0; j < bytes.size(); ++j)
      if (bytes.at(j).toElement().text() != value) out.allBytes = false;
  }
  return out;
}

QString Text(const QDomDocument& d, const QString& path) {
  QDomElement e = d.documentElement();
  for (const QString& part : path.split('/')) e = e.firstChildElement(part);
  return e.text();
}

// A custom method has its estimate: the engine's time of one pass over the
// same blocks for every pass it writes and the share it reads back; the
// last pass is read back over the share of sectors asked for, which the
// operation script the engine writes names.
TEST(WipeWizard, CustomMethodIsEstimatedAndVerifiesItsShare) {
  wiztest::App();
  WipeDisks disks;
  Host host;
  const QVariant target = host.PartitionAt(kFirst);
  ASSERT_TRUE(target.isValid());
  // The estimate's answer, as its completion brings it.
  struct Capture : QObject {
    QList<QVariant> results;
    void customEvent(QEvent* e) override {
      if (static_cast<int>(e->type()) == mvc::kEventComplete) results = static_cast<CCommandComplete*>(e)->GetCommandResults();
    }
  } capture;
  host.repository->SetEventHandler(&capture);
  const auto estimate = [&](const CWipeArgs& args) -> qint64 {
    CWipeArgs a(args);
    a.SetRepository(host.repository);
    capture.results.clear();
    if (host.repository->ExecuteCommand(mvc::kEstimateWipe, target, &a, mvc::kSynchronous) != 0) return -1;
    return capture.results.isEmpty() ? -2 : capture.results.first().toLongLong();
  };
  CWipeArgs one;
  one.methodId = 6;  // one pass of random data
  CWipeArgs custom;
  custom.methodId = -1;
  custom.steps[0] = {1, 0x11, 2};
  custom.steps[1] = {1, 0xAB, 1};
  custom.repeatCount = 2;
  custom.verifyPercent = 50;
  const qint64 pass = estimate(one);
  ASSERT_GE(pass, 0);
  // Six passes written ((2 + 1) x 2) and half of one read back.
  EXPECT_EQ(estimate(custom), static_cast<qint64>(pass * 6.5)) << "the custom method is estimated";
  // The queued custom wipe in the operation script.
  ASSERT_EQ(host.repository->ExecuteCommand(mvc::kOpenStep, host.root, nullptr, mvc::kSynchronous), 0u);
  custom.SetRepository(host.repository);
  ASSERT_EQ(host.repository->ExecuteCommand(mvc::kWipe, target, &custom, mvc::kSynchronous), 0u);
  testrig::TempDir dir;
  CGenerateScriptArgs script(host.repository);
  script.SetPath(QString::fromStdString(dir.File("wipe.qtv")));
  ASSERT_EQ(host.repository->ExecuteCommand(mvc::kGenerateScript, host.root, &script, mvc::kSynchronous), 0u);
  const std::string text = testrig::ReadFile(dir.File("wipe.qtv"));
  EXPECT_NE(text.find("mask = 171 pass = 1 percents = 50"), std::string::npos) << text;
  EXPECT_EQ(text.find("mask = 17 pass = 2 percents"), std::string::npos) << "only the last pass is read back\n" << text;
  (void)host.repository->ExecuteCommand(mvc::kCloseStep, host.root, nullptr, mvc::kSynchronous);
  host.repository->RestoreEventHandler();
}

TEST(WipeWizard, CustomMethodOverAPartitionShowsItsPatternAndReport) {
  wiztest::App();
  WipeDisks disks;
  const std::string mbr = testrig::ReadRange(disks.image, 0, 512);
  const std::string head = testrig::Sha256(disks.image, 512, (kFirst - 1) * 512);
  const std::string rest = testrig::Sha256(disks.image, (kFirst + kCount) * 512, 0);
  auto hostOwner = std::make_unique<Host>();
  Host& host = *hostOwner;
  const QVariant target = host.PartitionAt(kFirst);
  ASSERT_TRUE(target.isValid());
  host.bag.Write("AllowPhysicalApply", true);
  host.bag.Write("UseContextInfo", true);
  host.bag.Write("WizardContextInfo", target);
  host.bag.Write("WipeWizardMode", QStringLiteral("Wipe"));
  QString reportHtml, hexText, sectorText, logText;
  bool wentBack = false;
  QString savedAs;
  testrig::TempDir home;
  const QByteArray oldHome = qgetenv("HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  int overall = -1, operation = -1;
  unsigned stepsQueued = 0;
  QDomDocument report;
  WizardRun run;
  run.onPage = [&](CWipeWizard* w, int page) {
    if (page == wipe::kPageMethod) w->findChild<QRadioButton*>("rbOwnAlgorithm")->click();
    if (page == wipe::kPageEditor) {
      // Two steps, 0x11 then 0xAB, twice over, verified.
      w->findChild<QSpinBox*>("sbMask0")->setValue(0x11);
      w->findChild<QCheckBox*>("cbStep1")->setChecked(true);
      w->findChild<QSpinBox*>("sbMask1")->setValue(0xAB);
      w->findChild<QSpinBox*>("sbPassCount")->setValue(2);
      w->findChild<QGroupBox*>("gbCustomDoVerify")->setChecked(true);
    }
    if (page == wipe::kPageRevise && !wentBack) {
      // Back from the revision discards the queued step; forward again
      // queues the wipe in a fresh one.
      wentBack = true;
      stepsQueued = w->OpenSteps();
      Button(w, "back")->click();
      return false;
    }
    if (page == wipe::kPageRevise) EXPECT_EQ(w->OpenSteps(), stepsQueued);
    if (page == wipe::kPageEditor && wentBack) return true;
    if (page == wipe::kPageBeforeApply) {
      // Next waits for the confirmation.
      EXPECT_FALSE(w->GetCurrentPage()->NextEnabled);
      w->findChild<QRadioButton*>("rbApplyYes")->click();
      EXPECT_TRUE(w->GetCurrentPage()->NextEnabled);
    }
    if (page == wipe::kPageReport) {
      report = w->ReportDocument();
      logText = w->TransformReport("wipetextreport.xsl");
      reportHtml = w->findChild<QTextBrowser*>("ReportViewer")->toHtml();
      w->findChild<CSpinBox64*>("sbCurrentSector")->setValue(kCount);
      hexText = w->findChild<CHexView*>("hexViewer")->toPlainText();
      sectorText = w->findChild<QLabel*>("txtCurrentSector")->text();
      // The engine's percentages reached the progress page.
      overall = w->findChild<QProgressBar*>("MainProgressBar")->value();
      operation = w->findChild<QProgressBar*>("OpProgressBar")->value();
      // Saved as a log file: the dialog offers the dated name in the home
      // folder, the file gets the text report, the folder is remembered.
      QString offered;
      wiztest::Until([&offered] {
        auto* dlg = qobject_cast<FileOpenSaveDlg*>(QApplication::activeModalWidget());
        if (!dlg) return false;
        CFSItem chosen;
        if (dlg->Browser()->GetSelectedItem(&chosen, true)) offered = chosen.GetPath();
        dlg->OKButton()->click();
        return true;
      });
      w->SaveReport();
      savedAs = offered;
      // Return in the sector box stays there.
      QTest::keyClick(w->findChild<CSpinBox64*>("sbCurrentSector")->editor(), Qt::Key_Return);
      EXPECT_EQ(w->CurrentPageId(), wipe::kPageReport);
      run.reportSeen = true;
    }
    return true;
  };
  EXPECT_EQ(run.Go(&host.bag), 0u);
  // The target came with the context and the mode: the target and mode pages were skipped.
  EXPECT_EQ(run.pages, (QList<int>{wipe::kPageWelcome, wipe::kPageMethod, wipe::kPageEditor, wipe::kPageRevise,
                                   wipe::kPageEditor, wipe::kPageRevise, wipe::kPageBeforeApply, wipe::kPageProgress,
                                   wipe::kPageReport, wipe::kPageCompletion}));
  ::setenv("HOME", oldHome.constData(), 1);
  ASSERT_TRUE(run.reportSeen);
  EXPECT_TRUE(QFileInfo(savedAs).fileName().contains(QRegularExpression("^wipe_\\d{6}_\\d{4}\\.log$")))
      << savedAs.toStdString();
  EXPECT_EQ(QFileInfo(savedAs).absolutePath(), QString::fromStdString(home.path()));
  EXPECT_EQ(testrig::ReadFile(savedAs.toStdString()), logText.toStdString());
  // The folder is remembered where the program keeps settings (a test
  // program has none).
  auto* app = qobject_cast<CVandrelApp*>(qApp);
  if (app && app->GetAppSettings().IsValid())
    EXPECT_EQ(app->GetAppSettings().GetFirstChildBlock("CWipeWizard").GetText("ReportDir", QString()),
              QString::fromStdString(home.path()));
  EXPECT_EQ(overall, 100);
  EXPECT_EQ(operation, 100);

  // Every sector of the partition holds the last step's pattern; before
  // and after it nothing changed, and in the table only the type of the
  // wiped partition (it holds no file system now).
  EXPECT_EQ(disks.Filled(kFirst, kCount, '\xAB'), kCount);
  EXPECT_EQ(testrig::Sha256(disks.image, 512, (kFirst - 1) * 512), head);
  EXPECT_EQ(testrig::Sha256(disks.image, (kFirst + kCount) * 512, 0), rest);
  const std::string mbrAfter = testrig::ReadRange(disks.image, 0, 512);
  int differing = 0;
  for (int i = 0; i < 512; ++i) differing += mbr[i] != mbrAfter[i] && i != 446 + 4;
  EXPECT_EQ(differing, 0);
  EXPECT_NE(testrig::SfdiskDump(disks.image).find("start=        2048, size=        8192"), std::string::npos)
      << testrig::SfdiskDump(disks.image);

  // The report, parsed back from its text.
  QDomDocument parsed;
  ASSERT_TRUE(parsed.setContent(report.toString())) << report.toString().left(3000).toStdString();
  EXPECT_EQ(parsed.documentElement().tagName(), "wipereport");
  EXPECT_TRUE(report.firstChild().isProcessingInstruction());
  EXPECT_EQ(Text(parsed, "hddinfo/name"), "Hard disk 1");
  EXPECT_EQ(Text(parsed, "hddinfo/capasity"), "24 MB");
  EXPECT_EQ(Text(parsed, "operation/object"), "Partition 1");
  EXPECT_EQ(parsed.documentElement().firstChildElement("operation").firstChildElement("object").attribute("onlyFreeSpace"), "0");
  EXPECT_EQ(Text(parsed, "algorithm/name"), "Custom Wipe method");
  EXPECT_EQ(Text(parsed, "algorithm/writepass"), "4");
  EXPECT_EQ(Text(parsed, "algorithm/verifypass"), "1");
  EXPECT_EQ(Text(parsed, "algorithm/verifyPercent"), "100");
  EXPECT_EQ(Text(parsed, "badblocks/count"), "0");
  EXPECT_TRUE(parsed.documentElement().firstChildElement("badblocks").firstChildElement("list").isNull());
  const ReportSectors s = SectorsOf(parsed, "AB");
  EXPECT_EQ(s.addresses, (QStringList{"00000800", "000017FF", "000027FF"}));
  EXPECT_TRUE(s.allBytes);
  EXPECT_TRUE(reportHtml.contains("Custom Wipe method")) << reportHtml.toStdString();
  // The saved log's text.
  EXPECT_TRUE(logText.contains("Method: Custom Wipe method\n")) << logText.toStdString();
  EXPECT_TRUE(logText.contains("Bad blocks: 0\n"));
  EXPECT_TRUE(logText.contains("Sector 000017FF:\nAB AB AB")) << logText.toStdString();
  // The sector viewer on the partition's last sector.
  EXPECT_EQ(sectorText, "Sector <b>8192</b> of <b>8192</b>");
  EXPECT_TRUE(hexText.startsWith("003FFE00  AB AB")) << hexText.toStdString();

  // The journal (written as the engine stops) names the queued pattern wipes.
  hostOwner.reset();
  const std::string journal = testrig::ReadFile(disks.engine + "/stubact.log");
  EXPECT_NE(journal.find("Wipe partition or disk"), std::string::npos) << journal;
}

TEST(WipeWizard, PredefinedMethodChosenOnTheDiskMapClearsTheSecondPartition) {
  wiztest::App();
  WipeDisks disks;
  const std::string mbr = testrig::ReadRange(disks.image, 0, 512);
  const std::string head = testrig::Sha256(disks.image, 512, (kSecondFirst - 1) * 512);
  const std::string tail = testrig::Sha256(disks.image, (kSecondFirst + kSecondCount) * 512, 0);
  auto hostOwner = std::make_unique<Host>();
  Host& host = *hostOwner;
  const QVariant target = host.PartitionAt(kSecondFirst);
  host.bag.Write("AllowPhysicalApply", true);
  QString estimate;
  QDomDocument report;
  bool estimated = false;
  WizardRun run;
  run.onPage = [&](CWipeWizard* w, int page) {
    if (page == wipe::kPageTarget) {
      // The item of the second partition on the map.
      // The item of the second partition on the map, picked as a click does.
      auto* map = w->findChild<CUDRContainer*>("TargetDiskContainer");
      // The volumes are named by label (by number without one), their file
      // system beside the size; both captions fit their items whole.
      QStringList captions, sizes;
      for (auto* item : map->findChildren<CUDRPartItem*>()) {
        captions << item->GetCaption();
        sizes << item->GetSizeText();
      }
      EXPECT_EQ(captions, (QStringList{"WIPEME", "1-2", "Free space"}));
      EXPECT_EQ(sizes, (QStringList{"4 MB FAT12", "4 MB Unknown", "14.5 MB"}));
      for (CUDRItem* item : map->findChildren<CUDRItem*>())
        if (item->GetItemID() == target) map->SelectItem(item, true, 0x1);
    }
    if (page == wipe::kPageMode) w->findChild<QRadioButton*>("rbWipeAll")->click();
    if (page == wipe::kPageMethod) {
      // The fifth method ends with a pass of 0xAA.
      auto* combo = w->findChild<QComboBox*>("cbWipeAlgorithm");
      combo->setCurrentIndex(4);
      w->UpdateWipeAlgorithm(4);
    }
    if (page == wipe::kPageMethodInfo) {
      // Next waits for the estimate.
      auto* label = w->findChild<QLabel*>("txtEstimatedWipeTime");
      if (!label || !label->text().contains("Approximate wipe time")) return false;
      estimate = label->text();
      estimated = true;
    }
    if (page == wipe::kPageBeforeApply) w->findChild<QRadioButton*>("rbApplyYes")->click();
    if (page == wipe::kPageReport) report = w->ReportDocument();
    return true;
  };
  EXPECT_EQ(run.Go(&host.bag), 0u);
  EXPECT_TRUE(run.pages.contains(wipe::kPageTarget));
  EXPECT_TRUE(run.pages.contains(wipe::kPageMethodInfo));
  EXPECT_FALSE(run.pages.contains(wipe::kPageEditor));
  EXPECT_TRUE(estimated);
  EXPECT_TRUE(estimate.contains(QRegularExpression("<b>\\d\\d:\\d\\d:\\d\\d</b>"))) << estimate.toStdString();
  EXPECT_EQ(disks.Filled(kSecondFirst, kSecondCount, '\xAA'), kSecondCount);
  EXPECT_EQ(testrig::Sha256(disks.image, (kSecondFirst + kSecondCount) * 512, 0), tail);
  // The first partition and what lies before it: only the table's type of
  // the wiped partition changed.
  EXPECT_EQ(testrig::Sha256(disks.image, 512, (kSecondFirst - 1) * 512), head);
  const std::string mbrAfter = testrig::ReadRange(disks.image, 0, 512);
  int differing = 0;
  for (int i = 0; i < 512; ++i) differing += mbr[i] != mbrAfter[i] && i != 446 + 16 + 4;
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(Text(report, "algorithm/writepass"), "7");
  EXPECT_EQ(Text(report, "algorithm/verifypass"), "1");
  EXPECT_EQ(Text(report, "algorithm/verifyPercent"), "100");
  EXPECT_EQ(Text(report, "operation/object"), "Partition 2");
  const ReportSectors s = SectorsOf(report, "AA");
  EXPECT_EQ(s.addresses, (QStringList{"00002800", "000037FF", "000047FF"}));
  EXPECT_TRUE(s.allBytes);
  hostOwner.reset();
  const std::string journal = testrig::ReadFile(disks.engine + "/stubact.log");
  EXPECT_NE(journal.find("Extended wipe partition or disk"), std::string::npos) << journal;
}

// A FAT16 volume of files whose free space only is cleared by the fifth
// method; the wizard's report of it.
constexpr std::uint64_t kFatCount = 32768;
const std::map<std::string, std::string> kKeptFiles = {{"KEEP.TXT", std::string(6000, 'k')},
                                                       {"DOCS/NOTE.TXT", "a note\n"}};
QDomDocument ClearFreeSpace(WipeDisks& disks, QList<int>* pages) {
  const auto parts = testrig::ListPartitions(disks.image);
  EXPECT_TRUE(testrig::FormatPartition(disks.image, parts.at(0), testrig::Fs::kFat16, {"WIPEME", kKeptFiles, {}}));
  auto host = std::make_unique<Host>();
  host->bag.Write("AllowPhysicalApply", true);
  host->bag.Write("UseContextInfo", true);
  host->bag.Write("WizardContextInfo", host->PartitionAt(kFirst));
  host->bag.Write("WipeWizardMode", QStringLiteral("CleanFreeSpace"));
  QDomDocument report;
  WizardRun run;
  run.onPage = [&](CWipeWizard* w, int page) {
    if (page == wipe::kPageMethod) {
      w->findChild<QComboBox*>("cbWipeAlgorithm")->setCurrentIndex(4);
      w->UpdateWipeAlgorithm(4);
    }
    if (page == wipe::kPageMethodInfo) {
      auto* label = w->findChild<QLabel*>("txtEstimatedWipeTime");
      if (!label || !label->text().contains("Approximate wipe time")) return false;
    }
    if (page == wipe::kPageBeforeApply) w->findChild<QRadioButton*>("rbApplyYes")->click();
    if (page == wipe::kPageReport) report = w->ReportDocument();
    return true;
  };
  EXPECT_EQ(run.Go(&host->bag), 0u);
  *pages = run.pages;
  return report;
}

TEST(WipeWizard, FreeSpaceOnlyLeavesTheFilesAndTheFileSystem) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  wiztest::App();
  WipeDisks disks(24, "label: dos\n2048,32768,6\n");
  const std::string outside = testrig::Sha256(disks.image, (kFirst + kFatCount) * 512, 0);
  QList<int> pages;
  const QDomDocument report = ClearFreeSpace(disks, &pages);
  // The mode came from the settings: no mode page, only the free space.
  EXPECT_FALSE(pages.contains(wipe::kPageMode));
  EXPECT_EQ(report.documentElement().firstChildElement("operation").firstChildElement("object").attribute("onlyFreeSpace"), "1");
  const auto parts = testrig::ListPartitions(disks.image);
  std::string check;
  EXPECT_TRUE(testrig::CheckPartition(disks.image, parts[0], testrig::Fs::kFat16, &check)) << check;
  testrig::TempDir tree;
  ASSERT_TRUE(testrig::ExtractVolume(disks.image, testrig::Fs::kFat16, tree.File("files"), parts[0].offset()));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(kKeptFiles, testrig::Fs::kFat16),
                                        testrig::TreeManifest(tree.File("files"))), "");
  EXPECT_EQ(testrig::Sha256(disks.image, (kFirst + kFatCount) * 512, 0), outside);
}

// What a deleted file left in the free clusters is gone after the wipe:
// the method's passes go over them, then the driver's free-space pass
// leaves them zero.
TEST(WipeWizard, FreeSpaceOnlyOverwritesWhatDeletedFilesLeft) {
  wiztest::App();
  WipeDisks disks(24, "label: dos\n2048,32768,6\n");
  // The format keeps the data area as it was: these bytes stand in for a
  // deleted file's.
  testrig::WriteRange(disks.image, kFirst * 512, std::string(kFatCount * 512, '\x5a'));
  QList<int> pages;
  (void)ClearFreeSpace(disks, &pages);
  EXPECT_EQ(disks.Filled(kFirst, kFatCount, '\x5a'), 0u);
  EXPECT_GT(disks.Filled(kFirst, kFatCount, '\0'), kFatCount / 2);
}

TEST(WipeWizard, CustomEditorChainsAndCollectsItsSteps) {
  wiztest::App();
  WipeDisks disks;
  Host host;
  host.bag.Write("UseContextInfo", true);
  host.bag.Write("WizardContextInfo", host.PartitionAt(kFirst));
  host.bag.Write("WipeWizardMode", QStringLiteral("Wipe|CleanFreeSpace"));
  bool checked = false, estimateAsked = false;
  wiztest::BoxCloser closer;
  WizardRun run;
  run.onPage = [&](CWipeWizard* w, int page) {
    if (page == wipe::kPageMode) {
      // "Wipe|CleanFreeSpace" leaves the choice to the user: free space preset.
      EXPECT_EQ(w->WizardMode(), 3u);
      EXPECT_FALSE(w->Request().wipeUsedSpace);
      w->findChild<QRadioButton*>("rbWipeAll")->click();
      EXPECT_TRUE(w->Request().wipeUsedSpace);
    }
    if (page == wipe::kPageMethod) w->findChild<QRadioButton*>("rbOwnAlgorithm")->click();
    if (page != wipe::kPageEditor) return true;
    if (estimateAsked) {
      // The custom method's estimate is shown and gives the page its
      // buttons back, with no message on the way.
      if (!w->GetCurrentPage()->NextEnabled) return false;
      EXPECT_EQ(closer.closed, 0);
      EXPECT_TRUE(w->findChild<QLabel*>("txtEstimatedWipeTime")->text().contains("Approximate wipe time: <b>"))
          << w->findChild<QLabel*>("txtEstimatedWipeTime")->text().toStdString();
      EXPECT_TRUE(w->GetCurrentPage()->BackEnabled);
      EXPECT_TRUE(w->GetCurrentPage()->CancelEnabled);
      checked = true;
      w->reject();
      return false;
    }
    const auto box = [w](const char* f, int i) { return w->findChild<QCheckBox*>(QString::asprintf(f, i)); };
    const auto spin = [w](const char* f, int i) { return w->findChild<QSpinBox*>(QString::asprintf(f, i)); };
    // Offered at first: step 1's box only.
    EXPECT_TRUE(box("cbStep%d", 1)->isEnabled());
    EXPECT_FALSE(spin("sbMask%d", 1)->isEnabled());
    EXPECT_FALSE(box("cbStep%d", 2)->isEnabled());
    box("cbStep%d", 1)->setChecked(true);
    box("cbStep%d", 2)->setChecked(true);
    box("cbStep%d", 3)->setChecked(true);
    for (int i = 0; i < 4; ++i) {
      spin("sbMask%d", i)->setValue(0x10 + i);
      spin("sbPass%d", i)->setValue(i + 1);
    }
    w->findChild<QSpinBox*>("sbPassCount")->setValue(3);
    // The editor as the user sees it, drawn offscreen.
    QDir().mkpath(GROSSET_ARTEFACT_DIR);
    EXPECT_TRUE(w->grab().save(GROSSET_ARTEFACT_DIR "/wipe_07_custom_editor.png"));
    w->CollectCustomMethod();
    EXPECT_EQ(w->ErasePasses(), (1 + 2 + 3 + 4) * 3);
    EXPECT_EQ(w->VerifyPasses(), 0);
    EXPECT_EQ(w->Request().verifyPercent, 0);
    EXPECT_EQ(w->Request().repeatCount, 3);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(w->Request().steps[i].enabled, 1);
      EXPECT_EQ(w->Request().steps[i].pattern, 0x10 + i);
      EXPECT_EQ(w->Request().steps[i].passes, i + 1);
    }
    // Unchecking step 1 unchecks and resets the later ones, which then count for nothing.
    box("cbStep%d", 1)->setChecked(false);
    EXPECT_FALSE(box("cbStep%d", 2)->isChecked());
    EXPECT_FALSE(box("cbStep%d", 3)->isChecked());
    EXPECT_EQ(spin("sbMask%d", 2)->value(), 0);
    EXPECT_EQ(spin("sbPass%d", 3)->value(), 1);
    EXPECT_FALSE(spin("sbMask%d", 1)->isEnabled());
    spin("sbPass%d", 0)->setValue(2);
    w->findChild<QGroupBox*>("gbCustomDoVerify")->setChecked(true);
    w->findChild<QSpinBox*>("sbCustomVerifyPers")->setValue(40);
    w->CollectCustomMethod();
    EXPECT_EQ(w->ErasePasses(), 2 * 3);
    EXPECT_EQ(w->VerifyPasses(), 1);
    EXPECT_EQ(w->Request().verifyPercent, 40);
    EXPECT_EQ(w->Request().steps[1].enabled, 0);
    EXPECT_EQ(w->Request().methodId, -1);

    // I/O faults while applying: the dialog's "Ignore All" answers 2, and
    // the next fault is answered 2 without a dialog.
    int dialogs = 0;
    QString message;
    wiztest::Until([&] {
      auto* boxWidget = qobject_cast<CIOErrorMessageBox*>(QApplication::activeModalWidget());
      if (!boxWidget) return false;
      ++dialogs;
      message = boxWidget->findChild<QLabel*>("MessageText")->text();
      boxWidget->findChild<QPushButton*>("btnIgnoreAll")->click();
      return true;
    });
    EXPECT_EQ(w->AnswerCriticalEvent(mvc::kApply, 2, 3), 2);
    EXPECT_TRUE(w->IgnoreAll());
    EXPECT_EQ(w->AnswerCriticalEvent(mvc::kApply, 2, 3), 2);
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(message, "Hard disk 3: I/O fault!");
    // The wipe's own confirmation is given.
    EXPECT_EQ(w->AnswerCriticalEvent(mvc::kWipe, 1, 0x10000), 1);
    w->timerDone();
    EXPECT_FALSE(w->GetCurrentPage()->NextEnabled);
    estimateAsked = true;
    return false;
  };
  EXPECT_EQ(run.Go(&host.bag), wizres::kClosed);
  EXPECT_TRUE(checked);
  // Nothing was queued or written: the step the editor page never left is gone.
  EXPECT_EQ(disks.Filled(kFirst, kCount, '\x10'), 0u);
}

TEST(WipeWizard, ModeMaskAndEstimateTexts) {
  wiztest::App();
  struct Case {
    const char* text;
    unsigned mask;
  };
  for (const Case& c : {Case{"", 0}, Case{"Wipe", 1}, Case{"CleanFreeSpace", 2}, Case{"Wipe|CleanFreeSpace", 3},
                        Case{"CleanFreeSpace | Wipe", 3}, Case{"Other", 0}})
    EXPECT_EQ(wipe::ParseModeMask(c.text), c.mask) << c.text;
  EXPECT_EQ(wipe::EstimateText(0), "00:00:00");
  EXPECT_EQ(wipe::EstimateText(3723), "01:02:03");
  // A day or more is not folded into the hours.
  EXPECT_EQ(wipe::EstimateText(90061), "1 d 01:01:01");
  WIZARD_INFO info;
  ASSERT_EQ(GetWizardInfo(&info), 0u);
  EXPECT_EQ(info.Title, "Wipe Wizard");
  EXPECT_EQ(GetWizardInfo(nullptr), wizres::kBadArgument);
}

}  // namespace

// Fontconfig keeps its configuration until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
