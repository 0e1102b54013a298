#pragma once
// The checker's wizard: welcome, drive choice, insert a disc, checking and
// result pages, loaded from a form into this frame.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>

#include <memory>
#include <vector>

#include "ludmar/DiscChecker.h"
#include "medbrin/Wiz97.h"

namespace ludmar {

class wizard : public medbrin::wiz97 {
  Q_OBJECT
 public:
  enum PageIndex { kWelcome = 0, kDrive = 1, kInsert = 2, kChecking = 3, kResult = 4 };
  explicit wizard(QWidget* parent = nullptr) : wiz97(parent) {}
  ~wizard() override;
  // After the form loaded: finds the controls (a missing one throws) and
  // sets up pictures and page states. `folder` holds the program's files.
  void SetUp(const QString& folder);
  QString title() const;

 public slots:
  void on_selected();

 protected:
  bool event(QEvent* e) override;
  void next() override;
  void reject() override;
  void closeEvent(QCloseEvent* e) override;

 private:
  template <typename T>
  T* Control(const char* name);
  void CriticalAndClose();
  uint8_t ChosenDrive() const;
  bool ShowFailure();

  std::unique_ptr<DiscChecker> m_checker;
  std::vector<uint8_t> m_drives;
  bool m_result = false;
  QString m_resultText;
  QPixmap m_check, m_cross;
  QComboBox* m_devices = nullptr;
  QLabel* m_cd = nullptr;
  QCheckBox* m_eject = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_flagsPixmap = nullptr;
  QLabel* m_flagsLabel = nullptr;
  QLabel* m_finalLabel = nullptr;
  QLabel* m_watermark = nullptr;
  QLabel* m_watermarkEnd = nullptr;
  QString m_folder;
  bool m_cancelling = false;
  bool m_closing = false;
};

}  // namespace ludmar
