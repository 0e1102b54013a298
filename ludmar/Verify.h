#pragma once
// The built-in check dialog, used when the wizard's form cannot be loaded: a
// drive list, a Test button and a progress bar.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <vector>

#include "ludmar/DiscChecker.h"

namespace ludmar {

class Verify : public QDialog {
  Q_OBJECT
 public:
  explicit Verify(const QString& caption, QWidget* parent = nullptr);
  ~Verify() override;
  // Starts the library and fills the drive list; errors close the dialog.
  void Start();

 public slots:
  void on_button();
  void languageChange();

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void FinishTest();

  QString m_caption;
  std::unique_ptr<DiscChecker> m_checker;
  std::vector<uint8_t> m_drives;
  bool m_running = false;
  bool m_cd = false;
  bool m_bootable = false;
  QLabel* m_label;
  QComboBox* m_devices;
  QPushButton* m_button;
  QProgressBar* m_progress;
  QLabel* m_pixmap;
};

}  // namespace ludmar
