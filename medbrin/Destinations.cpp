#include "medbrin/Destinations.h"
#include "medbrin/Common.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>

#include "cdb/OsWrap.h"
#include "cdb/cdb.h"
#include "medbrin/Cdb.h"
#include "medbrin/DiscWriter.h"

namespace medbrin {
namespace {
std::vector<usb_disk> g_extraUsb;
QStringList g_extraFloppies;

// The drives that can write, in the library's order.
std::vector<std::pair<uint8_t, CDB_BURNER_INFO>> Writers() {
  std::vector<std::pair<uint8_t, CDB_BURNER_INFO>> out;
  uint8_t count = 0;
  int32_t s = cdbGetDrives(nullptr, &count);
  if (s == 0 && count == 0) return out;
  if (s != 0 && s != cdbstatus::kNoMemory) throw cdb_error();
  std::vector<uint8_t> list(count == 0 ? 8 : count);
  count = static_cast<uint8_t>(list.size());
  cdb_check(cdbGetDrives(list.data(), &count));
  for (uint8_t i = 0; i < count && i < list.size(); ++i) {
    CDB_BURNER_INFO info{};
    cdb_check(cdbGetBurnerInfo(list[i], &info));
    if (info.flags == 0) continue;
    out.emplace_back(list[i], info);
  }
  return out;
}

QString Name(const CDB_BURNER_INFO& info) {
  return QString::fromLatin1(info.vendorId, static_cast<int>(strnlen(info.vendorId, sizeof info.vendorId))) +
         QString::fromLatin1(info.productId, static_cast<int>(strnlen(info.productId, sizeof info.productId)));
}

class disc_source final : public image_source {
 public:
  explicit disc_source(uint8_t drive) : m_drive(drive) {
    CDB_MEDIA_INFO m{};
    cdb_check(cdbGetMediaInfo(drive, &m));
    m_size = uint64_t{static_cast<uint32_t>(m.recordedBlocks)} * kDiscBlock;
  }
  uint64_t size() const override { return m_size; }
  void read(uint64_t offset, void* buffer, uint32_t length) override {
    // Callers read whole, aligned blocks.
    if (offset % kDiscBlock != 0 || length % kDiscBlock != 0) throw std::runtime_error("a disc reads whole blocks");
    cdb_check(cdbRead(m_drive, buffer, static_cast<int32_t>(length), static_cast<int32_t>(offset / kDiscBlock),
                      static_cast<int32_t>(length / kDiscBlock)));
  }

 private:
  uint8_t m_drive;
  uint64_t m_size;
};
}  // namespace

QString capability_text(uint32_t f) {
  auto bit = [f](int n) { return (f >> n) & 1u; };
  QString t;
  if (bit(0) && bit(1))
    t += Tr(" CD-R/RW");
  else {
    if (bit(0)) t += Tr(" CD-R");
    if (bit(1)) t += Tr(" CD-RW");
  }
  if (bit(2) && bit(3) && bit(5) && bit(6)) {
    t += Tr(" DVD\u00B1R/RW");
  } else {
    if (bit(2)) t += bit(3) ? Tr(" DVD-R/RW") : Tr(" DVD-R");
    if (bit(3) && !bit(2)) t += Tr(" DVD-RW");
    if (bit(5) && bit(6))
      t += Tr(" DVD+R/RW");
    else {
      if (bit(5)) t += Tr(" DVD+R");
      if (bit(6)) t += Tr(" DVD+RW");
    }
  }
  if (bit(4)) t += Tr(" DVD-RAM");
  return t.trimmed();
}

burner_item::burner_item(QTreeWidget* view, uint8_t drive, const QString& name, const QString& caps)
    : destination_item(view), m_drive(drive) {
  setText(0, name);
  setText(1, caps);
}

emulator_item::emulator_item(QTreeWidget* view) : destination_item(view) {
  setText(0, Tr("Emulator"));
  setText(1, Tr("CD/DVD"));
}
uint8_t emulator_item::destination_id() const { return kImageFileDestination; }

floppy_item::floppy_item(QTreeWidget* view, char letter, const QString& device)
    : destination_item(view), m_letter(letter), m_device(device) {
  setText(0, Tr("3.5\" Floppy Drive"));
  setText(1, QString(QChar(letter)) + ":");
}

usb_disk_item::usb_disk_item(QTreeWidget* view, const usb_disk& disk) : destination_item(view), m_disk(disk) {
  // Size and model, so that the user can tell the disk that will be erased.
  setText(0, Tr("drive #%1 (%2 MB)").arg(disk.number).arg(disk.length / 1024 / 1024));
  setText(1, disk.model.isEmpty() ? disk.path : disk.model + " (" + disk.path + ")");
}

void fill_burner_list(QTreeWidget* view, bool emulator) {
  view->clear();
  view->setSortingEnabled(false);
  for (const auto& [drive, info] : Writers()) new burner_item(view, drive, Name(info), capability_text(info.flags));
  if (emulator) new emulator_item(view);
}

void fill_drive_box(QComboBox* box, std::vector<uint8_t>* drives) {
  box->clear();
  drives->clear();
  for (const auto& [drive, info] : Writers()) {
    box->addItem(Name(info));
    drives->push_back(drive);
  }
}

// A 3.5-inch drive that takes 1.44 MB disks: its CMOS type is 4 (1.44 MB)
// or 5 and 6 (2.88 MB).
static bool is_floppy_144(const QString& device) {
  const int fd = ::open(device.toUtf8().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  floppy_drive_params p{};
  const bool ok = ::ioctl(fd, FDGETDRVPRM, &p) == 0 && (p.cmos == 4 || p.cmos == 5 || p.cmos == 6);
  ::close(fd);
  return ok;
}

void fill_floppy_list(QTreeWidget* view) {
  view->clear();
  char letter = 'A';
  for (int n = 0; n < 2; ++n, ++letter) {
    const QString device = QString("/dev/fd%1").arg(n);
    if (is_floppy_144(device)) new floppy_item(view, letter, device);
  }
  for (const QString& image : g_extraFloppies) {
    if (letter > 'Z') break;
    new floppy_item(view, letter++, image);
  }
}

void set_extra_floppy_images(QStringList images) { g_extraFloppies = std::move(images); }

void fill_usb_list(QTreeWidget* view) {
  view->clear();
  std::vector<usb_disk> disks = list_usb_disks();
  int n = static_cast<int>(disks.size());
  for (usb_disk d : g_extraUsb) {
    d.number = n++;
    disks.push_back(d);
  }
  for (const usb_disk& d : disks) new usb_disk_item(view, d);
}

void set_extra_usb_disks(std::vector<usb_disk> disks) { g_extraUsb = std::move(disks); }

std::shared_ptr<image_source> open_disc_source(uint8_t drive) { return std::make_shared<disc_source>(drive); }

}  // namespace medbrin
