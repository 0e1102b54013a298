#pragma once
// The page ids of the sample wizard library the host tests drive.
namespace samplewiz {
enum SamplePage : int { kWelcomePage = 0, kDisksPage = 1, kCompletionPage = 2, kProgressPage = 3 };
}  // namespace samplewiz
