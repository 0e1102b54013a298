// The progress dialog driven by a fake engine on a worker thread: a
// recorded defragmentation's events, a question in the middle, the cluster
// map's cells checked by their pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "qt_ui/lib/holvane/Holvane.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/UrlProtocols.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/progress/ProgressBridge.h"
#include "qt_ui/lib/holvane/tests/SpinLoop.h"
#include "qt_ui/lib/holvane/progress/ProgressDialog.h"
#include "qt_ui/lib/holvane/progress/Prompts.h"
#include "qt_ui/lib/holvane/progress/TrayIcon.h"
#include "qt_ui/lib/holvane/progress/WaitWindow.h"
#include "qt_ui/lib/holvane/commdlgs/DefragReportDlg.h"
#include "qt_ui/lib/holvane/commdlgs/FailureDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/InputDialogs.h"
#include "qt_ui/lib/holvane/commdlgs/ConvertDialogs.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Qt keeps event types from 1000 upwards for applications, so 1600 is a legal custom type. The
// engine thread posts it after its question and before the end event, when the dialog is still
// open and has taken in the whole recording.
constexpr int kProbeEvent = 1600;

// A volume of 1,000 clusters: moved ones green, the volume's last cluster
// red, so the tail of the map can be seen.
std::uint8_t VolumeState(const ClusterMapSource*, std::uint32_t index) { return index == 999 ? 2 : 1; }

// Lays out 32-bit words: word 0 stays zero from calloc, word 1 holds the count, and the codes
// follow. {519, 118} gives 0, 2, 519, 118, which is 16 bytes. Being calloc memory, the block may
// only be released with free.
void* Operations(std::initializer_list<std::uint32_t> codes) {
  auto* block = static_cast<std::uint32_t*>(std::calloc(2 + codes.size(), 4));
  block[1] = static_cast<std::uint32_t>(codes.size());
  std::size_t i = 2;
  for (std::uint32_t c : codes) block[i++] = c;
  return block;
}

// One recorded step of the engine's side.
struct Recorded {
  int type;
  // In percent events level 0 moves the overall bar and level 1 the bar of the current operation.
  int level = 0;
  int value = 0;
  int step = 0;
  // Null leaves the event's own comment as it was constructed.
  const char* comment = nullptr;
  bool transient = false;
};

// Cells sit on a 14-pixel grid that begins 5 pixels in, and 7 more pixels reach the middle. Column
// 7 is sampled at x = 5 + 98 + 7 = 110. Eight columns end at 117, inside the 124 pixels the tests
// give the map.
QRgb CellCentre(const QImage& image, int column, int row) { return image.pixel(5 + column * 14 + 7, 5 + row * 14 + 7); }

using holvanetest::Spin;

TEST(ProgressDialog, ClusterMapCountsOnlyTheCellsItDrawsAndShowsTheTail) {
  holvanetest::App();
  // 124 x 124: 8 columns and rows fit, and all 64 are drawn; the Part's
  // own count of 64 over 49 drawn cells never reached index 999.
  EXPECT_EQ(CDefragBitmap::CellCount(124, 124), 64);
  // The last cell has to land on the last cluster and the first on cluster 0, whatever the ratio
  // of clusters to cells, or the red cluster 999 would not show.
  EXPECT_EQ(CDefragBitmap::StateIndex(1000, 63, 64), 999u);
  EXPECT_EQ(CDefragBitmap::StateIndex(1000, 0, 64), 0u);
  // A single cell would end at pixel 5 + 14 = 19, so a width of 18 holds none, and the generous
  // height does not change that.
  EXPECT_EQ(CDefragBitmap::CellCount(18, 500), 0);
  CDefragBitmap map;
  map.resize(124, 124);
  ClusterMapSource source{1000, 0, &VolumeState, nullptr};
  ASSERT_TRUE(map.Update(&source, true));
  // A null source is refused and leaves the cells of the previous update in place; the grab below
  // still finds their colours.
  EXPECT_FALSE(map.Update(nullptr, true));
  const QImage image = map.grab().toImage();
  // Row 7, column 7 is cell 7 * 8 + 7 = 63, which maps to cluster 999. Its neighbour, cell 62,
  // must still be green, so the red belongs to the last cell and is not spread along the row.
  EXPECT_EQ(QColor(CellCentre(image, 7, 7)), QColor(Qt::red));
  EXPECT_EQ(QColor(CellCentre(image, 0, 0)), QColor(Qt::green));
  EXPECT_EQ(QColor(CellCentre(image, 6, 7)), QColor(Qt::green));
}

TEST(ProgressDialog, StatisticsAreSixtyFourBit) {
  holvanetest::App();
  ProgressStatistics s{};
  // Counters at zero produce no rows, so an empty record gives a bare table.
  EXPECT_EQ(CProgressWidget::BuildStatisticsHtml(s), "<qt><table width='100%'></table></qt>");
  // At 512 bytes a unit this is 5,120,000,000 bytes, about 4.77 GiB. Arithmetic in 32 bits would
  // leave 825,032,704 bytes, and the text would no longer contain 4.7.
  s.dataRead = 10000000;
  const QString html = CProgressWidget::BuildStatisticsHtml(s);
  EXPECT_TRUE(html.contains("Data read:")) << html.toStdString();
  EXPECT_TRUE(html.contains("4.7")) << html.toStdString();  // 5,120,000,000 bytes, not wrapped at 4 GiB
  EXPECT_FALSE(html.contains("Write time"));
}

TEST(ProgressDialog, FakeEngineDrivesADefragmentationThroughTheBridge) {
  holvanetest::App();
  CProgressImpl* bridge = CProgressImpl::Instance();
  bridge->SetClientInfo(ProgressClientInfo{24, 0, kDlgShowOnBegin, 0, 1, 0});
  // A null prompt selects the standard one, which is why a real message box appears for the
  // question below.
  bridge->SetQuestionPrompt(nullptr);
  // The bridge is shared through Instance(), so this limit outlives the test unless it is put back
  // to -1, as happens after the join.
  bridge->SetWaitTimeout(20000);
  ClusterMapSource source{1000, 0, &VolumeState, nullptr};

  // The dialog is gone by the time the expectations run, so the probe copies its state in here.
  // The -1 defaults cannot be mistaken for a real reading such as 0 percent.
  struct Seen {
    int overall = -1, operation = -1, logRows = -1, pages = -1;
    QString lastLog, caption;
    bool mapTail = false, mapHead = false, firstDone = false, secondCurrent = false, closeButton = false;
  } seen;
  // Connected without a context object, the lambda runs in whichever thread emits the signal; the
  // thread assertion inside therefore proves that the bridge moved the event from the engine
  // thread to the GUI thread.
  const auto probe = QObject::connect(bridge, &CProgressImpl::EventNotification, [&](QEvent* e) {
    if (static_cast<int>(e->type()) != kProbeEvent) return;
    auto* dialog = qobject_cast<CProgressDialog*>(bridge->CurrentDialog());
    // A fatal assertion returns from this lambda only. The test itself goes on, and the untouched
    // defaults in seen then fail the later checks.
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    seen.overall = dialog->findChild<QProgressBar*>("MainProgressBar")->value();
    seen.operation = dialog->findChild<QProgressBar*>("OpProgressBar")->value();
    auto* log = dialog->findChild<QTreeWidget*>("TeletypeListCtrl");
    seen.logRows = log->topLevelItemCount();
    seen.lastLog = log->topLevelItem(log->topLevelItemCount() - 1)->text(0);
    seen.pages = dialog->findChild<QTabWidget*>("TabWidgetCtrl")->count();
    seen.caption = dialog->windowTitle();
    auto* map = dialog->findChild<CDefragBitmap*>("DefragBitmapCtrl");
    // Forces the 8 by 8 grid that CellCentre's coordinates rely on; the size given by the dialog's
    // layout could have another number of cells.
    map->setFixedSize(124, 124);
    const QImage image = map->grab().toImage();
    seen.mapTail = QColor(CellCentre(image, 7, 7)) == QColor(Qt::red);
    seen.mapHead = QColor(CellCentre(image, 0, 0)) == QColor(Qt::green);
    auto* list = dialog->findChild<QListWidget*>("OpListCtl");
    // Rows count from 0 like the step events, so step 1 makes the second operation current.
    seen.secondCurrent = list->currentRow() == 1;
    seen.firstDone = list->count() == 2 && list->item(0)->text() == "Partition defragmentation";
  });

  // The question the engine asks in the middle is a real prompt: the user
  // answers it in the GUI thread.
  holvanetest::OnNextModal<VandrelMessageBox>([](VandrelMessageBox* box) {
    // This wording is chosen by bit 23 of the data passed to Ask below. The handler is armed
    // before the engine thread starts, so the box cannot open without it.
    EXPECT_TRUE(box->TitleText().contains("Would you like to abort defragmentation?"));
    box->Button(1)->click();  // No
  });

  // Each bar gets two values and must end on its later one: overall 10 then 75, operation 60 then
  // 40. The operation bar goes down, so keeping the highest value would fail.
  const Recorded sequence[] = {
      {kStepEvent, 0, 0, 0},
      {kPercentEvent, 0, 10},
      {kLogLineEvent, 0, 0, 0, "Analyzing volume", true},
      {kLogLineEvent, 0, 0, 0, "Moving clusters"},
      {kClusterMapEvent, 8},
      {kPercentEvent, 1, 60},
      {kStepEvent, 0, 0, 1},
      {kPercentEvent, 0, 75},
      {kPercentEvent, 1, 40},
  };
  // Written by the engine thread and read here, hence atomic. The start value -1 differs from the
  // expected answer 0, so a question that never returned cannot pass.
  std::atomic<int> question{-1};
  std::atomic<bool> done{false};
  std::thread engine([&] {
    auto* begin = new CQRVEvent(kOperationsBeginEvent);
    // The codes become the rows of the operation list: 519 is listed first, as "Partition
    // defragmentation".
    begin->operations = Operations({519, 118});
    bridge->PostEvent(begin, true, false);
    for (const Recorded& r : sequence) {
      auto* e = new CQRVEvent(r.type);
      e->level = r.level;
      e->value = r.value;
      e->step = r.step;
      e->transient = r.transient;
      if (r.comment) e->comment = QString::fromLatin1(r.comment);
      // The event carries a pointer to a source on the test's stack, which stays valid because the
      // engine thread is joined before the test returns.
      if (r.type == kClusterMapEvent) e->map = &source;
      bridge->PostEvent(e, true, false);
    }
    // The flags travel in the pointer's value and are not an address to read. The call returns the
    // user's answer, so the probe is posted only after the box has closed.
    question = bridge->Ask(1, reinterpret_cast<void*>(std::intptr_t{1} << 23), nullptr, false, nullptr);
    bridge->PostEvent(new CQRVEvent(kProbeEvent), true, false);
    bridge->PostEvent(new CQRVEvent(kOperationsEndEvent), true, false);
    done = true;
  });
  // The GUI thread must keep handling events here; joining first would leave nobody to answer the
  // engine's question. Both conditions are needed: the dialog is also null before the begin event,
  // and it may still be open just after done is set.
  Spin([&] { return done.load() && bridge->CurrentDialog() == nullptr; });
  engine.join();
  // The lambda refers to locals of this test, while the bridge lives on for later tests.
  QObject::disconnect(probe);
  bridge->SetWaitTimeout(-1);

  EXPECT_EQ(question, 0);
  EXPECT_EQ(seen.overall, 75);
  EXPECT_EQ(seen.operation, 40);
  // The transient line was replaced by the next one.
  EXPECT_EQ(seen.logRows, 1);
  EXPECT_EQ(seen.lastLog, "Moving clusters");
  EXPECT_EQ(seen.pages, 3);
  EXPECT_TRUE(seen.mapTail);
  EXPECT_TRUE(seen.mapHead);
  EXPECT_TRUE(seen.secondCurrent);
  EXPECT_TRUE(seen.firstDone);
  EXPECT_TRUE(seen.caption.startsWith("Overall progress 75 %")) << seen.caption.toStdString();
  // The end of the operations closed the dialog.
  EXPECT_EQ(bridge->CurrentDialog(), nullptr);
}

TEST(ProgressDialog, EscapeAsksTheEngineAndKeepsTheDialog) {
  holvanetest::App();
  // Static storage lets the lambda without captures count its calls. It also survives a repeated
  // run of the test, so the next line resets it.
  static std::atomic<int> requests{0};
  requests = 0;
  auto* begin = new CQRVEvent(kOperationsBeginEvent);
  begin->operations = Operations({64});
  CProgressDialog dialog(CProgressImpl::Instance(), nullptr, "progressdlgform.ui", QString(), begin, kDlgShowOnBegin);
  // The event is freed as soon as the dialog is built, so the dialog may not keep a pointer to it
  // or read it later.
  delete begin;
  auto* cancel = dialog.findChild<QPushButton*>("ProgressCancelBtn");
  ASSERT_NE(cancel, nullptr);
  // There is nothing to call until the engine supplies a cancel function; the event below is what
  // enables the button.
  EXPECT_FALSE(cancel->isEnabled());
  CQRVEvent setCancel(kCancelFunctionEvent);
  setCancel.cancel = [](int request) {
    ++requests;
    return request;
  };
  // Emitted directly with an event on the stack, bypassing PostEvent. Receivers have to act on it
  // at once and must not delete it.
  emit CProgressImpl::Instance()->EventNotification(&setCancel);
  EXPECT_TRUE(cancel->isEnabled());
  dialog.show();
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(dialog.isVisible());
  // One operation: the list frame stays hidden.
  EXPECT_FALSE(dialog.findChild<QWidget*>("AllOperationsFrame")->isVisible());
  // Escape only asks the engine to cancel, so the dialog has to be closed explicitly.
  dialog.done(0);
}

TEST(Prompts, QuestionsMapToTheirBoxesAndAnswers) {
  holvanetest::App();
  struct Case {
    unsigned code;
    // Sent as the pointer argument's value. For code 1 its bits pick the warnings: 0x20 asks about
    // the primary partition and 0x60 adds the question about marking it active.
    std::intptr_t data;
    int press;  // button position, -1 Esc, -2 Return
    const char* title;
    int want;
  } cases[] = {
      {1, 0x60, 0, "Create primary partition?", 0},  // then bit 6 is asked: answered No below
      {1, 0x40000, 0, "Cannot change SID", 0},
      {1, 0, -1, "Are you sure?", 0},
      {1, 0x20, 0, "Create primary partition?", 1},
      {34, 2, -1, "Insufficient disk space. Would you like to continue?", 0},
      // Bit 27: No is the default.
      {273, (std::intptr_t{1} << 28) | (1 << 27) | 10, -2, nullptr, 0},
      {273, (std::intptr_t{1} << 28) | (1 << 27) | 10, 0, nullptr, 1},
      {0xF0003, 1, -1, "There is not enough space to burn this compilation.", 0},
  };
  for (const Case& c : cases) {
    bool sawSecond = false;
    // The case is copied into the handler. Capturing sawSecond by reference is sound because
    // RunQuestionPrompt returns its answer within the same pass of the loop.
    holvanetest::OnNextModal<VandrelMessageBox>([c, &sawSecond](VandrelMessageBox* box) {
      if (c.title) EXPECT_TRUE(box->TitleText().contains(c.title)) << c.title;
      // Keys go to the focused child when there is one, as they would for a user, so Return meets
      // the default button. That is how the bit 27 case shows No as the default, while pressing
      // button 0 on the same data answers 1.
      if (c.press < 0)
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, c.press == -1 ? Qt::Key_Escape : Qt::Key_Return);
      else box->Button(c.press)->click();
      // Armed from inside the first box's handler, so it catches the follow-up box. Yes to the
      // first warning and No to the second must give 0, while 0x20 alone with Yes gives 1.
      if (c.code == 1 && c.data == 0x60)
        holvanetest::OnNextModal<VandrelMessageBox>([&sawSecond](VandrelMessageBox* next) {
          sawSecond = next->TitleText().contains("Mark partition as active?");
          next->Button(1)->click();
        });
    });
    EXPECT_EQ(RunQuestionPrompt(nullptr, c.code, reinterpret_cast<void*>(c.data), QString(), nullptr), c.want)
        << c.code << " " << c.data;
    if (c.code == 1 && c.data == 0x60) EXPECT_TRUE(sawSecond) << "every warning is asked";
  }
  // No prompt: answers without a box.
  EXPECT_EQ(RunQuestionPrompt(nullptr, 34, reinterpret_cast<void*>(5), QString(), nullptr), 1);
  EXPECT_EQ(RunQuestionPrompt(nullptr, 277, nullptr, QString(), nullptr), 1);
  EXPECT_EQ(RunQuestionPrompt(nullptr, 271, nullptr, QString(), nullptr), 2);
  EXPECT_EQ(RunQuestionPrompt(nullptr, 9999, nullptr, QString(), nullptr), 0);
  // Starting from all ones makes both writes visible: word 3 turns to 0 and word 4 to 2.
  std::uint32_t record[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(RunQuestionPrompt(nullptr, 267, record, QString(), nullptr), 0);
  EXPECT_EQ(record[3], 0u);
  EXPECT_EQ(record[4], 2u);
}

// The library started over an engine folder of its own.
bool StartLibrary(const testrig::TempDir& engineFolder) {
  holvanetest::App();
  ::setenv("ZQRV_ENGINE_FOLDER", engineFolder.path().c_str(), 1);
  // Static, so the name and the argument array stay valid after this function has returned.
  static char name[] = "holvane_tests";
  static char* argv[] = {name, nullptr};
  return HolvaneInit(1, argv, "en", 1) == 0u;
}

TEST(Prompts, DialogQuestionsWriteWithinTheEnginesBuffers) {
  testrig::TempDir d;
  ASSERT_TRUE(StartLibrary(d));
  // The password: 13 characters at most, never past the 16-byte field.
  char field[32];
  // The filler shows how far the prompt writes: byte 16 lies just past the password field and must
  // still be x afterwards.
  std::memset(field, 'x', sizeof field);
  holvanetest::OnNextModal<PasswordDlg>([](PasswordDlg* dlg) {
    // Seven euro signs take 3 bytes each, 21 in all. Five fill 15 bytes and leave byte 15 for the
    // zero; a sixth would not fit, and no character is cut in half.
    dlg->PasswordEdit()->setText(QString::fromUtf8("\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"));
    dlg->BtnOK_clicked();
  });
  EXPECT_EQ(RunQuestionPrompt(nullptr, 32, field, QString(), nullptr), 1);
  EXPECT_EQ(QByteArray(field), QString::fromUtf8("\u20ac\u20ac\u20ac\u20ac\u20ac").toUtf8());
  EXPECT_EQ(field[15], 0);
  EXPECT_EQ(field[16], 'x');
  holvanetest::OnNextModal<PasswordDlg>([](PasswordDlg* dlg) {
    // Here the character limit bites first: 17 letters of one byte are cut to 13, although 15
    // bytes would fit.
    dlg->PasswordEdit()->setText("abcdefghijklmnopq");
    dlg->BtnOK_clicked();
  });
  EXPECT_EQ(RunQuestionPrompt(nullptr, 32, field, QString(), nullptr), 1);
  EXPECT_EQ(QByteArray(field), QByteArray("abcdefghijklm"));
  holvanetest::OnNextModal<PasswordDlg>([](PasswordDlg* dlg) { dlg->BtnCancel_clicked(); });
  EXPECT_EQ(RunQuestionPrompt(nullptr, 32, field, QString(), nullptr), 0);
  // The previous call left a password in the field, so a zero here proves that cancelling does not
  // hand the old text back.
  EXPECT_EQ(field[0], 0) << "the buffer is cleared first";
  EXPECT_EQ(RunQuestionPrompt(nullptr, 32, nullptr, QString(), nullptr), 0);
  // A merged partition's new name: at most 62 bytes and its zero.
  char merged[80];
  std::memset(merged, 'y', sizeof merged);
  // The buffer works both ways: its current text is shown in the dialog as the old name, then the
  // new name overwrites it.
  std::strcpy(merged, "Data");
  holvanetest::OnNextModal<InputDlg>([](InputDlg* dlg) {
    EXPECT_TRUE(dlg->TaskLabel()->SubCaption().contains("<b>Data</b>"));
    dlg->Input()->setText(QString(70, 'n'));
    dlg->OKButton()->click();
  });
  EXPECT_EQ(RunQuestionPrompt(nullptr, 55, merged, QString(), nullptr), 1);
  EXPECT_EQ(QByteArray(merged), QByteArray(62, 'n'));
  // 62 letters fill bytes 0 to 61 and the zero takes byte 62, so byte 63 is the first that must
  // keep its filler.
  EXPECT_EQ(merged[63], 'y');
  // Transfer error: abort 0, ignore 1, a new destination 2; disk failure
  // answers the dialog's own result.
  const struct {
    int press, want;
  } transfer[] = {{CTransferErrorDlg::kAbort, 0}, {CTransferErrorDlg::kIgnore, 1}, {CTransferErrorDlg::kSelectDestination, 2}};
  for (const auto& t : transfer) {
    holvanetest::OnNextModal<CTransferErrorDlg>([t](CTransferErrorDlg* dlg) { dlg->done(t.press); });
    EXPECT_EQ(RunQuestionPrompt(nullptr, 0xF0001, nullptr, "Copy", nullptr), t.want) << t.press;
  }
  holvanetest::OnNextModal<CDiskIOFailure>([](CDiskIOFailure* dlg) { dlg->DoIgnore_clicked(); });
  EXPECT_EQ(RunQuestionPrompt(nullptr, 2, reinterpret_cast<void*>(1), QString(), nullptr), 2);
  // A defragmentation report whose flags say not to ask answers 1 unasked.
  FsReport report{};
  report.flag1 = 1;
  EXPECT_EQ(RunQuestionPrompt(nullptr, 53, &report, QString(), nullptr), 1);
  EXPECT_EQ(HolvaneDone(true), 0);
  ::unsetenv("ZQRV_ENGINE_FOLDER");
}

// The built-in prompts are expected to answer 0, 1 or 2 in these tests, so a 7 can only have come
// through this function.
int AnswerSeven(QWidget*, unsigned, void*, const QString&, IQuestion*) { return 7; }

TEST(ProgressBridge, LibraryStartAndStopRegisterTheNetworkAndReleasePosters) {
  testrig::TempDir d;
  ASSERT_TRUE(StartLibrary(d));
  EXPECT_TRUE(HasUrlProtocol("netn"));
  CProgressImpl* bridge = CProgressImpl::Instance();
  // The bridge has to live in the GUI thread, since questions arrive from workers and are answered
  // there.
  EXPECT_EQ(bridge->thread(), QCoreApplication::instance()->thread());
  bridge->SetClientInfo(ProgressClientInfo{24, 0, 0, 0, 1, 0});
  bridge->SetQuestionPrompt(&AnswerSeven);
  // Asked from a worker through the engine's question entry.
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = DefCriticalEventHandler(51, nullptr, nullptr, 0, nullptr); });
  // Keeps the GUI thread serving events while the worker waits for its answer; a plain join would
  // block both.
  Spin([&] { return answer != -1; });
  worker.join();
  EXPECT_EQ(answer, 7);
  // A question still queued when the library stops gets its refusal.
  std::atomic<int> late{-1};
  // AnswerSeven is still installed, so a question that was actually asked would return 7. The 2
  // expected below shows that it was refused instead.
  std::thread waiting([&] { late = DefCriticalEventHandler(271, nullptr, nullptr, 0, nullptr); });
  while (late == -1) {
    // Stop drops what is queued; the poster may not have posted yet, so
    // stop until it has its answer.
    QThread::msleep(5);
    // The library is shut down once, on the first pass; later passes only stop the bridge again.
    if (HolvaneIsInitialized()) EXPECT_EQ(HolvaneDone(true), 0);
    bridge->Stop();
  }
  waiting.join();
  EXPECT_EQ(late, 2);
  EXPECT_FALSE(HasUrlProtocol("netn"));
  // Prompt and client info belong to the shared bridge, so they are put back for the tests that
  // follow.
  bridge->SetQuestionPrompt(nullptr);
  bridge->SetClientInfo(ProgressClientInfo{24, 0, kDlgShowOnBegin, 0, 1, 0});
  ::unsetenv("ZQRV_ENGINE_FOLDER");
}

class Enumerator : public IQuestion {
 public:
  // The object lives on the test's stack, so counting does nothing and Release never destroys it.
  void AddRef() override {}
  bool Release() override { return false; }
};

TEST(Prompts, FolderChoiceReplacesTheEnginesItem) {
  holvanetest::App();
  testrig::TempDir dir;
  ::mkdir(dir.File("target").c_str(), 0700);
  CFSItem item(holvanetest::Q(dir.File("")));
  // Without the asker's enumerator nothing is asked.
  EXPECT_EQ(RunQuestionPrompt(nullptr, 0xF0002, &item, QString(), nullptr), 0);
  Enumerator enumerator;
  holvanetest::DriveTable drives("C: fixed " + dir.path() + " /dev/sda1\n");
  holvanetest::OnNextModal<BrowseForFolderDlg>([&](BrowseForFolderDlg* dlg) {
    QLineEdit* address = dlg->findChild<QLineEdit*>("m_lpAddressEdit");
    // Selects the old path so that the typed one replaces it instead of being added to it.
    address->selectAll();
    QTest::keyClicks(address, holvanetest::Q(dir.File("target")));
    dlg->OKButton()->click();
    dlg->OKButton()->click();
  });
  EXPECT_EQ(RunQuestionPrompt(nullptr, 0xF0002, &item, QString(), &enumerator), 1);
  // The caller's item is changed in place, and a chosen folder comes back with a closing slash.
  EXPECT_EQ(item.GetPath(), holvanetest::Q(dir.File("target")) + "/");
  EXPECT_TRUE(item.IsDir());
}

TEST(WaitWindow, CancelOnlySignalsAndTheBarCycles) {
  holvanetest::App();
  CWaitWindow window;
  int cancels = 0;
  QObject::connect(&window, &CWaitWindow::CancelOperation, [&] { ++cancels; });
  window.SetMessage("<nobr>Loading log file, this can take a minute, please wait...</nobr>");
  // The message and the icon are the task label's.
  auto* label = window.findChild<CTaskDlgLabel*>("m_lpTaskLabel");
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(label->HasCaption());
  EXPECT_EQ(label->SubCaption(), "<nobr>Loading log file, this can take a minute, please wait...</nobr>");
  EXPECT_EQ(label->Icon(), QByteArray("explorer_large"));
  window.SetIcon("clock_large");
  EXPECT_EQ(label->Icon(), QByteArray("clock_large"));
  window.ShowCancel(true);
  window.ShowNow();
  // Allowing cancel is not enough: the button appears only once progress is shown as well.
  EXPECT_FALSE(window.findChild<QPushButton*>("cancelButton")->isVisible());
  window.ShowProgress(true);
  EXPECT_TRUE(window.findChild<QPushButton*>("cancelButton")->isVisible());
  QTest::keyClick(&window, Qt::Key_Escape);
  window.findChild<QPushButton*>("cancelButton")->click();
  // Escape and the button each signal once, and neither closes the window; that is left to the
  // owner.
  EXPECT_EQ(cancels, 2);
  EXPECT_TRUE(window.isVisible());
  CSimpleProgress bar;
  EXPECT_EQ(bar.Interval(), 30);
  // An empty range is Qt's busy indicator without a known end, and it gets the longer interval of
  // 3000 in place of 30.
  bar.setRange(0, 0);
  EXPECT_EQ(bar.Interval(), 3000);
  bar.setRange(0, 100);
  bar.start();
  EXPECT_TRUE(bar.isRunning());
  // Starting a running bar neither restarts nor resets it.
  bar.setValue(40);
  bar.start();
  EXPECT_EQ(bar.value(), 40);
  bar.stop();
  // One below the minimum of 0, the value a QProgressBar has after a reset.
  EXPECT_EQ(bar.value(), -1);
  EXPECT_FALSE(bar.isRunning());
}

TEST(TrayIcon, MasksMessagesAndTips) {
  holvanetest::App();
  QImage opaque(20, 2, QImage::Format_RGB32);
  opaque.fill(Qt::blue);
  const QByteArray solid = CTrayIcon::IconMask(opaque);
  // One bit a pixel: 20 pixels need 3 bytes, padded to 4, and two rows make 8.
  EXPECT_EQ(solid.size(), 8);  // rows of 4 bytes for 20 pixels
  EXPECT_EQ(solid.count('\0'), 8);
  QImage clear(20, 2, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  clear.setPixel(0, 0, qRgba(0, 0, 0, 255));
  const QByteArray holes = CTrayIcon::IconMask(clear);
  // A set bit means transparent, and the leftmost pixel is the highest bit. One opaque pixel
  // therefore turns 0xFF into 0x7F; byte 4 starts the second row, which is wholly transparent.
  EXPECT_EQ(static_cast<unsigned char>(holes[0]), 0x7F);
  EXPECT_EQ(static_cast<unsigned char>(holes[4]), 0xFF);
  EXPECT_EQ(CTrayIcon::ShownToolTip(QString(70, 'x')).size(), 63);
  Qt::MouseButton button;
  EXPECT_EQ(CTrayIcon::MessageEventType(0x7B, &button), QEvent::MouseButtonRelease);
  EXPECT_EQ(button, Qt::RightButton);
  EXPECT_EQ(CTrayIcon::MessageEventType(0x300, &button), QEvent::None);
  CTrayIcon tray(QPixmap(), "tip", nullptr);
  int clicks = 0, doubles = 0;
  QObject::connect(&tray, &CTrayIcon::clicked, [&] { ++clicks; });
  QObject::connect(&tray, &CTrayIcon::doubleClicked, [&] { ++doubles; });
  // Press, release, double click, release: clicked, doubleClicked, clicked.
  for (unsigned m : {0x201u, 0x202u, 0x203u, 0x202u}) tray.DeliverMessage(m, QPoint(3, 4));
  // A click is counted on release, so the release that ends the double click counts as well.
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(doubles, 1);
  tray.show();
  tray.show();
  EXPECT_TRUE(tray.IsShown());
  // Showing is not counted: a single hide undoes both calls to show.
  tray.hide();
  EXPECT_FALSE(tray.IsShown());
}

}  // namespace
