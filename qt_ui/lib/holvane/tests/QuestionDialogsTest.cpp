// The restart, not-empty disc and hot-backup drive questions answered by
// scripted keys and clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "qt_ui/lib/holvane/commdlgs/QuestionDialogs.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

// Answers three modal questions without a person: each script is queued first, then the blocking
// call opens its dialog, and the script presses a button or key so that the call can return. The
// script has to be queued before the call, because nothing after the call runs until the dialog
// closes. Buttons and the combo are looked up by object name, so renaming one in a dialog breaks
// these tests. The text test needs no script, as it reads the strings of a dialog it never opens.
void OnNextDialog(std::function<void(QDialog*)> action) { holvanetest::OnNextModal(std::move(action)); }

// The lambda keeps just the pointer, so the name must live until the dialog opens; string literals
// do.
std::function<void(QDialog*)> Click(const char* button) {
  return [button](QDialog* d) { d->findChild<QPushButton*>(button)->click(); };
}
void Escape(QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }

TEST(QuestionDialogs, AnswersAreTheCodesTheEngineExpects) {
  holvanetest::App();
  const auto reboot = [] { return ShowRebootRequiredDlg(nullptr, "", "Format volume", 0x43, 0); };
  const auto media = [] { return ShowEmptyMediaDlg(nullptr, "Disc"); };
  // Zero means restart in one dialog and cancel in the other, so the two sets of codes can't be
  // mixed.
  const struct {
    const char* what;
    std::function<int()> run;
    std::function<void(QDialog*)> script;
    int want;
  } cases[] = {
      {"restart", reboot, Click("DoRestart"), 0},
      {"retry", reboot, Click("DoRetry"), 1},
      {"cancel", reboot, Click("DoCancel"), 2},
      // Esc must not mean "restart".
      {"reboot Esc", reboot, Escape, 2},
      {"quick", media, Click("m_lpQuickErase"), 1},
      {"full", media, Click("m_lpFullErase"), 2},
      {"new", media, Click("m_lpNewMedia"), 3},
      {"media cancel", media, Click("CancelBtn"), 0},
      {"media Esc", media, Escape, 0},
  };
  for (const auto& c : cases) {
    OnNextDialog(c.script);
    EXPECT_EQ(c.run(), c.want) << c.what;
  }
}

TEST(QuestionDialogs, RestartTextsFollowNameAndVolume) {
  holvanetest::App();
  RebootRequiredDlg d;
  d.SetOperationName("Format volume");
  // The volume is a character code: 0x43 is 'C', which the text shows as C:.
  d.SetVolumeName(0x43);
  EXPECT_TRUE(d.SubCaptionText().contains("<b>Format volume</b> needs exclusive access to the volume <b>C:</b>"));
  d.SetVolumeName(RebootRequiredDlg::kNoVolume);
  EXPECT_EQ(d.SubCaptionText(), "The operation <b>Format volume</b> cannot be completed without system restart.");
  // Without an operation name the general text is used, and the volume set next does not appear in
  // it.
  d.SetOperationName("");
  d.SetVolumeName(0x44);
  EXPECT_EQ(d.SubCaptionText(), "Hard disk maintenance tasks cannot be completed without system restart.");
  EXPECT_FALSE(d.DetailsText().contains("viewfiles"));
  d.SetUsedFilesToken(7);
  EXPECT_TRUE(d.DetailsText().contains("href=\"viewfiles\""));
}

TEST(QuestionDialogs, HotBackupLetterGivesTheChosenIndexOnlyOnOK) {
  holvanetest::App();
  int index = -1;
  OnNextDialog(Click("BtnOK"));
  EXPECT_EQ(AskHotBackupDriveLetter(nullptr, "", &index), 1);
  EXPECT_EQ(index, 0);
  OnNextDialog([](QDialog* d) {
    auto* combo = d->findChild<QComboBox*>("DriveLetterCombo");
    // Entry 23 being Z: fits a list that starts at C:, since 'C' + 23 is 'Z'.
    ASSERT_EQ(combo->count(), 24);
    EXPECT_EQ(combo->itemText(23), "Z:");
    combo->setCurrentIndex(23);
    QTest::keyClick(d, Qt::Key_Return);
  });
  EXPECT_EQ(AskHotBackupDriveLetter(nullptr, "", &index), 1);
  EXPECT_EQ(index, 23);
  OnNextDialog([](QDialog* d) {
    d->findChild<QComboBox*>("DriveLetterCombo")->setCurrentIndex(5);
    Escape(d);
  });
  EXPECT_EQ(AskHotBackupDriveLetter(nullptr, "", &index), 0);
  // Escape overwrites the index with 0, dropping both the 5 just chosen and the earlier 23. As 0
  // is also the first letter, callers must look at the return value.
  EXPECT_EQ(index, 0);
}

}  // namespace
