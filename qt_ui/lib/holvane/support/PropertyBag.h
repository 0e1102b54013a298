#pragma once
// The named-value store every wizard gets: values by key with change
// signals, named objects it does not own, the repository it reads engine
// capabilities through, the XML form HTML templates get, and the
// conversion to and from the engine's LayoutSettings record.
#include <QBitArray>
#include <QDomDocument>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/Repository.h"

class HOLVANE_API CPropertyBag : public QObject {
  Q_OBJECT
 public:
  CPropertyBag();
  ~CPropertyBag() override;

  void Write(const QString& key, const QVariant& value);
  void Write(const QString& key, const char* text);
  bool Read(const QString& key, QVariant* out) const;
  bool ReadBool(const QString& key, bool defaultValue) const;
  QString ReadString(const QString& key, const QString& defaultValue) const;
  unsigned ReadUInt(const QString& key, unsigned defaultValue) const;
  QStringList ReadStringList(const QString& key) const;
  QBitArray ReadBitArray(const QString& key) const;
  // The value's UTF-8 text into the buffer, never past size bytes, cut at a
  // character boundary and always ended by a zero; prefix and suffix
  // surround the value.
  void CopyStringToBufferA(const QString& key, char* buffer, unsigned size, const QString& prefix,
                           const QString& suffix) const;
  // Drops every value; named objects and the repository stay.
  void Reset();
  void SetRepository(CMVCRepositoryBase* repository) { m_repository = repository; }
  CMVCRepositoryBase* GetRepository() const { return m_repository; }

  void SetNamedObject(const QString& name, QObject* object);
  QObject* GetNamedObject(const QString& name) const;

  // Secrets (the mail password) are left out: the XML may end up in a
  // rendered or saved report.
  void AppendToDocument(QDomDocument& document) const;

  unsigned long ReadSettingsData();
  unsigned long WriteSettingsData();
  // The keys AppendToDocument leaves out.
  static bool IsSecretKey(const QString& key);

 signals:
  void ValueAboutToChange(const QString& key, QVariant& vNewValue, const QVariant& vOldValue);
  void ValueHasChanged(const QString& key, const QVariant& vNewValue);

 public slots:
  void OnObjectDestroyed(QObject* object);

 private:
  unsigned long SendActCodesFeatures();
  QMap<QString, QVariant> m_values;
  QMap<QString, QObject*> m_objects;
  // The repository is the host's; the bag only borrows it.
  CMVCRepositoryBase* m_repository = nullptr;
};
