#include "common/HandleTable.h"

CHandleTable& CHandleTable::Instance() {
  static CHandleTable table;
  return table;
}

ZHandle CHandleTable::Add(void* object, std::uint32_t kind) {
  std::lock_guard lock(mu_);
  if (live_.size() >= 0xFFFFFFFEu) return kNullHandle;
  // Values are issued in order; after a wrap the ones still live are skipped.
  for (;;) {
    ZHandle h = next_++;
    if (next_ == 0) {
      next_ = 1;
      wrapped_ = true;
    }
    if (h == kNullHandle) continue;
    if (live_.try_emplace(h, Entry{object, kind}).second) {
      byObject_.emplace(object, h);
      return h;
    }
  }
}

bool CHandleTable::Remove(ZHandle h) {
  std::lock_guard lock(mu_);
  auto it = live_.find(h);
  if (it == live_.end()) return false;
  auto [first, last] = byObject_.equal_range(it->second.object);
  for (auto r = first; r != last; ++r) {
    if (r->second == h) {
      byObject_.erase(r);
      break;
    }
  }
  live_.erase(it);
  return true;
}

void CHandleTable::RemoveObject(const void* object) {
  std::lock_guard lock(mu_);
  auto [first, last] = byObject_.equal_range(object);
  for (auto r = first; r != last; ++r) live_.erase(r->second);
  byObject_.erase(object);
}

void* CHandleTable::Lookup(ZHandle h, std::uint32_t kind) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(h);
  return (it != live_.end() && it->second.kind == kind) ? it->second.object : nullptr;
}

void* CHandleTable::LookupDomain(ZHandle h, std::uint32_t domain, std::uint32_t* kindOut) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(h);
  if (it == live_.end() || zkind::DomainOf(it->second.kind) != zkind::DomainOf(domain)) return nullptr;
  if (kindOut) *kindOut = it->second.kind;
  return it->second.object;
}

bool CHandleTable::IsLive(ZHandle h, std::uint32_t* kindOut) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(h);
  if (it == live_.end()) return false;
  if (kindOut) *kindOut = it->second.kind;
  return true;
}

ZHandle CHandleTable::FindOrAdd(void* object, std::uint32_t kind) {
  if (!object) return kNullHandle;
  const ZHandle h = Find(object, kind);
  return h != kNullHandle ? h : Add(object, kind);
}

ZHandle CHandleTable::Find(const void* object, std::uint32_t kind) const {
  std::lock_guard lock(mu_);
  auto [first, last] = byObject_.equal_range(object);
  for (auto r = first; r != last; ++r)
    if (live_.at(r->second).kind == kind) return r->second;
  return kNullHandle;
}

ZHandle CHandleTable::FindInDomain(const void* object, std::uint32_t domain, std::uint32_t* kindOut) const {
  std::lock_guard lock(mu_);
  auto [first, last] = byObject_.equal_range(object);
  for (auto r = first; r != last; ++r) {
    std::uint32_t kind = live_.at(r->second).kind;
    if (zkind::DomainOf(kind) == zkind::DomainOf(domain)) {
      if (kindOut) *kindOut = kind;
      return r->second;
    }
  }
  return kNullHandle;
}

std::size_t CHandleTable::LiveCount() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void CHandleTable::SetNextForTest(ZHandle next) {
  std::lock_guard lock(mu_);
  next_ = next == 0 ? 1 : next;
}

bool CHandleTable::IsStale(ZHandle h) const {
  std::lock_guard<std::mutex> lock(mu_);
  return h != 0 && live_.find(h) == live_.end() && (wrapped_ || h < next_);
}
