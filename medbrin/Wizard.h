#pragma once
// The builder's wizard: twelve pages loaded from a form into this frame, the
// page flow for CD/DVD, floppy and USB media, and the events of the workers
// that do the writing.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "medbrin/DiscWriter.h"
#include "medbrin/FloppyWriter.h"
#include "medbrin/ImageSource.h"
#include "medbrin/Settings.h"
#include "medbrin/UsbStick.h"
#include "medbrin/Wiz97.h"
#include "tornak/Tornak.h"

namespace medbrin {

class wizard : public wiz97 {
  Q_OBJECT
 public:
  enum Page {
    kWelcome = 0, kMedium, kImage, kFloppyImage, kOwnFiles, kDestination, kBurnOptions, kInsertDisc,
    kInsertFloppy, kProgress, kFailure, kCompletion
  };
  wizard(const Settings& settings, const QString& programFolder);
  ~wizard() override;
  // After the form loaded: finds the controls (a missing one throws a
  // standard exception), sets the pictures, page states and presets.
  void SetUp();
  // Exit code of an automatic run that ended on the failure page.
  int failed() const { return m_failed; }
  // Whether the work could not even start (the critical-error box follows),
  // and why.
  bool fatal() const { return m_fatal; }
  QString fatalReason() const { return m_fatalReason; }

 public slots:
  void on_selected();
  void on_type_specified(bool userSpecified);
  void on_type_d_toggled(bool on);
  void on_enablenext();
  void on_enablenext_d();
  void on_browse();
  void on_browse_d();
  void on_add_files();
  void on_del_files();
  void on_save_list();
  void on_load_list();
  void on_drive_changed();

 protected:
  bool event(QEvent* e) override;
  void next() override;
  void reject() override;

 private:
  enum class Medium { kCd, kFloppy, kUsb };
  enum class ListKind { kNone, kCd, kFloppy };
  template <typename T>
  T* Control(const char* name);
  Medium ChosenMedium() const;
  int ImageChoice() const;
  bool OpenImage();
  bool OpenFloppyImage();
  void StartWork();
  void StopWorkers();
  uint8_t DestinationId() const;
  void Critical(const QString& text);
  // An unattended run that cannot go on ends at once, as failed.
  void EndUnattended();
  bool LoadList(const QString& path);

  Settings m_settings;
  QString m_folder;
  QLabel* m_welcome = nullptr;
  QRadioButton* m_typeCd = nullptr;
  QRadioButton* m_typeD = nullptr;
  QButtonGroup* m_imageGroup = nullptr;
  QRadioButton* m_typeCustom = nullptr;
  QLineEdit* m_isoPath = nullptr;
  QPushButton* m_browse = nullptr;
  QComboBox* m_existingDrive = nullptr;
  QRadioButton* m_typeTypicalD = nullptr;
  QRadioButton* m_typeSpecifiedD = nullptr;
  QLineEdit* m_imgPath = nullptr;
  QPushButton* m_browseD = nullptr;
  QLineEdit* m_customLabel = nullptr;
  QTreeWidget* m_discFiles = nullptr;
  QTreeWidget* m_compFiles = nullptr;
  QTreeWidget* m_destinations = nullptr;
  QComboBox* m_burnSpeeds = nullptr;
  QCheckBox* m_eject = nullptr;
  QLabel* m_state = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_errorLabel = nullptr;
  QLabel* m_cannotLabel = nullptr;
  QLabel* m_completeLabel = nullptr;
  QLabel* m_completeText = nullptr;
  QLabel* m_dNum = nullptr;

  QString m_savedIsoText;
  std::shared_ptr<image_source> m_cdSource, m_floppySource;
  std::unique_ptr<tornak::reader> m_tornakReader;
  ListKind m_listKind = ListKind::kNone;
  int m_floppyIndex = 0;
  std::vector<uint8_t> m_drives;
  bool m_drivesFilled = false;
  disc_writer m_discWriter;
  floppy_writer m_floppyWriter;
  usb_worker m_usbWorker;
  int m_failed = 0;
  bool m_fatal = false;
  QString m_fatalReason;
};

}  // namespace medbrin
