#pragma once
// The engine's progress while the repository runs a command that carries out
// operations (the apply of the steps, a rearrangement): the engine's
// percentages, texts, log lines and times reach the repository's event
// handler as its progress events of that command, delivered through the
// desktop library's progress bridge, which keeps the windows alive while the
// engine works on the GUI thread. The log lines also fill the repository's
// log reader.
#include <QObject>
#include <QPointer>
#include <cstdint>

class CMVCRepository;
class CQRVEvent;
class QEvent;

namespace mvcprogress {

class CRunProgress : public QObject {
  Q_OBJECT
 public:
  // expectedSectors: the sectors the run reads, as far as the repository
  // knows them; the processed count of the times follows the run's share.
  CRunProgress(CMVCRepository* repository, unsigned command, std::uint64_t expectedSectors);
  ~CRunProgress() override;
  CRunProgress(const CRunProgress&) = delete;
  CRunProgress& operator=(const CRunProgress&) = delete;

  // The engine's callbacks, on the thread the engine runs on.
  void Percent(std::uint32_t level, std::uint32_t percent);
  void Text(const char* text);
  void Log(std::int32_t kind, std::int32_t code, const char* text);
  void Times(std::uint32_t level, const std::uint32_t* times);

 private slots:
  void Deliver(QEvent* event);

 private:
  void Post(CQRVEvent* event);
  QPointer<CMVCRepository> m_repository;
  unsigned m_command;
  std::uint64_t m_expected;
  std::uint32_t m_saved[9] = {};
  bool m_installed = false;
  int m_lastPercent[3] = {-1, -1, -1};
  std::uint32_t m_lastElapsed = ~0u;
  CRunProgress* m_previous;
};

}  // namespace mvcprogress
