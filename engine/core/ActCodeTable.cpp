#include "engine/core/ActCodeTable.h"
#include "common/Ascii.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/HandleTable.h"
#include "vossel/vossel.h"

namespace {

struct ActRow {
  ActCode code;
  const char* name;
  std::uint32_t flags;
};

// In build order: the order is visible through GetAt and fixes the order of
// the pairs in the answer text.
constexpr ActRow kActRows[] = {
    {-1, "", 0x0},
    {128, "buildPcHandle", 0x20000},
    {129, "fillDiskHandle", 0x20000},
    {130, "fillPartitionHandle", 0x20000},
    {131, "netDiskRefresh", 0x20000},
    {132, "getRemoteName", 0x20000},
    {133, "getRemoteHosts", 0x20000},
    {134, "getDPRM", 0x20000},
    {135, "getPartitionHandle", 0x20000},
    {6, "doScript", 0xC0000},
    {1, "getSlaveCFG", 0x20000},
    {2, "setSlaveCFG", 0x20000},
    {3, "getArchiveInfo", 0x20000},
    {4, "loadLayout", 0x20000},
    {5, "getVersion", 0x20000},
    {32, "diskInit", 0xC0001},
    {33, "diskCopy", 0x40001},
    {34, "checkBM", 0x20000},
    {35, "checkCanInstallBM", 0x20000},
    {36, "installBM", 0xC0001},
    {37, "removeBM", 0xC0001},
    {38, "getBMoptions", 0x20000},
    {39, "setBMoptions", 0x20000},
    {40, "saveLayout", 0x20000},
    {43, "updateMBR", 0x40000},
    {51, "preserveMBR", 0x40000},
    {44, "clearDisk", 0xC0001},
    {45, "getNetworkSlaveCGF", 0x20000},
    {46, "setNEtworkSlaveCFG", 0x20000},
    {47, "exit2dos", 0xC0001},
    {49, "getDiskInfo", 0x20000},
    {50, "getAddressInfo", 0x20000},
    {80, "createPartition", 0xC0001},
    {81, "deletPartition", 0x40001},
    {82, "setPartitionFlags", 0x40001},
    {83, "getPartitionParams", 0x20000},
    {84, "formatPartition", 0xC0001},
    {85, "modifyPartition", 0x40001},
    {86, "checkModifyPartition", 0x20000},
    {87, "resizePartition", 0x40001},
    {88, "copyPartition", 0x40001},
    {89, "checkCopyPartition", 0x20000},
    {121, "copyPartition", 0x40001},
    {90, "networkUpdateBoot", 0xC0001},
    {91, "networkUpdateSystype", 0xC0001},
    {93, "openTape", 0xC0001},
    {94, "closeTape", 0xC0001},
    {95, "changeSID", 0x40001},
    {96, "getFormatParams", 0x20000},
    {97, "getConvertParams", 0x20000},
    {98, "networkOrPartitionFlags", 0xC0001},
    {99, "networkAndPartitionFlags", 0xC0001},
    {100, "networkClearPartition", 0xC0001},
    {103, "mountPartition", 0x40001},
    {105, "convertFilesystem", 0x80001},
    {107, "setClusterSize", 0x20000},
    {108, "setRootSize", 0x20000},
    {109, "setBootSize", 0x20000},
    {110, "getPartitionInfo", 0x20000},
    {111, "makePartitionPrimary", 0x40001},
    {112, "makePartitionLocal", 0x40001},
    {113, "getPartitionSerial", 0x20000},
    {114, "undeletePartition", 0x40001},
    {116, "findDeletedPartition", 0x20000},
    {117, "checkFilesystem", 0x40001},
    {118, "testSurface", 0x40001},
    {119, "setPartitionType", 0x40001},
    {257, "setCritAns", 0x20000},
    {258, "openStep", 0x20000},
    {259, "closeStep", 0x20000},
    {260, "getPreviousStep", 0x20000},
    {261, "getNextStep", 0x20000},
    {262, "applyStep", 0x10000},
    {263, "networkOpen", 0x20000},
    {264, "networkClose", 0x20000},
    {265, "setLabel", 0x40001},
    {266, "break", 0x20000},
    {329, "isDataLoss", 0x20000},
    {267, "readDirect", 0x20000},
    {268, "writeDirect", 0x20000},
    {269, "wipe", 0x40001},
    {272, "restore", 0x40001},
    {273, "checkRestore", 0xC0001},
    {274, "backup", 0x40001},
    {275, "setStatisticsPrint", 0x20000},
    {278, "getArchiveHandle", 0x20000},
    {279, "getArchiveParent", 0x20000},
    {280, "getArchiveChildren", 0x20000},
    {281, "mergeArchives", 0xC0001},
    {282, "getArchiveInfo", 0x20000},
    {283, "getCDburners", 0x20000},
    {284, "getStub1version", 0x20000},
    {285, "checkApplyStep", 0x20000},
    {286, "getErrorDescription", 0x20000},
    {287, "changeSID", 0x20000},
    {288, "burnOldImage", 0xC0001},
    {289, "setProgressFunc", 0x20000},
    {290, "getPrimarySlots", 0x20000},
    {291, "setPrimarySlots", 0x40001},
    {292, "getBurnerInfo", 0x20000},
    {293, "getMountableFilesystems", 0x20000},
    {294, "checkIntegrity", 0xC0001},
    {296, "generateScript", 0xC0001},
    {297, "predictArchiveSize", 0x20000},
    {298, "applyStepWithReboot", 0x10000},
    {299, "mergePartitions", 0x40001},
    {300, "break2", 0x20000},
    {301, "getPRogressFunctions", 0x20000},
    {302, "getObjectHandle", 0x20000},
    {303, "dynamic2basic", 0x40001},
    {304, "setDirty", 0x20000},
    {305, "reboot", 0x10000},
    {306, "getArchiveInfo2", 0x20000},
    {307, "getRestartError", 0x20000},
    {308, "checkIncrementParams", 0x20000},
    {309, "cancelRestart", 0x20000},
    {310, "getCritAns", 0x20000},
    {311, "transformArchive", 0xC0001},
    {312, "deleteArchive", 0xC0001},
    {313, "getObjectID", 0x20000},
    {314, "setComment", 0x20000},
    {315, "setComment2", 0x20000},
    {316, "getComment", 0x20000},
    {317, "getComment2", 0x20000},
    {328, "addArchiveToDB", 0x20000},
    {513, "movePartition", 0x40001},
    {514, "checkMovePartition", 0x20000},
    {515, "createPartition", 0x40001},
    {516, "formatPartition", 0x40001},
    {517, "getDefaultFormatInfo", 0x20000},
    {518, "mountImage", 0xC0001},
    {519, "defragment", 0x40001},
    {520, "getBusyLetters", 0x20000},
    {521, "convertPartition", 0x40001},
    {522, "getDefaultConvertInfo", 0x20000},
    {523, "correctBootRecord", 0x40001},
    {524, "setSwitcher", 0x20000},
    {525, "changeNTFSversion", 0x40001},
    {526, "flushLogs", 0x20000},
    {527, "getNeighbourPartition", 0x20000},
    {528, "setModuleName", 0x20000},
    {530, "getWipeParams", 0x20000},
    {531, "getWipeETA", 0x20000},
    {546, "wipeAdvanced", 0x40001},
    {532, "getArchiveDirectory", 0x20000},
    {533, "getBadBlockMaps", 0x20000},
    {534, "getNTFSsearchItem", 0x20000},
    {535, "getMailLog", 0x20000},
    {536, "getActFeatures", 0x20000},
    {769, "extractISO", 0x20000},
    {770, "installBootMan", 0xC0001},
    {771, "uninstallBootMan", 0xC0001},
    {772, "getBooManOptions", 0x20000},
    {773, "setBootManOptions", 0x20000},
    {774, "getBootManConfigs", 0x20000},
    {775, "setBootManConfigs", 0x20000},
    {776, "kvtPrepareFiles", 0x20000},
    {777, "kvtInstallFiles", 0x20000},
    {778, "kvtRestoreFiles", 0x20000},
    {779, "kvtInstallConfigBM", 0x20000},
    {318, "rearrangeArchive", 0xC0000},
    {537, "compactMFT", 0x40001},
    {538, "getVolumeClustersMap", 0x20000},
    {539, "CorrectBootIni", 0x40000},
    {540, "CorrectBCD", 0x40000},
    {541, "getDeviceFreeSpace", 0x20000},
    {548, "redistributePartition", 0x40000},
    {549, "makeUniversalRestoreChanges", 0x40001},
    {333, "isThereBV", 0x20000},
    {334, "deleteBV", 0x40001},
    {335, "updateArcPathInDB", 0x20000},
};

CActCodeTable* g_table = nullptr;
ZHandle g_tableHandle = kNullHandle;
constexpr std::uint32_t kTableKind = zkind::Make(zkind::kStep, 0x200);
char g_fallbackComment[128];

}  // namespace

const char* CActCode::GetComment() const {
  const char* text = getActCodeComment(m_code);
  if (text && *text) return text;
  std::snprintf(g_fallbackComment, sizeof g_fallbackComment, "actcode %x (name unknown)",
                static_cast<unsigned>(m_code));
  return g_fallbackComment;
}

CActCodeTable::CActCodeTable() {
  for (const ActRow& r : kActRows) Add(r.code, r.name, r.flags);
}

CActCodeTable::~CActCodeTable() {
  for (std::uint32_t i = 0; i < m_count; ++i) delete m_rows[i];
}

void CActCodeTable::Add(ActCode code, const char* name, std::uint32_t flags) {
  if (m_count >= kCapacity) return;
  CActCode* row = new (std::nothrow) CActCode(code, name, flags);
  if (row) m_rows[m_count++] = row;
}

CActCode* CActCodeTable::Find(ActCode code) const {
  for (std::uint32_t i = 0; i < m_count; ++i)
    if (m_rows[i]->m_code == code) return m_rows[i];
  return nullptr;
}

CActCode* CActCodeTable::Get(ActCode code) const {
  CActCode* row = Find(code);
  return row ? row : Find(-1);
}

char* CActCodeTable::FormatAnswers() const {
  constexpr std::size_t kWork = 16384;
  char work[kWork];
  std::size_t used = 0;
  work[0] = 0;
  for (std::uint32_t i = 0; i < m_count; ++i) {
    const CActCode* row = m_rows[i];
    if (row->GetCode() == -1 || row->GetFlags() == row->GetDefault()) continue;
    int n = std::snprintf(work + used, kWork - used, "%d:%d,", row->GetCode(),
                          static_cast<int>(row->GetFlags() & 0xFFFFu));
    if (n < 0 || static_cast<std::size_t>(n) >= kWork - used) {
      work[used] = 0;  // a pair that does not fit is left out whole
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  char* out = new (std::nothrow) char[used + 1];
  if (out) std::memcpy(out, work, used + 1);
  return out;
}

void CActCodeTable::ParseAnswers(const char* text) {
  if (!text) return;
  char buf[kParseLimit + 1] = {};
  std::strncpy(buf, text, kParseLimit);
  const char* p = buf;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return;
    std::uint32_t code = 0;
    while (IsAsciiDigit(*p)) code = code * 10 + static_cast<std::uint32_t>(*p++ - '0');
    if (*p != ':') return;
    ++p;
    if (!*p) return;
    std::uint32_t value = 0;
    while (IsAsciiDigit(*p)) value = (value * 10 + static_cast<std::uint32_t>(*p++ - '0')) % 65536u;
    if (*p) ++p;
    if (CActCode* row = Find(static_cast<ActCode>(code))) row->SetValue(static_cast<int>(value));
  }
}

CActCodeTable* GetActCodeTable(bool noCreate) {
  if (!g_table && !noCreate) g_table = new (std::nothrow) CActCodeTable();
  return g_table;
}

void FreeActCodeTable() {
  if (g_tableHandle != kNullHandle) CHandleTable::Instance().Remove(g_tableHandle);
  g_tableHandle = kNullHandle;
  delete g_table;
  g_table = nullptr;
}

std::uint32_t ActCodeTableHandle() {
  CActCodeTable* table = GetActCodeTable(false);
  if (!table) return kNullHandle;
  if (g_tableHandle == kNullHandle) g_tableHandle = CHandleTable::Instance().Add(table, kTableKind);
  return g_tableHandle;
}

CActCodeTable* ResolveActCodeTable(std::uint32_t handle) {
  return CHandleTable::Instance().Get<CActCodeTable>(handle, kTableKind);
}
