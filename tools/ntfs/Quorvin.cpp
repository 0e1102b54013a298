// quorvin: walks the whole tree of an unmounted volume and lists every file
// that has more than one name, grouped by file.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZYNK_SDK/src/ZYNK.h"
#include "tools/ntfs/Paths.h"
#include "tools/ntfs/ToolMain.h"

using namespace ntools;

namespace {

void Usage(const char* program) {
  std::fprintf(stderr, "Enumerates hard links\n");
  std::fprintf(stderr,
               "Usage %s device\n"
               "  -o              report file. Default is stdout\n"
               "  -v              explain what is being done\n"
               "  -h              display this help\n"
               "  --trace         turn on ZYNK trace\n"
               "  --version       show version and exit\n",
               program);
  std::fprintf(stderr, "E.g. %s /dev/hdb1 -o report.txt\n", program);
}

// A driver instance that walks its own volume and hands every object to
// OnObject.
class CZynkEnum : public ZYNK::CZYNK {
 public:
  explicit CZynkEnum(ZYNK::CMemoryManager* manager) : ZYNK::CZYNK(manager) {}
  virtual std::uint32_t OnObject(ZYNK::CFSObject* object, ZYNK::t_FileInfo* info) = 0;
  std::uint32_t Enumerate(ZYNK::CDir* dir, std::uint32_t depth = 0);

 protected:
  ZYNK::t_FileInfo m_info{};
  bool m_continueOnError = false;
  bool m_recursive = true;
};

std::uint32_t CZynkEnum::Enumerate(ZYNK::CDir* dir, std::uint32_t depth) {
  // The driver refuses folders that are their own ancestors; the depth
  // bound keeps a damaged tree from exhausting the stack all the same.
  if (depth > 4096) return ZYNK::ZYNK_ERR_INCONSISTENT;
  if (dir == nullptr) {
    dir = static_cast<ZYNK::CDir*>(GetVolume()->GetRoot());
    std::memset(&m_info, 0, sizeof m_info);
    std::uint32_t rc = dir->GetInfo(&m_info);
    if (rc == 0) rc = OnObject(dir, &m_info);
    if (rc != 0 && !m_continueOnError) return rc;
  }
  ZYNK::CEnum* e = nullptr;
  std::uint32_t rc = dir->OpenEnum(ZYNK::STR_CHAR, "*", 1, &e);
  if (rc != 0) return rc;
  for (;;) {
    std::memset(&m_info, 0, sizeof m_info);
    rc = dir->GetNextEntry(e, &m_info);
    if (rc != 0) break;
    const std::uint32_t n = m_info.nameLength;
    const std::uint32_t type = m_info.strType;
    std::uint8_t name[sizeof m_info.name];
    std::memcpy(name, m_info.name, sizeof name);
    auto unit = [&](std::uint32_t i) -> std::uint32_t {
      return type == ZYNK::STR_UTF16 ? std::uint32_t(name[2 * i] | (name[2 * i + 1] << 8)) : name[i];
    };
    if ((n == 1 && unit(0) == '.') || (n == 2 && unit(0) == '.' && unit(1) == '.')) continue;
    ZYNK::CFSObject* child = nullptr;
    std::uint32_t step = dir->OpenObject(ZYNK::STRType(type), name, n, &child, &m_info);
    if (step == 0) {
      step = OnObject(child, &m_info);
      if (step == 0 && m_recursive && child->GetObjectType() == ZYNK::OBJECT_DIR) {
        step = Enumerate(static_cast<ZYNK::CDir*>(child), depth + 1);
      }
      (void)dir->Close(child);
    }
    if (step != 0 && !m_continueOnError) {
      rc = step;
      break;
    }
  }
  delete e;
  return rc == ZYNK::ZYNK_ERR_NOT_FOUND ? 0 : rc;
}

struct LinkNode {
  LinkNode* next;
  std::uint32_t id;
  std::uint32_t length;
  char name[1];
};

class CHDLink : public CZynkEnum {
 public:
  CHDLink(ZYNK::CMemoryManager* manager, CZYNK_Message* message, bool verbose)
      : CZynkEnum(manager), m_message(message), m_verbose(verbose) {}
  ~CHDLink() override {
    while (m_list != nullptr) {
      LinkNode* next = m_list->next;
      m_pMemoryManager->Free(m_list);
      m_list = next;
    }
  }
  std::uint32_t OnObject(ZYNK::CFSObject* object, ZYNK::t_FileInfo* info) override;
  void Report(FILE* out) const;

 private:
  CZYNK_Message* m_message;
  bool m_verbose;
  LinkNode* m_list = nullptr;
  std::uint32_t m_enumerated = 0, m_totalLinks = 0, m_unique = 0;
};

std::uint32_t CHDLink::OnObject(ZYNK::CFSObject* object, ZYNK::t_FileInfo* info) {
  if (m_message != nullptr && m_message->IsCancelled(false)) return ZYNK::ZYNK_ERR_CANCELLED;
  const std::uint32_t links = info->linkCount;
  if (links <= 1 && !m_verbose) return 0;
  // The full name is as long as the path is: measured first, never cut.
  const std::uint32_t length = object->GetFullName(nullptr, 0);
  auto* node = static_cast<LinkNode*>(m_pMemoryManager->Malloc(std::uint32_t(sizeof(LinkNode)) + length + 1));
  if (node == nullptr) {
    std::fprintf(stderr, "No memory to store new hard link\n");
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  (void)object->GetFullName(node->name, length + 1);
  node->name[length] = 0;
  node->length = length;
  node->id = info->objectId;
  if (links >= 2) {
    LinkNode** place = &m_list;
    while (*place != nullptr && (*place)->id < node->id) place = &(*place)->next;
    if (*place != nullptr && (*place)->id == node->id) {
      place = &(*place)->next;
    } else {
      ++m_unique;
      m_totalLinks += links;
    }
    node->next = *place;
    *place = node;
    ++m_enumerated;
  }
  if (m_verbose && m_message != nullptr) m_message->Print(2, "%u %s", m_enumerated, node->name);
  if (links < 2) m_pMemoryManager->Free(node);
  return 0;
}

void CHDLink::Report(FILE* out) const {
  std::uint32_t previous = 0;
  for (const LinkNode* n = m_list; n != nullptr; n = n->next) {
    if (n->id != previous) std::fprintf(out, "0x%x\n", n->id);
    previous = n->id;
    std::fprintf(out, "- \"%s\"\n", n->name);
  }
  std::fprintf(out, "Unique inodes:     %u\nTotal links:       %u\nEnumerated links:  %u\n", m_unique, m_totalLinks,
               m_enumerated);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  const char* device = nullptr;
  const char* reportName = nullptr;
  bool verbose = false;
  if (argc < 2) {
    Usage(argv[0]);
    return -1;
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (device == nullptr) device = a;
      continue;
    }
    if (std::strcmp(a, "-o") == 0 && i + 1 < argc) {
      reportName = argv[++i];
    } else if (std::strcmp(a, "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(a, "-h") == 0) {
      Usage(argv[0]);
      return -1;
    } else if (std::strcmp(a, "--trace") == 0) {
      EnableTrace();
    } else if (std::strcmp(a, "--version") == 0) {
      std::fprintf(stderr, "quorvin version 1.0\nVandrel Software\n\n");
      return 1;
    } else {
      std::fprintf(stderr, "Error in argument: \"%s\"\n", a);
      Usage(argv[0]);
      return -1;
    }
  }
  if (const int refused = CheckDevice(device, verbose, "Enumerate is not implemented yet")) return refused;
  FILE* report = stdout;
  if (reportName != nullptr) {
    report = std::fopen(reportName, "w");
    if (report == nullptr) {
      std::fprintf(stderr, "Error in argument: \"%s\"\n", reportName);
      Usage(argv[0]);
      return -1;
    }
  }
  RegisterTrace();
  ntools::ZYNK_MemoryManager* memory = GetMemoryManager();
  auto* walker = new (memory) CHDLink(memory, GetMessageService(nullptr), verbose);
  std::uint32_t rc = ZYNK::ZYNK_ERR_NO_MEMORY;
  if (walker != nullptr) {
    MountedVolume volume;
    rc = volume.Open(device, true, 0xFFFFFFFF, false, walker);
    if (rc == 0) rc = walker->Enumerate(nullptr);
    if (rc == 0) {
      if (verbose) std::printf("\n");
      walker->Report(report);
    }
  }
  if (report != stdout && std::fclose(report) != 0 && rc == 0) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
  if (rc != 0) ReportError(rc);
  return ExitStatusOf(rc);
}
