#include "medbrin/Wizard.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLayout>
#include <QMessageBox>
#include <QTimer>
#include <QPixmap>

#include <stdexcept>

#include "medbrin/Ask.h"
#include "medbrin/Destinations.h"
#include "medbrin/ListFile.h"
#include "medbrin/Rebuild.h"
#include "medbrin/TornakAccess.h"
#include "medbrin/WorkerEvent.h"

namespace medbrin {
namespace {
constexpr int kTopLevelIds[] = {0, 1, 2, 3};
const char* const kImageButtons[] = {"type_typical", "type_custom", "type_specified", "type_existing"};

QString Tw(const char* text) { return QCoreApplication::translate("wizard", text); }

bool IsWindowsPe() { return qEnvironmentVariableIsSet("MEDBRIN_WINDOWS_PE"); }

// A folder of the computer's tree, listed the first time it opens.
class folder_item final : public QTreeWidgetItem {
 public:
  folder_item(QTreeWidget* view, const QString& path) : QTreeWidgetItem(view), m_path(path) { Init(path, true); }
  folder_item(QTreeWidgetItem* parent, const QString& path) : QTreeWidgetItem(parent), m_path(path) {
    Init(QFileInfo(path).fileName(), false);
  }
  QString path() const { return m_path; }
  void Fill() {
    if (childCount() > 0 || m_filled) return;
    m_filled = true;
    const QFileInfoList entries = QDir(m_path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                                             QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& e : entries) {
      if (e.isDir() && !e.isSymLink())
        new folder_item(this, e.absoluteFilePath());
      else {
        auto* f = new QTreeWidgetItem(this);
        f->setText(0, e.fileName());
        f->setText(1, e.isFile() ? QObject::tr("File") : e.isSymLink() ? QObject::tr("Symbolic Link") : QObject::tr("Special"));
        f->setData(0, Qt::UserRole, e.absoluteFilePath());
      }
    }
  }

 private:
  void Init(const QString& name, bool top) {
    setText(0, name);
    setText(1, top ? QObject::tr("Drive") : QObject::tr("Directory"));
    setData(0, Qt::UserRole, m_path);
    setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  }
  QString m_path;
  bool m_filled = false;
};
}  // namespace

wizard::wizard(const Settings& settings, const QString& programFolder)
    : m_settings(settings), m_folder(programFolder) {
  setObjectName("wizard");
}

wizard::~wizard() {
  m_usbWorker.cancel();
  m_discWriter.cancel();
  m_floppyWriter.cancel();
}

template <typename T>
T* wizard::Control(const char* name) {
  T* c = findChild<T*>(QString::fromLatin1(name));
  if (!c) throw std::runtime_error(std::string("the form lacks ") + name);
  return c;
}

void wizard::SetUp() {
  AdoptPages();
  if (pageCount() != 12) {
    std::string names;
    for (int i = 0; i < pageCount(); ++i) names += page(i)->objectName().toStdString() + " ";
    throw std::runtime_error("the form has not twelve pages: " + names);
  }
  m_welcome = Control<QLabel>("welcome_label");
  m_typeCd = Control<QRadioButton>("type_cd");
  m_typeD = Control<QRadioButton>("type_d");
  m_imageGroup = Control<QButtonGroup>("bgrp_type");
  for (int id : kTopLevelIds) m_imageGroup->setId(Control<QRadioButton>(kImageButtons[id]), id);
  m_typeCustom = Control<QRadioButton>("type_custom");
  m_isoPath = Control<QLineEdit>("iso_path");
  m_browse = Control<QPushButton>("browse");
  m_typeTypicalD = Control<QRadioButton>("type_typical_d");
  m_typeSpecifiedD = Control<QRadioButton>("type_specified_d");
  m_imgPath = Control<QLineEdit>("img_path");
  m_browseD = Control<QPushButton>("browse_d");
  m_customLabel = Control<QLineEdit>("custom_label");
  m_discFiles = Control<QTreeWidget>("disc_files");
  Control<QPushButton>("add");
  Control<QPushButton>("del");
  m_compFiles = Control<QTreeWidget>("comp_files");
  m_destinations = Control<QTreeWidget>("destinations");
  m_burnSpeeds = Control<QComboBox>("burn_speeds");
  m_eject = Control<QCheckBox>("eject");
  m_state = Control<QLabel>("state");
  m_progress = Control<QProgressBar>("progress");
  m_errorLabel = Control<QLabel>("error_label");
  m_cannotLabel = Control<QLabel>("cannot_label");
  m_completeLabel = Control<QLabel>("complete_label");
  m_completeText = Control<QLabel>("complete_text");
  m_dNum = Control<QLabel>("d_num");
  connect(m_compFiles, &QTreeWidget::itemExpanded, this, [](QTreeWidgetItem* i) {
    if (auto* f = dynamic_cast<folder_item*>(i)) f->Fill();
  });

  // The title row: a label of fixed height, thin rules, the top one hidden.
  titleLabel()->setFixedHeight(58);
  bool first = true;
  for (QFrame* rule : findChildren<QFrame*>("<hr>")) {
    rule->setFixedHeight(3);
    if (first) rule->hide();
    first = false;
  }
  const QPixmap watermark(QDir(m_folder).filePath("img/watermark.bmp"));
  for (QLabel* l : {m_welcome, m_errorLabel, m_completeLabel}) l->setPixmap(watermark);
  m_isoPath->setText(QFileInfo(m_settings.boot_image_path).absoluteFilePath());
  for (int i = 0; i < pageCount(); ++i) setHelpEnabled(i, false);
  setNextEnabled(kProgress, false);
  setNextEnabled(kFailure, false);
  setFinishEnabled(kCompletion, true);
  if (m_settings.no_advanced_mode) {
    m_typeCustom->hide();
    Control<QWidget>("type_custom_frame")->hide();
  }
  if (IsWindowsPe()) {
    m_browse->hide();
    m_browseD->hide();
  }
  showPage(kWelcome);
  const bool preset = !m_settings.preset_iso_path.isEmpty() || !m_settings.preset_img_path.isEmpty();
  if (!m_settings.preset_iso_path.isEmpty()) {
    showPage(kMedium);
    next();
    if (QAbstractButton* b = m_imageGroup->button(2)) b->setChecked(true);
    on_type_specified(true);
    m_isoPath->setText(m_settings.preset_iso_path);
  } else if (!m_settings.preset_img_path.isEmpty()) {
    m_typeD->setChecked(true);
    showPage(kMedium);
    next();
    m_typeSpecifiedD->setChecked(true);
    on_type_d_toggled(true);
    m_imgPath->setText(m_settings.preset_img_path);
  }
  if (preset && m_settings.hide_pages) {
    next();
    setBackEnabled(currentIndex(), false);
  }
}

wizard::Medium wizard::ChosenMedium() const {
  if (m_typeCd->isChecked()) return Medium::kCd;
  if (m_typeD->isChecked()) return Medium::kFloppy;
  return Medium::kUsb;
}

int wizard::ImageChoice() const { return m_imageGroup->checkedId() < 0 ? 0 : m_imageGroup->checkedId(); }

uint8_t wizard::DestinationId() const {
  auto* item = dynamic_cast<destination_item*>(m_destinations->currentItem());
  return item ? item->destination_id() : 0;
}

void wizard::Critical(const QString& text) {
  ask_user(this, QMessageBox::Critical, m_settings.program_title, text, QMessageBox::Ok);
  EndUnattended();
}

void wizard::EndUnattended() {
  if (!m_settings.auto_mode) return;
  m_failed = 1;
  done(QDialog::Rejected);
}

bool wizard::OpenImage() {
  const int id = ImageChoice();
  try {
    if (id == 3) {
      const int i = m_existingDrive ? m_existingDrive->currentIndex() : -1;
      if (i < 0 || static_cast<size_t>(i) >= m_drives.size()) throw std::runtime_error("no drive");
      m_cdSource = open_disc_source(m_drives[static_cast<size_t>(i)]);
      if (tornak_loaded()) m_tornakReader = std::make_unique<tornak_disc_reader>(m_drives[static_cast<size_t>(i)]);
    } else {
      const QString path = unquote(m_isoPath->text());
      try {
        m_cdSource = open_file_source(path);
        m_tornakReader = std::make_unique<tornak_file_reader>(path);
      } catch (const std::exception&) {
        Critical(Tw("Cannot open file:\n") + path);
        return false;
      }
    }
  } catch (const std::exception&) {
    Critical(Tw("Cannot read media CD/DVD drive."));
    return false;
  }
  setAppropriate(kOwnFiles, id == 1);
  return true;
}

bool wizard::OpenFloppyImage() {
  const QString path = m_typeSpecifiedD->isChecked() ? unquote(m_imgPath->text())
                                                     : QFileInfo(m_settings.boot_image_path).absoluteFilePath();
  try {
    m_floppySource = open_file_source(path);
  } catch (const std::exception&) {
    Critical(Tw("Cannot open file:\n") + path);
    return false;
  }
  setAppropriate(kOwnFiles, false);
  return true;
}

void wizard::next() {
  switch (currentIndex()) {
    case kMedium: {
      const Medium m = ChosenMedium();
      setAppropriate(kImage, m != Medium::kFloppy);
      setAppropriate(kFloppyImage, m == Medium::kFloppy);
      setAppropriate(kOwnFiles, m == Medium::kCd);
      setAppropriate(kBurnOptions, m == Medium::kCd);
      if (m == Medium::kCd) {
        m_floppySource.reset();
        if (m_settings.only_typical) {
          setAppropriate(kImage, false);
          if (QAbstractButton* b = m_imageGroup->button(0)) b->setChecked(true);
          if (!OpenImage()) return;
        } else if (m_typeCustom->isHidden() && !m_settings.no_advanced_mode) {
          m_typeCustom->show();
          Control<QWidget>("type_custom_frame")->show();
        }
      } else if (m == Medium::kFloppy) {
        m_cdSource.reset();
        if (m_settings.only_typical) {
          setAppropriate(kFloppyImage, false);
          if (!OpenFloppyImage()) return;
        }
      } else {
        m_floppySource.reset();
        if (ImageChoice() == 1)
          if (QAbstractButton* b = m_imageGroup->button(0)) b->setChecked(true);
        m_typeCustom->hide();
        Control<QWidget>("type_custom_frame")->hide();
      }
      break;
    }
    case kImage:
      if (!OpenImage()) return;
      break;
    case kFloppyImage:
      if (!OpenFloppyImage()) return;
      break;
    case kDestination: {
      const Medium m = ChosenMedium();
      if (m == Medium::kCd && DestinationId() == kImageFileDestination) {
        setAppropriate(kBurnOptions, false);
        setAppropriate(kInsertDisc, false);
        setAppropriate(kInsertFloppy, false);
      } else {
        setAppropriate(kBurnOptions, m == Medium::kCd);
        setAppropriate(kInsertDisc, m == Medium::kCd && !disc_usable(DestinationId()));
        setAppropriate(kInsertFloppy, m == Medium::kFloppy);
      }
      if (m == Medium::kUsb &&
          ask_user(this, QMessageBox::Warning, m_settings.program_title,
                   Tw("WARNING: As a result of this operation ALL DATA on the flash memory media will be "
                      "ERASED.\nClick 'OK' if you agree or 'Cancel' if you do not."),
                   QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
      break;
    }
    case kInsertDisc:
      if (!disc_usable(DestinationId())) return;
      break;
    default: break;
  }
  wiz97::next();
}

void wizard::on_selected() {
  if (layout()) layout()->setContentsMargins(0, 0, 0, 0);
  const int page = currentIndex();
  // The title row belongs to the inner pages only.
  titleLabel()->setVisible(page != kWelcome && page != kFailure && page != kCompletion);
  switch (page) {
    case kWelcome:
      if (!load_tornak(m_folder)) Control<QWidget>("radioFlash")->hide();
      // The unattended run starts once the program's event loop runs, so
      // that its end (however early) ends the program.
      if (m_settings.auto_mode) QTimer::singleShot(0, this, [this] { next(); });
      break;
    case kMedium:
      if (m_settings.floppy_images.isEmpty()) {
        m_typeD->hide();
        Control<QWidget>("floppy_label")->hide();
      }
      if (!m_drivesFilled) {
        m_existingDrive = Control<QComboBox>("existing_drive");
        fill_drive_box(m_existingDrive, &m_drives);
        m_drivesFilled = true;
      }
      if (m_settings.auto_mode) next();
      break;
    case kImage:
      if (m_settings.auto_mode) {
        if (QAbstractButton* b = m_imageGroup->button(1)) b->setChecked(true);
        next();
      }
      break;
    case kOwnFiles:
      if (m_cdSource) {
        try {
          m_customLabel->setText(QString::fromStdString(iso9660_template(m_cdSource).volume_label()));
        } catch (const std::exception&) {
        }
      }
      if (m_compFiles->topLevelItemCount() == 0) {
        m_compFiles->sortByColumn(1, Qt::AscendingOrder);
        for (const QFileInfo& d : QDir::drives()) new folder_item(m_compFiles, d.absoluteFilePath());
      }
      if (m_settings.auto_mode) {
        if (LoadList(m_settings.list_file_path)) next();
        else EndUnattended();
      }
      break;
    case kDestination: {
      const Medium m = ChosenMedium();
      if (m == Medium::kCd && m_listKind != ListKind::kCd) {
        fill_burner_list(m_destinations, m_settings.image_output_path.has_value());
        m_listKind = ListKind::kCd;
      } else if (m == Medium::kFloppy && m_listKind != ListKind::kFloppy) {
        fill_floppy_list(m_destinations);
        m_listKind = ListKind::kFloppy;
        m_floppyIndex = 0;
      } else if (m == Medium::kUsb) {
        fill_usb_list(m_destinations);
        m_listKind = ListKind::kNone;
      }
      on_drive_changed();
      m_destinations->setFocus();
      if (m == Medium::kCd && m_settings.auto_mode) {
        for (int i = 0; i < m_destinations->topLevelItemCount(); ++i) {
          auto* item = dynamic_cast<destination_item*>(m_destinations->topLevelItem(i));
          if (item && item->destination_id() == kImageFileDestination) {
            m_destinations->setCurrentItem(item);
            item->setSelected(true);
          }
        }
        next();
      }
      break;
    }
    case kInsertFloppy:
      m_dNum->setText(Tw("Floppy disk %1 of %2")
                          .arg(m_floppyIndex + 1)
                          .arg(m_typeSpecifiedD->isChecked() ? 1 : m_settings.floppy_images.size()));
      break;
    case kProgress:
      try {
        StartWork();
      } catch (const std::exception& e) {
        // Ends the program through its critical-error box.
        m_fatal = true;
        m_fatalReason = QString::fromLocal8Bit(e.what());
        done(QDialog::Rejected);
      }
      break;
    case kFailure:
      setFinishEnabled(kFailure, true);
      cancelButton()->setEnabled(false);
      nextButton()->hide();
      // An unattended run ends here, and says it failed.
      if (m_settings.auto_mode) {
        m_failed = 1;
        done(QDialog::Rejected);
      }
      break;
    case kCompletion:
      finishButton()->setDefault(true);
      cancelButton()->setEnabled(false);
      if (m_settings.auto_mode) done(QDialog::Accepted);
      break;
    default: break;
  }
}

void wizard::StartWork() {
  m_progress->setValue(0);
  const Medium m = ChosenMedium();
  if (m == Medium::kCd) {
    std::shared_ptr<image_source> source = m_cdSource;
    if (ImageChoice() == 1) {
      QList<QFileInfo> items;
      for (int i = 0; i < m_discFiles->topLevelItemCount(); ++i)
        items.push_back(QFileInfo(m_discFiles->topLevelItem(i)->data(0, Qt::UserRole).toString()));
      source = std::make_shared<iso9660rr_img_with_files>(m_cdSource, m_customLabel->text().toStdString(), items);
    }
    m_discWriter.start(this, DestinationId(), m_burnSpeeds->currentIndex() == 0 ? 0xFFFF : 1, m_eject->isChecked(),
                       source, m_settings.image_output_path.value_or(QString()));
  } else if (m == Medium::kFloppy) {
    auto* item = dynamic_cast<floppy_item*>(m_destinations->currentItem());
    const QString device = item ? item->device() : QString();
    std::shared_ptr<image_source> source = m_floppySource;
    if (!m_typeSpecifiedD->isChecked())
      source = iso9660_template(m_floppySource)
                   .find_root_file(m_settings.floppy_images.value(m_floppyIndex).toStdString());
    m_floppyWriter.start(this, device, source);
  } else {
    auto* item = dynamic_cast<usb_disk_item*>(m_destinations->currentItem());
    if (!item || !m_tornakReader) throw std::runtime_error("no stick or image");
    m_usbWorker.start(this, item->disk(), m_tornakReader.get(), QDir(m_folder).filePath("bm"));
  }
}

bool wizard::event(QEvent* e) {
  const int type = static_cast<int>(e->type());
  if (type == kWorkerQuestion) {
    if (auto* q = dynamic_cast<QuestionEvent*>(e)) q->ask();
    return true;
  }
  auto* w = dynamic_cast<WorkerEvent*>(e);
  if (!w) return wiz97::event(e);
  switch (type) {
    case kWorkerFailed:
      m_cannotLabel->setText(m_cannotLabel->text().replace("%s", w->text));
      setAppropriate(kCompletion, false);
      wiz97::next();
      break;
    case kWorkerPercent: m_progress->setValue(static_cast<int>(w->value)); break;
    case kWorkerStatus: m_state->setText(w->text); break;
    case kWorkerInsert: showPage(kInsertDisc); break;
    case kWorkerDone:
      if (ChosenMedium() == Medium::kFloppy && !m_typeSpecifiedD->isChecked() &&
          m_floppyIndex + 1 < m_settings.floppy_images.size()) {
        ++m_floppyIndex;
        m_progress->setValue(0);
        back();
      } else {
        setAppropriate(kFailure, false);
        if (!w->text.isEmpty()) m_completeText->setText(m_completeText->text() + "<br><br><br>" + w->text);
        wiz97::next();
      }
      break;
    default: break;
  }
  return true;
}

void wizard::StopWorkers() {
  m_usbWorker.cancel();
  m_discWriter.cancel();
  m_floppyWriter.cancel();
}

void wizard::reject() {
  if (currentIndex() == kProgress) {
    if (ask_user(this, QMessageBox::Question, m_settings.program_title, Tw("Are you sure you want to cancel?"),
                 QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
      return;
    StopWorkers();
  }
  wiz97::reject();
}

void wizard::on_type_specified(bool userSpecified) {
  m_isoPath->setEnabled(userSpecified);
  m_browse->setEnabled(userSpecified);
  if (userSpecified) {
    m_isoPath->setText(m_savedIsoText);
  } else {
    m_savedIsoText = m_isoPath->text();
    m_isoPath->setText(QFileInfo(m_settings.boot_image_path).absoluteFilePath());
  }
}

void wizard::on_type_d_toggled(bool on) {
  m_imgPath->setEnabled(on);
  m_browseD->setEnabled(on);
}

void wizard::on_enablenext() {
  if (currentIndex() < 0) return;
  setNextEnabled(currentIndex(), !(ImageChoice() == 2 && m_isoPath->text().isEmpty()));
}

void wizard::on_enablenext_d() {
  if (currentIndex() < 0) return;
  setNextEnabled(currentIndex(), !(m_typeSpecifiedD->isChecked() && m_imgPath->text().isEmpty()));
}

void wizard::on_browse() {
  const QString f = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                 Tw("CD/DVD Images (*.iso)") + ";;" + Tw("All Files (*.*)"));
  if (!f.isEmpty()) m_isoPath->setText(f);
}

void wizard::on_browse_d() {
  const QString f = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                 Tw("Floppy Disk Images (*.img)") + ";;" + Tw("All Files (*.*)"));
  if (!f.isEmpty()) m_imgPath->setText(f);
}

void wizard::on_add_files() {
  for (QTreeWidgetItem* i : m_compFiles->selectedItems()) {
    if (!i->parent()) continue;  // drives are never added
    const QString path = i->data(0, Qt::UserRole).toString();
    const QFileInfo info(path);
    if (info.isDir()) {
      const QString shown = path + "/";
      if (!m_discFiles->findItems(shown, Qt::MatchExactly | Qt::MatchCaseSensitive, 0).isEmpty()) continue;
      auto* d = new QTreeWidgetItem(m_discFiles, {shown});
      d->setData(0, Qt::UserRole, path);
    } else if (static_cast<uint64_t>(info.size()) >= (uint64_t{1} << 32)) {
      ask_user(m_discFiles, QMessageBox::Critical, m_settings.program_title,
               QObject::tr("This file is too large and will not be added:\n") + path, QMessageBox::Ok);
    } else {
      auto* f = new QTreeWidgetItem(m_discFiles, {path});
      f->setData(0, Qt::UserRole, path);
    }
  }
}

void wizard::on_del_files() { qDeleteAll(m_discFiles->selectedItems()); }

void wizard::on_save_list() {
  QString f = QFileDialog::getSaveFileName(this, Tw("Specify a file for the list"), QString(),
                                           Tw("XML files (*.xml)") + ";;" + Tw("All Files (*.*)"));
  if (f.isEmpty()) return;
  QStringList paths;
  for (int i = 0; i < m_discFiles->topLevelItemCount(); ++i)
    paths << m_discFiles->topLevelItem(i)->data(0, Qt::UserRole).toString();
  if (!save_list(paths, list_file_name(f))) Critical(QObject::tr("Cannot write file:\n") + f);
}

void wizard::on_load_list() {
  const QString f = QFileDialog::getOpenFileName(this, Tw("Open file with the list"), QString(),
                                                 Tw("XML files (*.xml)") + ";;" + Tw("All Files (*.*)"));
  if (f.isEmpty()) return;
  m_discFiles->clear();
  LoadList(f);
}

bool wizard::LoadList(const QString& path) {
  QStringList paths;
  switch (load_list(path, &paths)) {
    case ListLoad::kCannotOpen:
      ask_user(nullptr, QMessageBox::Critical, m_settings.program_title, QObject::tr("Cannot open file:\n") + path,
               QMessageBox::Ok);
      return false;
    case ListLoad::kBadFormat:
      ask_user(nullptr, QMessageBox::Critical, m_settings.program_title, QObject::tr("Incorrect file format."),
               QMessageBox::Ok);
      return false;
    case ListLoad::kOk: break;
  }
  for (const QString& p : paths) {
    QString clean = p.endsWith('/') && p.size() > 1 ? p.left(p.size() - 1) : p;
    auto* item = new QTreeWidgetItem(m_discFiles, {p});
    item->setData(0, Qt::UserRole, clean);
  }
  return true;
}

void wizard::on_drive_changed() {
  setNextEnabled(kDestination, !m_destinations->selectedItems().isEmpty());
}

}  // namespace medbrin
