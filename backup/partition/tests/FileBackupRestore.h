#pragma once
// A file backup made whole again with the real tools, as a person restores
// one: each stored file put together (cat for its pieces, gunzip for a
// compressed one) and put back where its list says it came from, the
// entry it belongs to and its path in that entry's volume or folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backup/partition/FileBackup.h"
#include "tests/fixtures/Fixtures.h"

namespace filebackuptest {

// One file of a list: its stored path below the folder and its bytes.
struct StoredFile {
  std::string path;
  std::string bytes;
};

// Every file the list of the folder names, made whole; the list's text in
// *list.
inline std::vector<StoredFile> StoredFiles(const std::string& folder, std::string* list = nullptr) {
  std::vector<StoredFile> out;
  const std::string text = testrig::ReadFile(folder + "/" + backup::kFileBackupList);
  if (list) *list = text;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    if (fields.size() < 2) continue;
    std::string stored = folder + "/" + fields[1];
    bool zipped = false;
    int parts = 1;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (fields[i] == "gzip") zipped = true;
      if (fields[i].rfind("parts=", 0) == 0) parts = std::stoi(fields[i].substr(6));
    }
    if (zipped) stored += ".gz";
    std::vector<std::string> cat = {"cat"};
    if (parts == 1) cat.push_back(stored);
    for (int n = 1; parts > 1 && n <= parts; ++n) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%03d", n);
      cat.push_back(stored + suffix);
    }
    std::string bytes = testrig::RunTool(cat).out;
    if (zipped) {
      const auto g = testrig::RunTool({"gunzip", "-c"}, bytes);
      EXPECT_TRUE(g.ok()) << stored << ": " << g.err;
      bytes = g.out;
    }
    EXPECT_EQ(std::to_string(bytes.size()), fields[0]) << fields[1];
    out.push_back({fields[1], bytes});
  }
  return out;
}

// The files of the folder as a manifest by their stored paths ("/" first).
inline std::map<std::string, std::string> Restored(const std::string& folder, std::string* list = nullptr) {
  std::map<std::string, std::string> out;
  for (const StoredFile& f : StoredFiles(folder, list)) {
    EXPECT_EQ(out.count("/" + f.path), 0u) << "stored twice: " << f.path;
    out["/" + f.path] = testrig::Sha256Of(f.bytes);
  }
  return out;
}

// The files of the folder by the volume they came from, as the list names
// it ("mbr-0a0a0a0a-2048"; empty for this computer's), and their paths
// there: each by the entry whose root its stored path lies in (the deepest,
// where roots of one volume lie in each other).
inline std::map<std::string, std::map<std::string, std::string>> RestoredByVolume(const std::string& folder) {
  std::string list;
  const std::vector<StoredFile> files = StoredFiles(folder, &list);
  std::vector<std::pair<std::string, std::string>> roots;  // entry, root
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# entry: ", 0) == 0) roots.push_back({line.substr(9), std::string()});
    if (line.rfind("# root: ", 0) == 0 && !roots.empty()) roots.back().second = line.substr(8);
  }
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const StoredFile& f : files) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& r : roots)
      if (!r.second.empty() && (f.path == r.second || f.path.rfind(r.second + "/", 0) == 0) &&
          (!best || r.second.size() > best->second.size()))
        best = &r;
    if (!best) {
      ADD_FAILURE() << "no entry's root holds " << f.path << "\n" << list;
      continue;
    }
    // The entry's volume and its path there ("zyn://<volume>/<path>"), or here.
    std::string volume, at = best->first;
    if (at.rfind("zyn://", 0) == 0) {
      const std::size_t slash = at.find('/', 6);
      volume = at.substr(6, slash == std::string::npos ? std::string::npos : slash - 6);
      at = slash == std::string::npos ? "/" : at.substr(slash);
    }
    const std::string tail = f.path.substr(best->second.size());
    out[volume][at == "/" ? (tail.empty() ? "/" : tail) : at + tail] = f.bytes;
  }
  return out;
}

}  // namespace filebackuptest
