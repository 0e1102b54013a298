// The desktop programs' opening of an earlier file backup by its list
// (filebackup.lst) from hostile bytes, as the restore and backup wizards
// open it through the repository (mvc::OpenFileBackupList): the list is the
// archive of the backup folder it lies in, named by its first line's
// comment. Whatever the list holds, a list this system wrote opens as one
// archive object that names the list, any other text is refused with the
// system's own answer ("the file list is not valid"), and removing the
// archive's object leaves no trace of it. The seeds are those of
// zbackup_file_backup_list_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include "qt_ui/outside/mvc/MvcArchives.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  static int argc = 1;
  static char name[] = "mvc-list-fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  static QTemporaryDir dir;
  static CMVCRepository repository;
  Check(dir.isValid() && QDir(dir.path()).mkpath(QStringLiteral("base")), "no scratch folder");
  const QString list = dir.filePath(QStringLiteral("base/filebackup.lst"));
  {
    std::ofstream out(list.toStdString(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  QList<QVariant> results;
  const unsigned long e = mvc::OpenFileBackupList(&repository, list, &results);
  const bool written = std::string(reinterpret_cast<const char*>(data), size).rfind("# comment:", 0) == 0;
  if (e != 0) {
    Check(!written, "a list that opens with its comment was refused");
    Check(e == 0x200006, "a text that is no list was refused for another cause");
    return 0;
  }
  Check(written, "a text without the list's first line opened");
  Check(results.size() == 1, "an opened list is not one archive");
  const QVariant archive = results.first();
  QVariant path, comment;
  Check(repository.GetValue(mvc::kPropArchivePath, archive, &path) == 0 && path.toString() == QFileInfo(list).absoluteFilePath(),
        "the archive names another file");
  Check(repository.GetValue(mvc::kPropArchiveComment, archive, &comment) == 0, "the archive has no comment");
  repository.RemoveObject(archive);
  QVariant gone;
  Check(repository.GetValue(mvc::kPropArchivePath, archive, &gone) != 0, "a removed archive's object stayed");
  return 0;
}
