// The RegHive* functions: argument checks and the hive's state rules around
// the key and value algorithms of the hive object.
#include <initializer_list>
#include <new>

#include "reg/src/RegApi.h"

using namespace regfmt;

namespace {

// Runs a change; when it fails after touching cells, the hive keeps the
// failure and will not be written back, so a half-done change never reaches
// the file.
template <typename F>
EngineError Change(CRegHive* hive, F&& f) {
  std::uint64_t before = hive->Generation();
  EngineError e = f();
  if (e && hive->Generation() != before) {
    hive->File()->Log(0, "Registry %p: change failed half-way (%#x); it will not be written back\n",
                      static_cast<void*>(hive), e);
    hive->Poison(e);
  }
  return e;
}

RegName Name(const void* p, bool utf16, std::uint32_t length) { return RegName{p, utf16, p ? length : 0}; }

}  // namespace

EngineError RegHiveOpen(IRegHiveFile* file, CRegHive** hive) {
  if (!file || !hive) return REG_ERROR(regerr::kInvalid);
  *hive = nullptr;
  auto* h = new (std::nothrow) CRegHive(file);
  if (!h) return REG_ERROR(regerr::kNoMemory);
  EngineError e = h->Open();
  if (e) {
    delete h;
    return e;
  }
  *hive = h;
  return 0;
}

// A modified hive is written back first; a write-back that failed is the
// answer, so that no caller takes a hive that did not reach its file as saved.
EngineError RegHiveClose(CRegHive* hive) {
  if (!hive) return REG_ERROR(regerr::kInvalid);
  const EngineError e = hive->Release();
  delete hive;
  return e;
}

EngineError RegHiveFlush(CRegHive* hive) {
  if (!hive) return REG_ERROR(regerr::kInvalid);
  return hive->Flush();
}

EngineError RegHiveCheck(CRegHive* hive, RegHiveStats* stats) {
  if (!hive) return REG_ERROR(regerr::kInvalid);
  return hive->Check(true, stats);
}

void RegHiveSetModified(CRegHive* hive, bool modified) {
  if (hive) hive->SetModified(modified);
}

EngineError RegHiveOpenKey(CRegHive* hive, std::uint32_t key, const void* path, bool utf16, std::uint32_t length,
                           std::uint32_t* out) {
  if (!hive || !out) return REG_ERROR(regerr::kInvalid);
  return hive->OpenPath(key, Name(path, utf16, length), out);
}

EngineError RegHiveCreateKey(CRegHive* hive, std::uint32_t parent, const void* name, bool utf16,
                             std::uint32_t length, std::uint32_t* out) {
  if (!hive || !out) return REG_ERROR(regerr::kInvalid);
  return Change(hive, [&] { return hive->CreateSubkey(parent, Name(name, utf16, length), out); });
}

EngineError RegHiveDeleteKey(CRegHive* hive, std::uint32_t key) {
  if (!hive) return REG_ERROR(regerr::kInvalid);
  return Change(hive, [&] { return hive->DeleteKey(key); });
}

EngineError RegHiveRenameKey(CRegHive* hive, std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                             std::uint32_t* out) {
  if (!hive || !out) return REG_ERROR(regerr::kInvalid);
  return Change(hive, [&] { return hive->RenameKey(key, Name(name, utf16, length), out); });
}

EngineError RegHiveEnumKey(CRegHive* hive, std::uint32_t key, std::uint32_t index, const void** name,
                           bool* utf16, std::uint32_t* length, std::uint32_t* handle) {
  if (!hive || !name || !utf16 || !length) return REG_ERROR(regerr::kInvalid);
  std::uint32_t sub = 0;
  ZRETURN_IF_ERROR(hive->EnumSubkey(key, index, &sub));
  RegName n = hive->KeyName(hive->KeyAt(sub));
  *name = n.chars;
  *utf16 = n.utf16;
  *length = n.length;
  if (handle) *handle = sub;
  return 0;
}

EngineError RegHiveQueryValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                              std::uint32_t length, const void** data, std::uint32_t* size, std::uint32_t* type) {
  if (!hive || !data || !size || !type) return REG_ERROR(regerr::kInvalid);
  std::uint32_t vk = 0;
  ZRETURN_IF_ERROR(hive->FindValue(key, Name(name, utf16, length), nullptr, &vk));
  // Big data of many segments still reports its size and type, so a caller
  // can size a buffer for RegHiveReadValue.
  RegData d;
  EngineError e = hive->ValueData(vk, &d);
  if (e && e != regerr::kBigData) return e;
  *data = e ? nullptr : d.data;
  *size = d.size;
  *type = d.type;
  return e;
}

EngineError RegHiveQueryDword(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                              std::uint32_t length, std::uint32_t* value) {
  if (!hive || !value) return REG_ERROR(regerr::kInvalid);
  const void* data = nullptr;
  std::uint32_t size = 0, type = 0;
  EngineError e = RegHiveQueryValue(hive, key, name, utf16, length, &data, &size, &type);
  if (e == regerr::kNotFound) return REG_ERROR(e);
  if (e) return e;
  if (!data || size != 4 || type != 4) return REG_ERROR(regerr::kNotFound);
  *value = zbits::GetLE32(data);
  return 0;
}

EngineError RegHiveSetValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                            std::uint32_t type, const void* data, std::uint32_t size) {
  if (!hive) return REG_ERROR(regerr::kInvalid);
  return Change(hive, [&] { return hive->SetValue(key, Name(name, utf16, length), type, data, size); });
}

EngineError RegHiveDeleteValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                               std::uint32_t length) {
  if (!hive) return REG_ERROR(regerr::kInvalid);
  return Change(hive, [&] { return hive->DeleteValue(key, Name(name, utf16, length)); });
}

EngineError RegHiveEnumValue(CRegHive* hive, std::uint32_t key, std::uint32_t index, const void** name,
                             bool* utf16, std::uint32_t* nameLength, const void** data, std::uint32_t* size,
                             std::uint32_t* type) {
  if (!hive || !name || !utf16 || !nameLength || !data || !size || !type) return REG_ERROR(regerr::kInvalid);
  std::uint32_t vk = 0;
  ZRETURN_IF_ERROR(hive->ValueByIndex(key, index, &vk));
  RegName n = hive->ValueName(hive->ValueAt(vk));
  *name = n.chars;
  *utf16 = n.utf16;
  *nameLength = n.length;
  // Big data of many segments still reports its size and type, so a caller
  // can size a buffer for RegHiveReadValue.
  RegData d;
  EngineError e = hive->ValueData(vk, &d);
  if (e && e != regerr::kBigData) return e;
  *data = e ? nullptr : d.data;
  *size = d.size;
  *type = d.type;
  return e;
}

EngineError RegHiveReadValue(CRegHive* hive, std::uint32_t key, const void* name, bool utf16,
                             std::uint32_t length, void* buffer, std::uint32_t capacity, std::uint32_t* size,
                             std::uint32_t* type) {
  if (!hive || !size || !type || (capacity && !buffer)) return REG_ERROR(regerr::kInvalid);
  std::uint32_t vk = 0;
  ZRETURN_IF_ERROR(hive->FindValue(key, Name(name, utf16, length), nullptr, &vk));
  return hive->CopyValueData(vk, buffer, capacity, size, type);
}

EngineError RegHiveReadValueAt(CRegHive* hive, std::uint32_t key, std::uint32_t index, void* buffer,
                               std::uint32_t capacity, std::uint32_t* size, std::uint32_t* type) {
  if (!hive || !size || !type || (capacity && !buffer)) return REG_ERROR(regerr::kInvalid);
  std::uint32_t vk = 0;
  ZRETURN_IF_ERROR(hive->ValueByIndex(key, index, &vk));
  return hive->CopyValueData(vk, buffer, capacity, size, type);
}

bool RegHiveIsServer(CRegHive* hive) {
  if (!hive) return false;
  static const char* const kSets[] = {"ControlSet001", "ControlSet002", "ControlSet003"};
  std::uint32_t set = 0;
  bool found = false;
  for (const char* s : kSets) {
    std::uint32_t len = 0;
    while (s[len]) ++len;
    if (hive->OpenPath(0, RegName{s, false, len}, &set) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  static const char kOptions[] = "Control\\ProductOptions";
  std::uint32_t opts = 0;
  if (hive->OpenPath(set, RegName{kOptions, false, sizeof kOptions - 1}, &opts)) return false;
  static const char kType[] = "ProductType";
  const void* data = nullptr;
  std::uint32_t size = 0, type = 0;
  if (RegHiveQueryValue(hive, opts, kType, false, sizeof kType - 1, &data, &size, &type)) return false;
  if (type != 1 || size <= 15 || !data) return false;
  // Compare 9 UTF-16 characters, the terminating zero included.
  RegName got{data, true, 9};
  for (const char* want : {"ServerNT", "LanmanNT"}) {
    RegName w{want, false, 9};  // the literal's own zero is the ninth character
    if (RegCompareNames(got, w) == 0) return true;
  }
  return false;
}
