#pragma once
// The page ids of the synthetic backup wizard beside the backup base's
// (backupwiz::Page): its restore pages over the base archive, the archive's
// items and its completion page.
namespace rearrange {
enum RearrangePage : int {
  kOpenErrorPage = 11, kPasswordPage = 12, kArchivePage = 13, kItemsPage = 14, kCompletionPage = 100
};
}  // namespace rearrange
