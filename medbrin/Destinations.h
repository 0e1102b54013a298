#pragma once
// The destinations the wizard offers in one list (CD/DVD writers and the
// image-file destination, floppy drives, USB disks), the drive box of the
// image page, and the image source over a disc in a drive.
#include <QComboBox>
#include <QStringList>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <cstdint>
#include <memory>
#include <vector>

#include "medbrin/ImageSource.h"
#include "medbrin/UsbStick.h"

namespace medbrin {

// " CD-R/RW DVD±R/RW DVD-RAM" and the like from a writer's capability bits,
// stripped of the leading blank.
QString capability_text(uint32_t flags);

class destination_item : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  virtual uint8_t destination_id() const = 0;
};

class burner_item final : public destination_item {
 public:
  burner_item(QTreeWidget* view, uint8_t drive, const QString& name, const QString& caps);
  uint8_t destination_id() const override { return m_drive; }

 private:
  uint8_t m_drive;
};

class emulator_item final : public destination_item {
 public:
  explicit emulator_item(QTreeWidget* view);
  uint8_t destination_id() const override;
};

class floppy_item final : public destination_item {
 public:
  floppy_item(QTreeWidget* view, char letter, const QString& device);
  uint8_t destination_id() const override { return static_cast<uint8_t>(m_letter); }
  // The floppy device (or image file) the letter stands for.
  QString device() const { return m_device; }

 private:
  char m_letter;
  QString m_device;
};

class usb_disk_item final : public destination_item {
 public:
  usb_disk_item(QTreeWidget* view, const usb_disk& disk);
  uint8_t destination_id() const override { return 0; }
  const usb_disk& disk() const { return m_disk; }

 private:
  usb_disk m_disk;
};

// CD/DVD writers in the library's order, then the image-file destination
// when `emulator` holds.
void fill_burner_list(QTreeWidget* view, bool emulator);
// The drives that can write, their names into the box and their numbers
// into `drives` (box index i is drive drives[i]).
void fill_drive_box(QComboBox* box, std::vector<uint8_t>* drives);
void fill_floppy_list(QTreeWidget* view);
void fill_usb_list(QTreeWidget* view);
// Image files listed as USB disks, and as floppy drives, after the
// machine's own (tests).
void set_extra_usb_disks(std::vector<usb_disk> disks);
void set_extra_floppy_images(QStringList images);

// A disc in a CD/DVD drive; cdb_error when its media cannot be asked.
std::shared_ptr<image_source> open_disc_source(uint8_t drive);

}  // namespace medbrin
