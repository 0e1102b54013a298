#include "ludmar/Verify.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QSpacerItem>

#include "ludmar/Messages.h"

namespace ludmar {
namespace {
QString TrVerify(const char* text) { return QCoreApplication::translate("Verify", text); }
QSpacerItem* Spacer() { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); }
}  // namespace

Verify::Verify(const QString& caption, QWidget* parent) : QDialog(parent), m_caption(caption) {
  setObjectName("Verify");
  auto* grid = new QGridLayout(this);
  grid->setObjectName("VerifyLayout");
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(10);
  m_label = new QLabel(this);
  m_label->setObjectName("textLabel1");
  grid->addWidget(m_label, 0, 0);
  m_devices = new QComboBox(this);
  m_devices->setObjectName("devices_");
  grid->addWidget(m_devices, 0, 1);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setObjectName("layout2_2");
  m_button = new QPushButton(this);
  m_button->setObjectName("button_");
  buttonRow->addItem(Spacer());
  buttonRow->addWidget(m_button);
  buttonRow->addItem(Spacer());
  grid->addLayout(buttonRow, 1, 0, 1, 2);
  m_progress = new QProgressBar(this);
  m_progress->setObjectName("progress_");
  grid->addWidget(m_progress, 2, 0, 1, 2);
  grid->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);
  auto* pictureRow = new QHBoxLayout;
  pictureRow->setObjectName("layout2");
  m_pixmap = new QLabel(this);
  m_pixmap->setObjectName("pixmapLabel3");
  pictureRow->addItem(Spacer());
  pictureRow->addWidget(m_pixmap);
  grid->addLayout(pictureRow, 4, 0, 1, 2);
  setMinimumSize(407, 235);
  languageChange();
  connect(m_button, &QPushButton::clicked, this, &Verify::on_button);
}

Verify::~Verify() { m_checker.reset(); }

void Verify::languageChange() {
  setWindowTitle(m_caption);
  m_label->setText(TrVerify("Device:"));
  m_button->setText(QString());
}

void Verify::Start() {
  m_running = false;
  FinishTest();
  m_button->setEnabled(false);
  try {
    m_checker = std::make_unique<DiscChecker>();
    m_drives = m_checker->FillDrives(m_devices);
    if (!m_drives.empty()) m_button->setEnabled(true);
  } catch (const std::exception&) {
    ShowBox(Box::kCritical, this, m_caption, TrVerify("Critical error has occurred."));
    close();
  }
}

void Verify::on_button() {
  if (m_running) {
    m_checker->Cancel();
    FinishTest();
    return;
  }
  int i = m_devices->currentIndex();
  if (i < 0 || static_cast<size_t>(i) >= m_drives.size()) return;
  m_running = true;
  m_cd = m_bootable = false;
  m_devices->setEnabled(false);
  m_button->setText(TrVerify("Cancel"));
  m_checker->Start(this, m_drives[static_cast<size_t>(i)], false);
}

void Verify::FinishTest() {
  if (m_running) {
    m_checker->Wait();
    m_running = false;
    m_devices->setEnabled(true);
    m_progress->setValue(0);
  }
  m_button->setText(TrVerify("Test"));
}

bool Verify::event(QEvent* e) {
  auto* check = dynamic_cast<CheckEvent*>(e);
  if (!check || !m_running) return QDialog::event(e);
  switch (static_cast<int>(e->type())) {
    case kCheckFailed:
      ShowBox(Box::kWarning, this, m_caption, TrVerify("A disk read error occurred."));
      FinishTest();
      return true;
    case kCheckProgress:
      m_progress->setValue(static_cast<int>(check->percent));
      return true;
    case kCheckMarkers:
      m_cd = check->cdMarker;
      m_bootable = check->bootMarker;
      return true;
    case kCheckDone:
      ShowBox(Box::kInformation, this, m_caption,
              "<html>" + TrVerify("Testing&nbsp;is&nbsp;finished.&nbsp;The&nbsp;detailed&nbsp;information&nbsp;follows:<br>") +
                  (m_cd && m_bootable ? TrVerify("<br>The CD is a bootable recovery disc.")
                                      : TrVerify("<br>The CD is <b>NOT</b> a bootable recovery disc.")) +
                  "</html>");
      FinishTest();
      return true;
    default:
      return QDialog::event(e);
  }
}

void Verify::closeEvent(QCloseEvent* e) {
  if (m_running) {
    ShowBox(Box::kWarning, this, m_caption, TrVerify("Cannot quit until the operation is finished or cancelled."));
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

// Escape closes the dialog as the window's close button does.
void Verify::reject() {
  if (m_running) {
    ShowBox(Box::kWarning, this, m_caption, TrVerify("Cannot quit until the operation is finished or cancelled."));
    return;
  }
  QDialog::reject();
}

}  // namespace ludmar
