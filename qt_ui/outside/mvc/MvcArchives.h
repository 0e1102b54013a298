#pragma once
// The repository's archive commands over our engine: a backup request
// (269) as the engine's backup (274) or size prediction (297), an archive
// opened (276) as the engine's archive handle, information and release
// (278, 282, 324) with objects for what it holds, and a rearrangement (313)
// as the engine's transform (311), carried out at once.
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTime>
#include <QVariant>
#include <cstdint>

#include "qt_ui/lib/holvane/support/CommandArgs.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

class CPropertyBag;

// A volume's file system as the repository names it (property 267).
QString VolumeFsName(std::uint8_t fsKind, bool formatted);

namespace mvc {
inline constexpr unsigned kStopOperation = 257, kBackup = 269, kRearrange = 313;
// Archive objects and their properties.
inline constexpr unsigned kPropTypeText = 261, kPropFsText = 267, kPropFreeSpace = 4373, kPropSizeBytes = 4353,
                          kPropShownSize = 4358, kPropShownUsed = 4369,
                          kPropArchiveTypeText = 315, kPropArchiveVersion = 316, kPropArchiveTime = 317,
                          kPropListed = 320, kPropArchivePath = 321, kPropUsableAsBase = 352, kPropItemData = 354;
// A file backup's folder.
inline constexpr unsigned kPropBaseArchivePath = 363;
// The engine's archives take passwords of at most 13 bytes.
inline constexpr int kEnginePasswordMax = 13;
}  // namespace mvc

// The backup request (269). The options bag it is bound to gives the
// compression, volume size, password and the other choices.
class MVC_API CBackUpArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  explicit CBackUpArgs(CMVCRepositoryBase* repository = nullptr) { SetRepository(repository); }
  CBackUpArgs(const CBackUpArgs& o);
  CMVCCommandArg* Clone() const override { return new CBackUpArgs(*this); }

  void SetPropertyBag(CPropertyBag* bag) { m_bag = bag; }
  CPropertyBag* GetPropertyBag() const { return m_bag; }
  void SetBasePath(const QString& path) { m_basePath = path; }
  QString GetBasePath() const { return m_basePath; }
  void SetArchiveLocation(const QString& name) { m_location = name; }
  QString GetArchiveLocation() const { return m_location; }
  bool HasValidPath() const;
  // The first volume's file: the archive name as a file in the base folder.
  QString GetArchivePath() const;
  void clear() { m_subs.clear(); }
  void AddSubArchive(const QVariant& data, unsigned flags, const QVariant& objectId) {
    m_subs.append({data, flags, objectId});
  }
  int count() const { return static_cast<int>(m_subs.size()); }
  unsigned GetSubBackupFlags(int i) const { return i >= 0 && i < count() ? m_subs[i].flags : 0; }
  QVariant GetSubBackupObjID(int i) const { return i >= 0 && i < count() ? m_subs[i].objectId : QVariant(); }
  QVariant GetSubBackupData(int i) const { return i >= 0 && i < count() ? m_subs[i].data : QVariant(); }
  QString GetBackupComment() const { return comment; }
  QString GetBackupLongComment() const { return longComment; }
  // A differential archive of this base (empty: a full archive); with the
  // base's opened archive object, the engine finds the base where that
  // archive lies (a partition's volume).
  void SetBaseArchive(const QString& path, const QVariant& archive = QVariant()) {
    m_baseArchive = path;
    m_baseObject = archive;
  }
  QString GetBaseArchive() const { return m_baseArchive; }
  QVariant GetBaseArchiveObject() const { return m_baseObject; }
  // "Backup_<date>" from the current local date; on a recorder without
  // separators the recorder's file-name rules allow.
  static QString GetDefaultName(bool burner, bool dated);

  CMVCRepositoryBase* repository = nullptr;
  QString comment;
  QString longComment;
  unsigned optionFlags = 0;
  unsigned requestTag = 0;
  bool preciseEstimate = false;
  QVariant destinationPartition;
  std::uint8_t recorderNumber = 0;
  bool skipUnlisted = false;

 private:
  struct Sub {
    QVariant data;
    unsigned flags;
    QVariant objectId;
  };
  CPropertyBag* m_bag = nullptr;  // the wizard's, which outlives its requests
  QString m_basePath;
  QString m_location;
  QString m_baseArchive;
  QVariant m_baseObject;
  QList<Sub> m_subs;
};

// The rearrangement (313): a new archive, made as the backup request says,
// from the opened archive. The item chooses a part of it (null: the whole).
class MVC_API CRearrangeArgs : public CMVCCommandArg {
  Q_OBJECT
 public:
  CRearrangeArgs(const CBackUpArgs& backup, const COpenArchiveArgs& source, void* itemHandle);
  CRearrangeArgs(const CRearrangeArgs& o);
  CMVCCommandArg* Clone() const override { return new CRearrangeArgs(*this); }
  const CBackUpArgs& Backup() const { return m_backup; }
  const COpenArchiveArgs& Source() const { return m_source; }
  void* ItemHandle() const { return m_item; }

 private:
  CBackUpArgs m_backup;
  COpenArchiveArgs m_source;
  void* m_item;
};

namespace mvc {
// The archive commands; false in *handled for any other command.
unsigned long ExecuteArchiveCommand(CMVCRepository* repository, CQRVManager* manager, unsigned command,
                                    const CMVCCommandArg* arguments, QList<QVariant>* results, bool* handled);
// An earlier file backup opened by its list, as the open command (276)
// opens one: the archive object of the folder it lies in, named in
// *results; the engine holds nothing of it.
MVC_API unsigned long OpenFileBackupList(CMVCRepository* repository, const QString& list, QList<QVariant>* results);
}  // namespace mvc
