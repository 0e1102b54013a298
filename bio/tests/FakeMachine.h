/*
 * Answers a scan's questions about disks, CD drives, folders and small files from public
 * containers that a test fills before the scan runs. An override mostly looks its path up in the
 * container for that question, while LinkTarget gives one fixed answer whatever the path. OpenDisk
 * also records the request, so a test can check which nodes were tried.
 */
#pragma once
// A machine seen through a fake disk source: which nodes exist and what they answer.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bio/DiskDevice.h"
#include "bio/TestDisks.h"

namespace biotest {

class CFakeMachine : public bio::IDiskSource {
 public:
  std::map<std::string, std::shared_ptr<bio::CMemoryDisk>> disks;
  std::map<std::string, int> cdroms;
  std::map<std::string, std::vector<std::string>> folders;
  std::map<std::string, std::string> files;
  std::set<std::string> raidMembers;
  std::vector<std::string> opened;

  std::unique_ptr<bio::IDiskDevice> OpenDisk(const std::string& path) override {
    // Recorded before the lookup, so failed opens are listed too.
    opened.push_back(path);
    auto it = disks.find(path);
    if (it == disks.end()) return nullptr;
    bio::CTestDiskSource s;
    s.Add(path, it->second);
    return s.OpenDisk(path);
  }
  bool ProbeCdrom(const std::string& path, int kind) override {
    auto it = cdroms.find(path);
    // A drive of another kind answers false, just like a missing node.
    return it != cdroms.end() && it->second == kind;
  }
  // operator[] inserts an empty list for an unknown folder.
  std::vector<std::string> ListFolder(const std::string& f) override { return folders[f]; }
  bool ReadSmallFile(const std::string& path, std::string* out) override {
    auto it = files.find(path);
    if (it == files.end()) return false;
    *out = it->second;
    return true;
  }
  std::string LinkTarget(const std::string& path) override { return "../mapper/set0"; }
  int IsRaidMember(const std::string& path) override { return raidMembers.count(path) ? 1 : 0; }
  std::shared_ptr<bio::CMemoryDisk> AddDisk(const std::string& path, std::uint64_t sectors) {
    auto d = std::make_shared<bio::CMemoryDisk>(sectors);
    d->SetImageLike(false);
    disks[path] = d;
    return d;
  }
};

}  // namespace biotest
