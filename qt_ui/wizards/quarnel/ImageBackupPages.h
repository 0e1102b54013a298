#pragma once
// The page ids of the differential backup wizard beside the backup base's
// (backupwiz::Page): its restore pages over the base archive and its
// completion page.
namespace ibackup {
enum ImageBackupPage : int { kOpenErrorPage = 12, kPasswordPage = 13, kArchivePage = 14, kCompletionPage = 100 };
}  // namespace ibackup
