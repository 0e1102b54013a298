#include "medbrin/Settings.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QLocale>
#include <QLockFile>

#include <memory>

#include "medbrin/XmlRoot.h"

namespace medbrin {
namespace {
std::unique_ptr<QLockFile> g_instance;
}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.ui_locale = QLocale::system().name();
  return s;
}

void ReadSettingsFile(const QString& path, Settings& s) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  QDomDocument doc;
  if (!doc.setContent(&file)) return;
  QDomElement root = document_root(doc, "medbrin");
  if (root.isNull()) return;
  s.boot_image_path = root.attribute("iso", "bootcd.iso");
  s.floppy_images.clear();
  if (root.hasAttribute("img")) {
    s.floppy_images.push_back(root.attribute("img"));
  } else {
    for (QDomElement e = root.firstChildElement("img"); !e.isNull(); e = e.nextSiblingElement("img")) {
      if (e.hasAttribute("name")) s.floppy_images.push_back(e.attribute("name"));
    }
  }
  s.ui_locale = root.attribute("locale", QLocale::system().name());
  if (root.hasAttribute("emulator_path")) s.image_output_path = root.attribute("emulator_path");
}

void ReadCommandLine(const QStringList& args, Settings& s) {
  const QStringList a = args.mid(0, 4);
  const QString first = a.value(0);
  if (first == "/a" && a.size() >= 4) {
    s.auto_mode = true;
    s.boot_image_path = a[1];
    s.list_file_path = a[2];
    s.image_output_path = a[3];
    return;
  }
  if (first == "/noadvmode") {
    s.no_advanced_mode = true;
    return;
  }
  if (first == "/onlytypical") {
    s.only_typical = true;
    return;
  }
  s.hide_pages = a.value(1) == "/hidepages";
  if (first == "/iso") {
    s.preset_iso_path = s.boot_image_path;
  } else if (first == "/img") {
    if (!s.floppy_images.isEmpty()) s.preset_img_path = s.floppy_images.front();
  } else if (first.startsWith("/iso:")) {
    s.preset_iso_path = first.mid(5);
  } else if (first.startsWith("/img:")) {
    s.preset_img_path = first.mid(5);
  } else {
    s.hide_pages = false;
  }
}

QString resource_path(const QString& programFolder, const QString& name) {
  if (name.endsWith(".ui")) return programFolder + "/ui/" + name;
  if (name.endsWith(".qm")) return programFolder + "/lang/" + name;
  return programFolder + "/img/" + name;
}

QString unquote(const QString& text) {
  if (text.size() <= 1 || !text.startsWith('"')) return text;
  QString t = text.trimmed();
  if (t.size() >= 2 && t.endsWith('"')) return t.mid(1, t.size() - 2);
  return text;
}

bool TakeInstanceLock() {
  auto lock = std::make_unique<QLockFile>(QDir::temp().filePath("{DF562668-6DCE-4e5f-B920-A4D0698138CA}.lock"));
  // A running holder's lock never goes stale; a dead one's is taken over.
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) return false;
  g_instance = std::move(lock);
  return true;
}

void DropInstanceLock() { g_instance.reset(); }

}  // namespace medbrin
