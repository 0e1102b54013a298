// The wizards' disk maps: a map view filled from the repository tree, one
// item per disk, partition and free area, with the object's extent in
// sectors.
#include <QBitArray>

#include "qt_ui/lib/holvane/commctls/DiskMap.h"
#include "qt_ui/lib/wizardlib/ArchiveControls.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/outside/mvc/PartitionArgs.h"

namespace {

QObject* ItemOf(const QVariant& v) { return v.value<QObject*>(); }

quint64 U64(CMVCRepositoryBase* r, unsigned property, const QVariant& id, unsigned long* error) {
  QVariant v;
  const unsigned long e = r->GetValue(property, id, &v);
  if (e && error && !*error) *error = e;
  return e ? 0 : v.toULongLong();
}

}  // namespace

std::uint32_t CQRVWizard::FillDiskMap(const QVariant& start, const QString& container, const QVariant& callerValue,
                                      const QList<QVariant>* select, bool childrenOnly) {
  if (container.isEmpty()) return 0;
  auto* map = SafeCast<CUDRContainer>(findChild<QObject*>(container));
  if (!map) return wizres::kMissingWidget;
  map->EnableUpdates(false);
  map->DeleteAllItems();
  CMVCRepository* r = Repository();
  const WalkVisitor visitor = [this](const QVariant& id, const QVariant& caller, const QVariant& parent,
                                     QVariant* out) { return AddDiskMapItem(id, caller, parent, out); };
  const QVariant top = QVariant::fromValue<QObject*>(map);
  std::uint32_t e = 0;
  if (childrenOnly) {
    e = WalkRepositoryTree(r, start, mvc::kSynchronous, callerValue, top, visitor);
  } else {
    QVariant startItem;
    e = AddDiskMapItem(start, callerValue, top, &startItem);
    if (e == wizres::kWalkSkipChildren) e = 0;
    else if (e == 0) e = WalkRepositoryTree(r, start, mvc::kSynchronous, callerValue, startItem, visitor);
  }
  map->RecalcLayout();
  if (select && !select->isEmpty()) SelectDiskMapItems(map, *select, 0, callerValue);
  map->EnableUpdates(true);
  map->viewport()->update();
  return e;
}

std::uint32_t CQRVWizard::AddDiskMapItem(const QVariant& id, const QVariant& callerValue, const QVariant& parent,
                                         QVariant* out) {
  CMVCRepository* r = Repository();
  QObject* above = ItemOf(parent);
  if (!r || !above) return wizres::kBadArgument;
  unsigned long error = 0;
  const unsigned type = static_cast<unsigned>(U64(r, mvc::kPropType, id, &error));
  if (error) return static_cast<std::uint32_t>(error);
  if (!CanAddDiskMapItem(id, type, callerValue)) return wizres::kWalkSkipChildren;
  // A disk stands in the view itself; everything else inside its parent's item.
  CUDRItem* item = nullptr;
  if (type & 0xF) {
    auto* map = qobject_cast<CUDRContainer*>(above);
    if (!map) return wizres::kWalkSkipChildren;
    // The map's property requests come to the wizard, once per map.
    connect(map, &CUDRContainer::RequestProperties, this, &CQRVWizard::OnRequestProperties, Qt::UniqueConnection);
    item = new CUDRHDDItem(above);
  } else if (!qobject_cast<CUDRItem*>(above)) {
    return wizres::kWalkSkipChildren;
  } else if (type == mvc::kTypeExtended) {
    item = new CUDRExtPartItem(above);
  } else {
    item = new CUDRPartItem(above);
  }
  const std::uint32_t e = SetDiskMapItemProperties(item, id, callerValue, type);
  if (e != 0) {
    delete item;
    return e;
  }
  if (out) *out = QVariant::fromValue<QObject*>(item);
  return 0;
}

bool CQRVWizard::CanAddDiskMapItem(const QVariant& id, unsigned type, const QVariant&) {
  if (type & 0xF) return Model() && Model()->IsSuitableObject(id);
  return true;
}

std::uint32_t CQRVWizard::SetDiskMapItemProperties(CUDRItem* item, const QVariant& id, const QVariant&,
                                                   unsigned type) {
  CMVCRepository* r = Repository();
  unsigned long error = 0;
  const quint64 size = U64(r, mvc::kPropSize, id, &error);
  const quint64 first = U64(r, mvc::kPropFirstSector, id, &error);
  const quint64 last = U64(r, mvc::kPropLastSector, id, &error);
  if (error) return static_cast<std::uint32_t>(error);
  item->SetItemID(id);
  item->SetItemConstraint(eCurrentExtent, _ItemConstraints{size, first, last});
  QVariant name, fs;
  (void)r->GetValue(mvc::kPropName, id, &name);
  (void)r->GetValue(mvc::kPropDisplayFs, id, &fs);
  item->SetCaption(name.toString());
  if (type & 0xF) {
    item->SetObjectType(kUdrDisk);
  } else if (type == mvc::kTypeExtended) {
    item->SetObjectType(kUdrExtended);
  } else {
    item->SetObjectType(type == mvc::kTypeFreeSpace ? kUdrFreeSpace : kUdrPartition);
  }
  if (auto* part = qobject_cast<CUDRPartItem*>(item)) {
    part->SetTotalSectors(size);
    part->SetSectorSize(static_cast<int>(SectorSize()));
    part->SetFileSystemName(fs.toString());
  }
  return 0;
}

void CQRVWizard::SelectDiskMapItems(CUDRContainer* container, const QList<QVariant>& ids, unsigned flags,
                                    const QVariant&) {
  if (!container) return;
  for (const QVariant& id : ids)
    if (CUDRItem* item = container->GetItemByID(id)) container->SelectItem(item, true, flags);
}

void CQRVWizard::OnRequestProperties(CUDRItem* item) {
  if (!item || !item->GetItemID().isValid()) return;
  (void)ShowPartitionPropsPopup(this, Repository(), item->GetItemID(), QStringLiteral("partprop.html"), QPoint());
}

void CQRVWizard::OnRequestPropertiesStepBefore(CUDRItem* item) {
  CMVCRepository* r = Repository();
  // The view before the current step (264) and back (265).
  if (!r || r->ExecuteCommand(264, RootId(), nullptr, mvc::kSynchronous) != 0) return;
  OnRequestProperties(item);
  (void)r->ExecuteCommand(265, RootId(), nullptr, mvc::kSynchronous);
}
