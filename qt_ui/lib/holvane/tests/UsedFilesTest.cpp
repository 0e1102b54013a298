// The used-files answer read as the engine writes it, the dialog that shows
// it with drive letters, and the close-all question.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <QApplication>
#include <QPushButton>
#include <cstring>

#include "qt_ui/lib/holvane/commctls/CheckList.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/commdlgs/QuestionDialogs.h"
#include "platform/win32/Commands.h"
#include "qt_ui/lib/holvane/commdlgs/UsedFilesDlg.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// An answer buffer: length, then UTF-16 texts and 32-bit numbers.
struct Answer {
  std::string bytes = std::string(4, '\0');
  Answer& Text(const std::u16string& s) {
    bytes.append(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
    return *this;
  }
  Answer& Number(std::uint32_t n) {
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    return *this;
  }
  const void* Data() {
    const auto total = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &total, 4);
    return bytes.data();
  }
};

TEST(UsedFiles, EveryProcessOfTheAnswerIsKept) {
  holvanetest::App();
  Answer a;
  a.Text(u"\\Device\\HarddiskVolume3");
  a.Text(u"C:\\Windows\\notepad.exe").Number(100).Text(u"\\Device\\HarddiskVolume3\\a.txt").Text(u"");
  // Without files: the processes after it are read too.
  a.Text(u"C:\\Tools\\idle.exe").Number(200).Text(u"");
  // The same program twice is two processes, each with its own files.
  a.Text(u"C:\\Windows\\notepad.exe").Number(300).Text(u"\\Device\\HarddiskVolume3\\b.txt").Text(u"");
  UsedFilesList list;
  ASSERT_TRUE(ParseUsedFilesAnswer(a.Data(), &list));
  EXPECT_EQ(list.device, "\\Device\\HarddiskVolume3");
  ASSERT_EQ(list.processes.size(), 3);
  EXPECT_EQ(list.processes.value({"C:\\Windows\\notepad.exe", 100}), QStringList{"\\Device\\HarddiskVolume3\\a.txt"});
  EXPECT_EQ(list.processes.value({"C:\\Windows\\notepad.exe", 300}), QStringList{"\\Device\\HarddiskVolume3\\b.txt"});
  EXPECT_TRUE(list.processes.contains({"C:\\Tools\\idle.exe", 200}));

  // A length that lies: nothing is read past it.
  Answer cut;
  cut.Text(u"\\Device\\X").Text(u"C:\\p.exe").Number(1).Text(u"\\Device\\X\\long-file-name.txt").Text(u"");
  cut.Data();
  const std::uint32_t shorter = static_cast<std::uint32_t>(cut.bytes.size() - 20);
  std::memcpy(cut.bytes.data(), &shorter, 4);
  UsedFilesList partial;
  ASSERT_TRUE(ParseUsedFilesAnswer(cut.bytes.data(), &partial));
  ASSERT_EQ(partial.processes.size(), 1);
  EXPECT_TRUE(partial.processes.first().isEmpty());

  Answer empty;
  empty.Text(u"");
  UsedFilesList none;
  EXPECT_TRUE(ParseUsedFilesAnswer(empty.Data(), &none));
  EXPECT_TRUE(none.processes.isEmpty());
  EXPECT_EQ(QueryUsedFiles(0, &none), kUsedFilesInvalidArgument);
  EXPECT_EQ(QueryUsedFiles(5, nullptr), kUsedFilesInvalidArgument);
}

int g_dismounts = 0;
bool FakeDismount(const QString& device, unsigned* error) {
  ++g_dismounts;
  *error = 0;
  return device == "\\Device\\HarddiskVolume3";
}

TEST(UsedFiles, TheDialogShowsDriveLettersAndRetriesAfterClosingAll) {
  holvanetest::App();
  testrig::TempDir dir;
  testrig::WriteFile(dir.File("drives"), "C: fixed / \\Device\\HarddiskVolume1\nE: fixed /tmp \\Device\\HarddiskVolume3\n");
  ::setenv("ZWIN32_DRIVES", dir.File("drives").c_str(), 1);
  EXPECT_EQ(FindDriveLetterForDevice("\\device\\harddiskvolume3"), "E:");
  EXPECT_EQ(FindDriveLetterForDevice("\\Device\\Nowhere"), "");

  UsedFilesDlg d;
  EXPECT_FALSE(d.FillUsedFiles());  // no token: no query
  EXPECT_TRUE(d.ForceDismountLink()->isHidden());
  d.SetUsedFilesToken(9);
  EXPECT_FALSE(d.ForceDismountLink()->isHidden());
  Answer a;
  a.Text(u"\\Device\\HarddiskVolume3").Text(u"C:\\Windows\\notepad.exe").Number(100);
  a.Text(u"\\Device\\HarddiskVolume3\\Docs\\a.txt").Text(u"");
  UsedFilesList list;
  ASSERT_TRUE(ParseUsedFilesAnswer(a.Data(), &list));
  d.ShowList(list);
  ASSERT_EQ(d.List()->topLevelItemCount(), 1);
  QTreeWidgetItem* process = d.List()->topLevelItem(0);
  EXPECT_EQ(process->text(0), "notepad.exe, PID 100");
  EXPECT_TRUE(process->data(0, Qt::CheckStateRole).isNull());
  ASSERT_EQ(process->childCount(), 1);
  EXPECT_EQ(process->child(0)->text(0), "E:\\Docs\\a.txt");
  EXPECT_EQ(d.TaskLabel()->SubCaption(), "You can view all files opened on volume <b>E:</b> by running processes.");

  // "No" refreshes the list: here the engine cannot say (65683), and says so.
  SetVolumeDismounter(&FakeDismount);
  g_dismounts = 0;
  QString error;
  holvanetest::OnNextModal<VandrelMessageBox>([&error](VandrelMessageBox* box) {
    holvanetest::OnNextModal<VandrelMessageBox>([&error](VandrelMessageBox* failed) {
      error = failed->MessageText();
      failed->Button(0)->click();
    });
    box->Button(1)->click();  // "&No"
  });
  emit d.ForceDismountLink()->Clicked();
  EXPECT_EQ(g_dismounts, 0);
  EXPECT_FALSE(error.isEmpty());

  holvanetest::OnNextModal<UsedFilesDlg>([](UsedFilesDlg* dlg) {
    holvanetest::OnNextModal<VandrelMessageBox>([](VandrelMessageBox* box) { box->Button(0)->click(); });
    emit dlg->ForceDismountLink()->Clicked();
  });
  EXPECT_EQ(d.exec(), 1);
  EXPECT_EQ(g_dismounts, 1);
  SetVolumeDismounter(nullptr);

  // Without a dismounter of its own: every mount point of the volume's
  // device is unmounted with umount, by full path; a refusal shows the
  // system's text for what umount said.
  testrig::WriteFile(dir.File("drives"), "C: fixed / \\Device\\HarddiskVolume1\nE: fixed " + dir.File("e") +
                                             " \\Device\\HarddiskVolume3\n");
  testrig::WriteFile(dir.File("mountinfo"), "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:3 / " + dir.File("e") +
                                                " rw - ntfs3 \\Device\\HarddiskVolume3 rw\n41 40 8:3 /sub " +
                                                dir.File("e/sub") + " rw - ntfs3 \\Device\\HarddiskVolume3 rw\n");
  ::setenv("ZWIN32_MOUNTINFO", dir.File("mountinfo").c_str(), 1);
  ::setenv("ZWIN32_TOOL_DIR", dir.File("").c_str(), 1);
  const std::string umount = dir.File("umount");
  testrig::WriteFile(umount, "#!/bin/sh\necho \"umount: $1: target is busy.\" >&2\nexit 32\n");
  ::chmod(umount.c_str(), 0755);
  ClearRecordedCommands();
  error.clear();
  holvanetest::OnNextModal<VandrelMessageBox>([&error](VandrelMessageBox* box) {
    error = box->MessageText();
    box->Button(0)->click();
  });
  EXPECT_FALSE(d.DismountVolume());
  EXPECT_EQ(error, "The requested resource is in use.");
  testrig::WriteFile(umount, "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(d.DismountVolume());
  EXPECT_EQ(RecordedCommands(), (std::vector<std::vector<std::string>>{{umount, dir.File("e/sub")},
                                                                      {umount, dir.File("e/sub")},
                                                                      {umount, dir.File("e")}}));
  ::unsetenv("ZWIN32_MOUNTINFO");
  ::unsetenv("ZWIN32_TOOL_DIR");
  ::unsetenv("ZWIN32_DRIVES");
}

TEST(UsedFiles, TheRestartQuestionOpensNothingWhenTheListCannotBeRead) {
  holvanetest::App();
  RebootRequiredDlg d;
  d.SetUsedFilesToken(7);
  int boxes = 0;
  holvanetest::OnNextModal<VandrelMessageBox>([&boxes](VandrelMessageBox* box) {
    ++boxes;
    box->Button(0)->click();
  });
  d.DetailsPane_linkClicked("viewfiles");
  EXPECT_EQ(boxes, 1);  // the engine's error, then no list
  EXPECT_EQ(d.result(), 0);
}

}  // namespace
