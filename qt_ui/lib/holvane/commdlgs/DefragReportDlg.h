#pragma once
// The report of a fragmentation analysis or a defragmentation run: the
// volume, file and MFT figures rendered from an XML document by a
// stylesheet, the fragmented files, saving as text or HTML, and the choice
// to defragment.
#include <QDialog>
#include <QDomDocument>
#include <cstddef>
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/commctls/CheckList.h"

class QFrame;
class QPushButton;
class QTextBrowser;
class CHDelimeter;
class CTaskDlgLabel;

#pragma pack(push, 1)
// One fragmented file; the name follows the record.
struct FsReportFragment {
  const FsReportFragment* next;
  std::uint32_t fragments;
  std::uint64_t size;
  std::uint16_t hasName;
  char name[1];
};
struct FsReport {
  std::uint64_t volumeSize;
  std::uint64_t usedSpace;
  std::uint64_t largestFree;
  std::uint64_t badSpace;
  std::uint64_t fragmentedFree;
  char16_t label[33];
  char drive;
  std::uint8_t reserved1[5];
  std::uint32_t clusterSize;
  std::uint32_t badFragments;
  std::uint64_t files;
  std::uint64_t fragmentedFiles;
  std::uint64_t folders;
  std::uint64_t fragmentedFolders;
  std::uint64_t mftSize;
  std::uint64_t mftRecords;
  std::uint32_t mftFragments;
  std::uint32_t duration;
  std::uint32_t flag1;
  std::uint32_t flag2;
  std::uint8_t reserved2[64];
  const FsReportFragment* fragmentList;
};
#pragma pack(pop)
static_assert(offsetof(FsReportFragment, fragments) == 8);
static_assert(offsetof(FsReportFragment, size) == 12);
static_assert(offsetof(FsReportFragment, name) == 22);
static_assert(offsetof(FsReport, label) == 40);
static_assert(offsetof(FsReport, drive) == 106);
static_assert(offsetof(FsReport, clusterSize) == 112);
static_assert(offsetof(FsReport, files) == 120);
static_assert(offsetof(FsReport, mftFragments) == 168);
static_assert(offsetof(FsReport, flag2) == 180);
static_assert(offsetof(FsReport, fragmentList) == 248);
static_assert(sizeof(FsReport) == 256);

// A row of the fragmented-file list: sorts by the numbers it shows, the
// size column by the size in bytes, whatever unit each row shows.
class HOLVANE_API CFileFragItem : public CCheckListItem {
 public:
  CFileFragItem(QTreeWidget* parent, QTreeWidgetItem* after, std::uint64_t bytes);
  bool operator<(const QTreeWidgetItem& other) const override;
  std::uint64_t Bytes() const { return m_bytes; }

 private:
  std::uint64_t m_bytes;
};

class HOLVANE_API DefragReportDlg : public QDialog {
  Q_OBJECT
 public:
  explicit DefragReportDlg(QWidget* parent = nullptr);
  void SetReport(const FsReport* report);
  const QDomDocument& Document() const { return m_document; }
  // The stylesheet a chosen file name saves with.
  static QString SaveTemplateFor(const QString& path);
  // Writes the report to the path with the matching stylesheet; false with
  // a message when it could not.
  bool SaveReport(const QString& path);

 public slots:
  void m_lpDefragment_clicked() { accept(); }
  void m_lpCancel_clicked() { reject(); }
  void m_lpSaveReport_clicked();

 private:
  CTaskDlgLabel* m_caption;
  QTextBrowser* m_properties;
  CHDelimeter* m_viewFrags;
  QFrame* m_fragsFrame;
  CCheckListControl* m_frags;
  QPushButton* m_save;
  QPushButton* m_defragment;
  QPushButton* m_cancel;
  QDomDocument m_document;
};

// True when the user chose to defragment.
HOLVANE_API bool ShowDefragReportDlg(QWidget* parent, const QString& caption, const FsReport* report);
