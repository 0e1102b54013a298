// Exclude groups in the settings file.
#include "qt_ui/lib/holvane/support/ExcludeGroups.h"

#include <QCoreApplication>

#include "qt_ui/lib/holvane/app/VandrelApp.h"

namespace {
CXMLSettingsBlock ProductBlock() {
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  return app ? app->GetProductSettings() : CXMLSettingsBlock();
}
}  // namespace

CExcludeGroups::CExcludeGroups(const QString& settingsName, QObject* parent)
    : QObject(parent), m_settingsName(settingsName) {}
CExcludeGroups::~CExcludeGroups() = default;

void CExcludeGroups::LoadFromProductSettings() {
  const CXMLSettingsBlock product = ProductBlock();
  if (!product.IsValid()) return;
  CXMLSettingsBlock group = product.GetFirstChildBlock(QStringLiteral("%1/%2").arg(m_settingsName, QStringLiteral("ExcludeGroup")));
  for (; group.IsValid(); group = group.GetNextBlock()) {
    ExcludeGroup g;
    g.name = group.GetTranslatedText(QStringLiteral("Name"), QString());
    g.id = group.GetText(QStringLiteral("Id"), QString());
    g.expanded = group.GetBool(QStringLiteral("Expanded"), false);
    g.selected = group.GetBool(QStringLiteral("Selected"), false);
    if (g.id.isEmpty()) continue;
    for (CXMLSettingsBlock item = group.GetFirstChildBlock(QStringLiteral("ExcludeItem")); item.IsValid();
         item = item.GetNextBlock()) {
      ExcludeItem i{item.GetTranslatedText(QStringLiteral("Mask"), QString()),
                    item.GetTranslatedText(QStringLiteral("Description"), QString())};
      if (!i.mask.isEmpty()) g.items.append(i);
    }
    m_groups.append(g);
  }
}

void CExcludeGroups::SaveToProductSettings() {
  CXMLSettingsBlock product = ProductBlock();
  if (!product.IsValid()) return;
  product.DeleteBlock(m_settingsName);
  CXMLSettingsBlock block;
  for (int n = 0; n < m_groups.size(); ++n) {
    const ExcludeGroup& g = m_groups[n];
    block = n == 0 ? product.GetFirstBlockForPath(QStringLiteral("%1/%2").arg(m_settingsName, QStringLiteral("ExcludeGroup")))
                   : block.GetNextBlockForPath();
    block.PutCData(QStringLiteral("Name"), g.name);
    block.PutText(QStringLiteral("Id"), g.id);
    block.PutText(QStringLiteral("Expanded"), g.expanded);
    block.PutText(QStringLiteral("Selected"), g.selected);
    CXMLSettingsBlock item;
    for (int k = 0; k < g.items.size(); ++k) {
      item = k == 0 ? block.GetFirstBlockForPath(QStringLiteral("ExcludeItem")) : item.GetNextBlockForPath();
      item.PutCData(QStringLiteral("Mask"), g.items[k].mask);
      item.PutCData(QStringLiteral("Description"), g.items[k].description);
    }
  }
}

ExcludeGroup& CExcludeGroups::AddNewGroup(const QString& id) {
  for (ExcludeGroup& g : m_groups)
    if (g.id == id) return g;
  ExcludeGroup g;
  g.id = id;
  g.name = id;
  m_groups.append(g);
  return m_groups.last();
}

void CExcludeGroups::AddNewFilter(const QString& groupId, const QString& mask, const QString& description) {
  if (mask.isEmpty()) return;
  AddNewGroup(groupId).items.append({mask, description});
}

QStringList CExcludeGroups::GetSelectedItems() const {
  QStringList masks;
  for (const ExcludeGroup& g : m_groups)
    if (g.selected)
      for (const ExcludeItem& i : g.items) masks << i.mask;
  return masks;
}

void CExcludeGroups::SetSelected(const QString& groupId, bool selected) {
  for (ExcludeGroup& g : m_groups)
    if (g.id == groupId) g.selected = selected;
}
