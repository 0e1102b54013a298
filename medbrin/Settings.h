#pragma once
// The boot media builder's process-wide settings: filled once at start from
// medbrin.xml beside the program and then from the command line (so the
// command line wins), only read afterwards.
#include <QString>
#include <QStringList>

#include <optional>

namespace medbrin {

struct Settings {
  QString boot_image_path = "bootcd.iso";
  QStringList floppy_images;
  QString ui_locale;  // the system locale's name unless the file names one
  // Given at all (even as an empty text), it offers the destination that
  // writes the image to this file instead of a disc.
  std::optional<QString> image_output_path;
  QString list_file_path;
  bool auto_mode = false;
  bool no_advanced_mode = false;
  bool only_typical = false;
  bool hide_pages = false;
  QString preset_iso_path;
  QString preset_img_path;
  QString program_title;
};

Settings DefaultSettings();
// A file that cannot be opened, or whose first child is not the element
// "medbrin", leaves every setting as it is.
void ReadSettingsFile(const QString& path, Settings& s);
// `args` are the arguments after the program name; only the first four count.
void ReadCommandLine(const QStringList& args, Settings& s);

// Where the program's files lie: forms in "ui/", translations in "lang/",
// everything else in "img/" of the program's folder.
QString resource_path(const QString& programFolder, const QString& name);
// A typed path in double quotes loses them (and the blanks around them).
QString unquote(const QString& text);

// The single-instance lock the boot media builder and the boot disc checker
// share: true when this process now holds it.
bool TakeInstanceLock();
void DropInstanceLock();

}  // namespace medbrin
