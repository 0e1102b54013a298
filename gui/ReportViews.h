#pragma once
// Read-only windows that turn engine reports into lines of text: the check
// report of a file-system check and the fragmentation report before and
// after a defragmentation, with the list of the most fragmented files.
#include <cstdint>
#include <string>
#include <vector>

#include "gui/dialogs/CustomWidgets.h"
#include "gui/dialogs/InputDialogs.h"
#include "platform/masking/masking.h"
#include "vavezu/core/DefragRecords.h"
#include "ZYNK_SDK/src/ZYNK.h"

// The message text (with ":" when colon), then blanks while the text and one
// more blank stay narrower than `width` pixels in the skin's font 0.
std::string PadLabel(std::uint32_t message, int width, bool colon);
// (a × 100 + b / 2) / b, 0 for b 0.
std::uint64_t ReportPercent(std::uint64_t a, std::uint64_t b);

class CCheckReportWindow : public CTemplateWindow {
 public:
  explicit CCheckReportWindow(const ZYNK::CHKDSK_INFO& info);
  int Run(MAS::Dialog* parent);  // 0
  const ZYNK::CHKDSK_INFO& info;
  MAS::TextArea* text;
};

// One row of the fragmented file list.
struct FragmentedFile {
  std::uint32_t fragments = 0;
  std::uint64_t bytes = 0;
  std::string name;
};

class CFragmentedFileList : public MAS::Dialog {
 public:
  explicit CFragmentedFileList(std::vector<FragmentedFile> files);
  void MsgInitSkin() override;
  void UpdateSize() override;
  void Draw(MAS::Bitmap& canvas) override;
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;

  MAS::ListBox list;
  MAS::Scroller scroller;
  std::vector<CListColumn> columns;
  std::vector<FragmentedFile> files;
  int scrollPos = 0, totalWidth = 0, marginX = 2, marginY = 2;
  int HeaderHeight() const;
};

class CFragmentationReportWindow : public CTemplateWindow {
 public:
  explicit CFragmentationReportWindow(const FsReport& report);
  ~CFragmentationReportWindow() override;
  int Run(MAS::Dialog* parent);  // 0 Defragment, -1 otherwise
  void HandleEvent(MAS::Widget& obj, int msg, int arg1 = 0, int arg2 = 0) override;
  const FsReport& report;
  MAS::Button *defragmentButton, *closeButton;
  MAS::TextArea* text;
  CFragmentedFileList* fileList = nullptr;
  int result = -1;
};
