#pragma once
// Turns a removable disk (or an image file standing for one) into a bootable
// copy of a recovery image: with the image's boot manager, one NTFS volume
// over the whole disk behind a boot area made of the boot files beside the
// program and a generated /etc/lilo.conf; otherwise one active NTFS partition
// behind a standard boot program. Every file of the image is copied onto the
// volume through the file-system driver.
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "tornak/Tornak.h"

namespace medbrin {

struct usb_disk {
  QString path;
  int number = 0;
  uint64_t cylinders = 0;
  uint32_t heads = 0, sectorsPerTrack = 0, bytesPerSector = 512;
  uint64_t length = 0;
  QString model;
};

// The removable disks of the machine (sd* disks the kernel marks
// removable), numbered in order.
std::vector<usb_disk> list_usb_disks();
// An image file standing for a stick: 255 heads, 63 sectors per track.
usb_disk usb_disk_for_file(const QString& path, int number = 0);

class error_zynk : public std::runtime_error {
 public:
  explicit error_zynk(uint32_t code);
  uint32_t code() const { return m_code; }

 private:
  uint32_t m_code;
};
class cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};
void check_zynk(uint32_t rc);

// The copy's byte count as percentages from `begin` to `end`.
class copy_progress {
 public:
  copy_progress(QObject* receiver, uint64_t total, uint32_t begin, uint32_t end, const std::atomic<bool>* cancel);
  void add(uint64_t bytes);
  bool cancelled() const { return m_cancel && *m_cancel; }

 private:
  QObject* m_receiver;
  uint64_t m_total, m_done = 0, m_step;
  uint32_t m_begin, m_end, m_last = 111;
  const std::atomic<bool>* m_cancel;
};

// Copies the directory's tree into the driver's current directory.
void copy_image_tree(tornak::const_iso::const_dir* dir, ZYNK::CZYNK* zynk, copy_progress& progress, int depth = 0);

// The lilo.conf of a boot manager's entries 1 onward, 32,768 bytes.
std::string lilo_conf(tornak::const_iso::const_bm* bm);

// The whole work; throws on failure (`cancelled` after a cancel). `bmFolder`
// holds the boot files shipped beside the program.
void make_bootable_usb(const usb_disk& disk, tornak::reader* image, QObject* receiver,
                       const std::atomic<bool>* cancel, const QString& bmFolder);

class usb_worker : public QThread {
 public:
  void start(QObject* receiver, const usb_disk& disk, tornak::reader* image, const QString& bmFolder);
  void cancel();

 protected:
  void run() override;

 private:
  QObject* m_receiver = nullptr;
  usb_disk m_disk;
  tornak::reader* m_image = nullptr;
  QString m_bm;
  std::atomic<bool> m_cancel{false};
};

}  // namespace medbrin
