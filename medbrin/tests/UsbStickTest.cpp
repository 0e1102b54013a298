// Bootable sticks made on both roads in image files standing for a 64 MB
// stick: the boot-manager road from a rebuilt recovery image, the partition
// road from an image without a boot manager. Judged by ntfsfix, sfdisk and
// an ntfs-3g read of every file.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "medbrin/Cdb.h"
#include "medbrin/DiscWriter.h"
#include "medbrin/Rebuild.h"
#include "medbrin/TornakAccess.h"
#include "medbrin/UsbStick.h"
#include "medbrin/tests/MedbrinTestRig.h"
#include "tests/fixtures/Fixtures.h"

namespace {

using medbrintest::Template;
constexpr uint64_t kStick = 64 * testrig::kMiB;

std::string RebuiltBmImage(const testrig::TempDir& dir) {
  medbrin::cdb_start();
  auto templ = medbrin::open_file_source(QString::fromStdString(Template("bm.iso")));
  auto image = std::make_shared<medbrin::iso9660rr_img_with_files>(templ, "RECOVERY", QList<QFileInfo>{});
  std::string out = dir.File("bm-rebuilt.iso");
  medbrintest::Recorder r;
  medbrin::disc_writer w;
  w.start(&r, medbrin::kImageFileDestination, 0xFFFF, false, image, QString::fromStdString(out));
  EXPECT_TRUE(r.WaitForEnd());
  w.wait();
  EXPECT_EQ(r.Failure(), "");
  return out;
}

void MakeStick(medbrintest::Recorder& r, const medbrin::usb_disk& disk, const std::string& iso) {
  ASSERT_TRUE(medbrin::load_tornak(QFileInfo(TORNAK_LIBRARY_FILE).absolutePath()));
  medbrin::tornak_file_reader reader(QString::fromStdString(iso));
  medbrin::usb_worker w;
  w.start(&r, disk, &reader, QString::fromStdString(Template("bm")));
  EXPECT_TRUE(r.WaitForEnd(100000));
  w.wait();
}

std::string NtfsCat(const std::string& volume, const std::string& path) {
  return testrig::RunTool({"ntfscat", volume, path}).out;
}

}  // namespace

TEST(MedbrinUsb, BootManagerRoadMakesOneNtfsVolumeBehindTheBootArea) {
  medbrintest::EnsureApp();
  testrig::TempDir dir;
  std::string iso = RebuiltBmImage(dir);
  std::string stick = dir.File("stick.img");
  testrig::MakeImage(stick, kStick);
  medbrintest::Recorder r;
  MakeStick(r, medbrin::usb_disk_for_file(QString::fromStdString(stick)), iso);
  ASSERT_EQ(r.Failure(), "");
  ASSERT_EQ(r.Types().back(), medbrin::kWorkerDone);
  EXPECT_EQ(r.events.front().text.toStdString(), "Creating a bootable flash memory media...");
  uint32_t last = 0;
  for (const auto& s : r.events)
    if (s.type == medbrin::kWorkerPercent) {
      EXPECT_LE(last, s.value);
      last = s.value;
    }
  EXPECT_GT(last, 50u);

  std::string report;
  EXPECT_TRUE(testrig::CheckFs(stick, testrig::Fs::kNtfs, &report)) << report;
  EXPECT_TRUE(testrig::CheckMbr(stick, &report)) << report;
  auto info = testrig::RunTool({"ntfsinfo", "-m", stick});
  EXPECT_NE(info.out.find("RecoveryMedia"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Cluster Size: 32768"), std::string::npos) << info.out;

  // The boot area, from the files beside the program.
  std::string area = testrig::ReadRange(stick, 0, 32768);
  std::string fsh = testrig::ReadFile(Template("bm/fshboot.bin"));
  EXPECT_EQ(area.substr(0, 3), fsh.substr(0, 3));
  EXPECT_EQ(area.substr(3, 5), "NTFS ");
  std::string code = area.substr(96, 416), want = fsh.substr(96, 416);
  uint32_t sectors;
  std::memcpy(&sectors, area.data() + 458, 4);
  EXPECT_EQ(sectors, kStick / 512);
  code.replace(458 - 96, 4, want.substr(458 - 96, 4));
  EXPECT_EQ(code, want);
  EXPECT_EQ(area.substr(512, 458), testrig::ReadFile(Template("bm/mbr.bin")).substr(0, 458));
  std::memcpy(&sectors, area.data() + 970, 4);
  EXPECT_EQ(sectors, kStick / 512);
  std::string bm = testrig::ReadFile(Template("bm/bm.bin"));
  EXPECT_EQ(area.substr(1024, bm.size()), bm);
  EXPECT_EQ(area.substr(0x7200, 1024), testrig::ReadFile(Template("bm/bm_hide")));
  EXPECT_EQ(area.substr(0x7600, 1024), testrig::ReadFile(Template("bm/bm_stat")));

  // lilo.conf: entries 1 and 2 of the three, 32,768 bytes.
  std::string lilo = NtfsCat(stick, "/etc/lilo.conf");
  ASSERT_EQ(lilo.size(), 32768u);
  lilo = lilo.substr(0, lilo.find('\0'));
  EXPECT_EQ(lilo,
            "image=/VMLINUZ.\nlabel=\"Safe mode\"\ninitrd=/INITRD.GZ\nroot=/dev/ram0 medialable= quiet\n\n"
            "image=/VMLINUZ.\nlabel=\"Console\"\ninitrd=/INITRD.GZ\n\n");

  // Every file of the image, and the program's own.
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(stick, testrig::Fs::kNtfs, &got));
  EXPECT_EQ(got["/VMLINUZ."], testrig::Sha256Of(testrig::RunTool({"isoinfo", "-i", Template("bm.iso"), "-x", "/VMLINUZ.;1"}).out));
  EXPECT_EQ(got["/BOOT/EXTRA.BIN"],
            testrig::Sha256Of(testrig::RunTool({"isoinfo", "-i", Template("bm.iso"), "-x", "/BOOT/EXTRA.BIN;1"}).out));
  EXPECT_EQ(got["/KX4410/plug_in.bin"], testrig::Sha256(Template("bm/KX4410/plug_in.bin")));
  EXPECT_EQ(got["/DOS/flash.bin"], testrig::Sha256Of(""));
  EXPECT_TRUE(got.count("/BM_STAT.")) << testrig::ManifestDifference(got, {});
}

TEST(MedbrinUsb, PartitionRoadMakesOneActiveNtfsPartition) {
  medbrintest::EnsureApp();
  testrig::TempDir dir;
  std::string stick = dir.File("stick.img");
  testrig::MakeImage(stick, kStick);
  medbrintest::Recorder r;
  medbrin::usb_disk disk = medbrin::usb_disk_for_file(QString::fromStdString(stick));
  MakeStick(r, disk, Template("plain.iso"));
  ASSERT_EQ(r.Failure(), "");
  ASSERT_EQ(r.Types().back(), medbrin::kWorkerDone);

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(stick, &report)) << report;
  std::vector<testrig::PartSpan> parts = testrig::ListPartitions(stick);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].start, 63u);
  EXPECT_EQ(parts[0].type, "7");
  EXPECT_NE(testrig::SfdiskDump(stick).find("bootable"), std::string::npos);
  EXPECT_TRUE(testrig::CheckPartition(stick, parts[0], testrig::Fs::kNtfs, &report)) << report;
  std::string mbr = testrig::ReadRange(stick, 0, 512);
  uint32_t signature;
  std::memcpy(&signature, mbr.data() + 440, 4);
  EXPECT_EQ(signature, 0x438CA2E6u);
  EXPECT_NE(mbr.find("Missing operating system"), std::string::npos);
  // 64 MB: 8 cylinders of 255 heads and 63 sectors.
  EXPECT_EQ(static_cast<uint8_t>(mbr[451]), 254);
  EXPECT_EQ(static_cast<uint8_t>(mbr[452]), 63);
  EXPECT_EQ(static_cast<uint8_t>(mbr[453]), 7);

  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(stick, testrig::Fs::kNtfs, &got, parts[0].offset()));
  EXPECT_EQ(got["/DOS.IMG"], testrig::Sha256Of(testrig::RunTool({"isoinfo", "-i", Template("plain.iso"), "-x",
                                                                "/DOS.IMG;1"}).out));
  EXPECT_TRUE(got.count("/TOOLS/X.BIN")) << testrig::ManifestDifference(got, {});
  EXPECT_TRUE(got.count("/D/IN.TXT"));

  // Made again: the table is already right and stays; the volume is new.
  medbrintest::Recorder again;
  MakeStick(again, disk, Template("plain.iso"));
  EXPECT_EQ(again.Failure(), "");
  EXPECT_TRUE(testrig::CheckPartition(stick, parts[0], testrig::Fs::kNtfs, &report)) << report;
}

// Counts the reads of each length the copy makes.
class CountingReader : public tornak::reader {
 public:
  explicit CountingReader(const std::string& path) : m_inner(QString::fromStdString(path)) {}
  uint64_t size() override { return m_inner.size(); }
  bool read(uint64_t offset, void* buffer, uint32_t length) override {
    ++reads[length];
    return m_inner.read(offset, buffer, length);
  }
  std::map<uint32_t, int> reads;

 private:
  medbrin::tornak_file_reader m_inner;
};

TEST(MedbrinUsb, LargeFilesMoveInBlocksOf16Megabytes) {
  medbrintest::EnsureApp();
  ASSERT_TRUE(medbrin::load_tornak(QFileInfo(TORNAK_LIBRARY_FILE).absolutePath()));
  testrig::TempDir dir;
  std::string stick = dir.File("stick.img");
  testrig::MakeImage(stick, 96 * testrig::kMiB);
  CountingReader reader(Template("big.iso"));
  medbrintest::Recorder r;
  medbrin::usb_worker w;
  w.start(&r, medbrin::usb_disk_for_file(QString::fromStdString(stick)), &reader, QString::fromStdString(Template("bm")));
  ASSERT_TRUE(r.WaitForEnd(100000));
  w.wait();
  ASSERT_EQ(r.Failure(), "");
  // Exactly 16 MB: one read; 16 MB and a byte: two.
  EXPECT_EQ(reader.reads[16777216], 2);
  EXPECT_EQ(reader.reads[1], 1);
  auto parts = testrig::ListPartitions(stick);
  ASSERT_EQ(parts.size(), 1u);
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(stick, testrig::Fs::kNtfs, &got, parts[0].offset()));
  std::string over(16777217, '\0');
  over.front() = 'A';
  over.back() = 'Z';
  EXPECT_EQ(got["/OVER.BIN"], testrig::Sha256Of(over));
  EXPECT_EQ(got["/SIXTEEN.BIN"], testrig::Sha256Of(std::string(16777216, '\0')));
}

TEST(MedbrinUsb, RefusalsAndProgressLimits) {
  medbrintest::EnsureApp();
  EXPECT_THROW(medbrin::copy_progress(nullptr, 40, 50, 100, nullptr), std::invalid_argument);
  testrig::TempDir dir;
  // A stick smaller than its first track.
  std::string tiny = dir.File("tiny.img");
  testrig::MakeImage(tiny, 16 * 1024);
  medbrintest::Recorder r;
  MakeStick(r, medbrin::usb_disk_for_file(QString::fromStdString(tiny)), Template("plain.iso"));
  EXPECT_EQ(r.Failure(), "Bootable flash creation has failed.");
  EXPECT_EQ(testrig::ReadFile(tiny), std::string(16 * 1024, '\0'));  // untouched
}
