#include "ludmar/Wizard.h"

#include <QCloseEvent>
#include <QLayout>
#include <QCoreApplication>
#include <QPalette>

#include <stdexcept>

#include "ludmar/Messages.h"

namespace ludmar {
namespace {
QString TrWizard(const char* text) { return QCoreApplication::translate("wizard", text); }

// A label showing the picture, with the picture's bottom row as background
// so that it continues downwards.
void Watermark(QLabel* label, const QPixmap& picture) {
  label->setPixmap(picture);
  if (picture.isNull()) return;
  QPalette p = label->palette();
  p.setBrush(QPalette::Window, QBrush(picture.copy(0, picture.height() - 1, picture.width(), 1)));
  label->setPalette(p);
  label->setAutoFillBackground(true);
}
}  // namespace

wizard::~wizard() { m_checker.reset(); }

QString wizard::title() const { return TrWizard("Ludmar Wizard"); }

template <typename T>
T* wizard::Control(const char* name) {
  T* c = findChild<T*>(QString::fromLatin1(name));
  if (!c) throw std::runtime_error(std::string("missing control ") + name);
  return c;
}

void wizard::SetUp(const QString& folder) {
  m_folder = folder;
  AdoptPages();
  if (pageCount() < 5) throw std::runtime_error("the wizard form has fewer than five pages");
  setWindowTitle(title());
  for (int i = 0; i < pageCount(); ++i) setHelpEnabled(i, false);
  m_devices = Control<QComboBox>("devices");
  m_cd = Control<QLabel>("cd");
  m_eject = Control<QCheckBox>("eject");
  m_progress = Control<QProgressBar>("progress");
  m_flagsPixmap = Control<QLabel>("flags_pixmap");
  m_flagsLabel = Control<QLabel>("flags_label");
  m_finalLabel = Control<QLabel>("final_label");
  m_watermark = Control<QLabel>("watermark");
  m_watermarkEnd = Control<QLabel>("watermark_end");
  static const QPixmap cd(folder + "/img/cd.png");
  m_cd->setPixmap(cd);
  m_check = QPixmap(folder + "/img/check.png");
  m_cross = QPixmap(folder + "/img/cross.png");
  setBackEnabled(kChecking, false);
  setNextEnabled(kChecking, false);
  setBackEnabled(kResult, false);
  setFinishEnabled(kResult, true);
  QPixmap watermark(folder + "/img/watermark.png");
  Watermark(m_watermark, watermark);
  Watermark(m_watermarkEnd, watermark);
  titleLabel()->setFixedHeight(58);
  titleLabel()->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  std::vector<QFrame*> hr = rules();
  hr.front()->hide();
  for (QFrame* f : hr) f->setFixedHeight(3);
  buttonRow()->setContentsMargins(5, 5, 5, 5);
  showPage(kWelcome);
}

uint8_t wizard::ChosenDrive() const {
  int i = m_devices->currentIndex();
  return i >= 0 && static_cast<size_t>(i) < m_drives.size() ? m_drives[static_cast<size_t>(i)] : 0;
}

void wizard::CriticalAndClose() {
  ShowBox(Box::kCritical, this, title(), TrWizard("Critical error has occurred."));
  m_closing = true;
  QDialog::reject();
}

void wizard::on_selected() {
  int page = currentIndex();
  titleLabel()->setVisible(page != kWelcome && page != kResult);
  try {
    if (page == kDrive && !m_checker) {
      m_checker = std::make_unique<DiscChecker>();
      m_drives = m_checker->FillDrives(m_devices);
      if (m_drives.empty()) {
        m_eject->setEnabled(false);
        setNextEnabled(kDrive, false);
      }
    } else if (page == kChecking) {
      m_result = false;
      m_progress->setValue(0);
      m_flagsPixmap->clear();
      m_flagsLabel->clear();
      m_cancelling = false;
      m_checker->Start(this, ChosenDrive(), m_eject->isChecked());
    }
  } catch (const std::exception&) {
    CriticalAndClose();
  }
}

void wizard::next() {
  // A form that does not connect its page-shown signal never starts the
  // library: there is no drive to go on with.
  if (!m_checker && currentIndex() >= kDrive) return;
  try {
    if (currentIndex() == kDrive) {
      setAppropriate(kInsert, !m_checker->HasMedium(ChosenDrive()));
    } else if (currentIndex() == kInsert && !m_checker->HasMedium(ChosenDrive())) {
      return;
    }
  } catch (const std::exception&) {
    CriticalAndClose();
    return;
  }
  wiz97::next();
}

void wizard::reject() {
  if (m_closing) return QDialog::reject();
  if (currentIndex() == kChecking && m_checker) {
    if (!m_cancelling &&
        ShowBox(Box::kQuestion, this, title(), TrWizard("Are you sure you want to cancel?")) == QMessageBox::Yes) {
      m_cancelling = true;
      m_checker->Cancel();
    }
    return;  // the check's cancel event moves the wizard on
  }
  m_closing = true;
  QDialog::reject();
}

void wizard::closeEvent(QCloseEvent* e) {
  if (m_closing || currentIndex() != kChecking) return QDialog::closeEvent(e);
  e->ignore();
  reject();
}

bool wizard::event(QEvent* e) {
  auto* check = dynamic_cast<CheckEvent*>(e);
  if (!check) return wiz97::event(e);
  switch (static_cast<int>(e->type())) {
    case kCheckProgress:
      m_progress->setValue(static_cast<int>(check->percent));
      break;
    case kCheckCancelled:
      m_checker->Wait();
      setAppropriate(kInsert, true);
      showPage(kDrive);
      break;
    case kCheckMarkers: {
      m_result = check->cdMarker && check->bootMarker;
      m_resultText = m_result ? TrWizard("This media is a bootable recovery disc.")
                              : TrWizard("This media is <b>NOT</b> a bootable recovery disc.");
      const QPixmap& picture = m_result ? m_check : m_cross;
      m_flagsPixmap->setPixmap(picture);
      RegisterImage("complete", QImage(m_folder + (m_result ? "/img/check.png" : "/img/cross.png")));
      m_flagsLabel->setText(m_resultText);
      break;
    }
    case kCheckFailed:
      m_checker->Wait();
      m_finalLabel->setText(
          TrWizard("<br><h2>Cannot Complete the Ludmar Wizard</h2>") +
          "<br><table border=0 cellpadding=0 cellspacing=0 width=100%>"
          "<tr><td><img align=left src=error /></td><td valign=middle width=99%>" +
          (m_result ? TrWizard("Unfortunately, the Ludmar Wizard has found read errors on your recovery media.<br><br>"
                         "We recommend you to create a new one.")
                    : TrWizard("Unfortunately, the Ludmar Wizard has found read errors or incompatible data format on "
                         "your disc.")) +
          "</td></tr></table>");
      wiz97::next();
      break;
    case kCheckDone:
      m_checker->Wait();
      m_finalLabel->setText(
          TrWizard("<br><h2>Completing the Ludmar Wizard</h2>Congratulations, you have successfully completed the "
             "Ludmar Wizard with the following result:") +
          "<br><br><br><table border=0 cellpadding=0 cellspacing=0 width=100%><tr><td><img align=left "
          "src=complete /><br></td><td valign=middle width=99%>" +
          m_resultText + "</td></tr></table>");
      wiz97::next();
      break;
    default:
      return wiz97::event(e);
  }
  return true;
}

}  // namespace ludmar
