#pragma once
// The store's objects behind its handles, shared by the store's two files.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kadrem/src/Kadrem.h"

struct KadremTask {
  KadremStore* store = nullptr;
  KadremClient* client = nullptr;  // null for a template
  KADREM_TASK rec{};
  // The record as last read from or written to its file: a write merges
  // what a client agent changed since then.
  KADREM_TASK base{};
};

struct KadremGroup {
  KadremStore* store = nullptr;
  std::string name, description;
  std::vector<GUID> shared;  // sorted
};

struct KadremClient {
  KadremStore* store = nullptr;
  std::string folder;
  KADREM_CLIENT_INFO info{};
  std::list<std::unique_ptr<KadremTask>> tasks;
  std::vector<KadremGroup*> groups;
  bool IsMember(const KadremGroup* g) const;
};

struct KadremStore {
  std::string folder;  // with a trailing "/"
  std::int32_t type = 0;
  std::list<std::unique_ptr<KadremClient>> clients;
  std::list<std::unique_ptr<KadremTask>> templates;
  std::list<std::unique_ptr<KadremGroup>> groups;
  std::vector<GUID> shared;  // tasks every client has, sorted
  std::vector<std::string> lockedFolders;  // clients a load could not read for their lock
};

KadremStore* FindStore(const void* handle);
KadremClient* FindClient(const void* handle);
KadremGroup* FindGroup(const void* handle);
KadremTask* FindTask(const void* handle);

std::string ClientDir(const KadremClient& c);
// Writes the client's task.ini under its lock, merging first what the
// client agent wrote since the store read it.
std::uint32_t WriteClient(KadremClient* client);
std::uint32_t WriteKadremIni(KadremStore* store);
void ComputeSharedSets(KadremStore* store);
bool SameText(const char* a, const char* b);
int CompareGuid(const GUID& a, const GUID& b);
bool SetHas(const std::vector<GUID>& set, const GUID& g);
void SetAdd(std::vector<GUID>& set, const GUID& g);
