#include "engine/core/ScriptWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <vector>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/ScriptRecords.h"
#include "engine/core/Step.h"
#include "engine/core/StubAct.h"
#include "engine/core/VolumeFiles.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"
#include "vossel/vossel.h"

namespace {

constexpr EngineError kFileIo = 0x1001B;          // 65563
constexpr EngineError kUnknownFsKind = 0x10013;   // 65555
constexpr std::uint32_t kLayoutBufferSize = 10749;

// ---- the host file ------------------------------------------------------------

// A plain file of the host, created for the owner only: scripts may carry
// what a later unattended run does to the disks.
class CHostScriptFile final : public CNAFile {
 public:
  ~CHostScriptFile() override { CloseFile(); }
  int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t) override {
    if (m_fd >= 0) return -1;
    const bool write = access & kAccessWrite;
    int flags = O_CLOEXEC | (write ? O_WRONLY : O_RDONLY);
    if (disposition == kCreate) flags |= O_CREAT | O_TRUNC;
    m_fd = ::open(path, flags, 0600);
    if (m_fd < 0) return -1;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
      CloseFile();
      return -1;
    }
    // Only a regular file is narrowed (an existing one keeps its mode on
    // truncation) or removed again; a device named as the path is not.
    m_regular = S_ISREG(st.st_mode);
    if (write && m_regular && (st.st_mode & 0777) != 0600 && ::fchmod(m_fd, 0600) != 0) {
      CloseFile();
      return -1;
    }
    m_path = path;
    m_write = write;
    return 0;
  }
  int CloseFile() override {
    if (m_fd < 0) return 0;
    int r = 0;
    if (m_write && m_regular && ::fsync(m_fd) != 0) r = -1;
    if (::close(m_fd) != 0) r = -1;
    m_fd = -1;
    return r;
  }
  int ReadFile(void* buffer, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      const ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    return static_cast<int>(done);
  }
  int ReadFileEx(void*, std::uint32_t, std::uint64_t) override { return -1; }
  int WriteFile(const void* data, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(m_fd, static_cast<const char*>(data) + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::uint32_t>(n);
    }
    return 0;
  }
  int WriteFileEx(const void*, std::uint32_t, std::uint64_t) override { return -1; }
  std::uint64_t GetFilePointer() const override { return 0; }
  int SetFilePointer(std::uint64_t) override { return -1; }
  std::uint64_t GetFileSize() override {
    struct stat st {};
    return m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  std::uint64_t GetMaxFileSize() const override { return ~std::uint64_t{0}; }
  int SetFileSize(std::uint64_t) override { return -1; }
  std::uint64_t GetMediaSize() const override { return 0; }
  int DeleteFile(const char* path) override { return m_regular && m_path == path ? ::unlink(path) : -1; }

 private:
  int m_fd = -1;
  bool m_write = false;
  bool m_regular = false;
  std::string m_path;
};

// A partition of a step's plan is written into only where the disk holds it
// already: one that exists only in the plan covers sectors of something else.
bool OnTheDisk(CVObject* object) {
  if (!IsPartitionObject(object)) return false;
  auto* p = static_cast<CPartitionBase*>(object);
  if (p->IsInFirstStep()) return true;
  const CPartitionBase* origin = p->GetOrigin();
  return origin && origin != p && origin->IsInFirstStep() && origin->GetFirstSector() == p->GetFirstSector() &&
         origin->GetLastSector() == p->GetLastSector();
}

// The file object for the script or its template: a host file, or a file
// inside the request's model object, which needs the volume driver.
EngineError CreateScriptFile(std::uint32_t object, std::unique_ptr<CNAFile>* out) {
  if (object == kNullHandle) {
    out->reset(new (std::nothrow) CHostScriptFile());
    return *out ? zerr::kSuccess : zerr::kCantOpenFile;
  }
  CVObject* o = ResolveVObject(object);
  if (!o || !OnTheDisk(o)) return zerr::kCantOpenFile;
  *out = CreateVolumeFile(o);
  return *out ? zerr::kSuccess : zerr::kCantOpenFile;
}

// A path inside a model object's volume, in the driver's form: a drive
// prefix names the volume the object already is, and backslashes separate
// folders as slashes do.
std::string VolumePath(std::uint32_t object, const std::string& path) {
  if (object == kNullHandle) return path;
  const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
  std::string inside = drive ? path.substr(2) : path;
  std::replace(inside.begin(), inside.end(), '\\', '/');
  return inside;
}

// ---- formatting ---------------------------------------------------------------

__attribute__((format(printf, 1, 2))) std::string Fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), format, again);
    s.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return s;
}

// A message of the message module used as a format; its arguments are the
// ones its standard text takes.
std::string MsgFmt(std::uint32_t number, ...) {
  const char* format = getMessage(number);
  if (!format) return {};
  va_list args;
  va_start(args, number);
  va_list again;
  va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), format, again);
    s.resize(static_cast<std::size_t>(n));
  }
#pragma GCC diagnostic pop
  va_end(args);
  va_end(again);
  return s;
}

std::string Msg(std::uint32_t number) {
  const char* text = getMessage(number);
  return text ? text : "";
}

// %d and %ld of a 32-bit record value: signed 32-bit.
long S32(std::uint32_t v) { return static_cast<long>(static_cast<std::int32_t>(v)); }
int I32(std::uint32_t v) { return static_cast<int>(static_cast<std::int32_t>(v)); }
long long S64(std::uint64_t v) { return static_cast<long long>(v); }

const char* Comment(std::int32_t code) {
  const char* c = getActCodeComment(code);
  return c ? c : "";
}

// ---- record access --------------------------------------------------------------

// A queued record read with its length: a field past the end marks the view
// bad and reads as zero, so a short record is refused, never over-read.
class CScriptRecordView {
 public:
  CScriptRecordView(const std::uint8_t* data, std::uint32_t length) : m_data(data), m_length(data ? length : 0) {}
  bool Bad() const { return m_bad; }
  void SetBad() { m_bad = true; }
  std::uint32_t Length() const { return m_length; }
  bool Has(std::uint32_t offset, std::uint32_t width) {
    if (std::uint64_t{offset} + width <= m_length) return true;
    m_bad = true;
    return false;
  }
  std::uint8_t U8(std::uint32_t o) { return Has(o, 1) ? m_data[o] : 0; }
  std::uint16_t U16(std::uint32_t o) { return Has(o, 2) ? zbits::GetLE16(m_data + o) : 0; }
  std::uint32_t U32(std::uint32_t o) { return Has(o, 4) ? zbits::GetLE32(m_data + o) : 0; }
  std::uint64_t U64(std::uint32_t o) { return Has(o, 8) ? zbits::GetLE64(m_data + o) : 0; }
  // A zero-terminated text of at most `max` bytes that must start inside
  // the record; it ends at the record's end when no zero comes first.
  std::string Text(std::uint32_t o, std::uint32_t max = 0xFFFFFFFFu) {
    if (!Has(o, 1)) return {};
    std::uint32_t n = 0;
    const std::uint32_t limit = std::min<std::uint64_t>(max, m_length - o);
    while (n < limit && m_data[o + n]) ++n;
    return std::string(reinterpret_cast<const char*>(m_data + o), n);
  }
  ScriptObjectId Id(std::uint32_t o) {
    ScriptObjectId id{};
    if (Has(o, sizeof id) && !LoadRecord(id, m_data + o, sizeof id)) m_bad = true;
    return id;
  }

 private:
  const std::uint8_t* m_data;
  std::uint32_t m_length;
  bool m_bad = false;
};

bool IsWholeDisk(const ScriptObjectId& id) { return id.kind == 8 || id.kind == 9; }

// ---- the writer -------------------------------------------------------------------

class CScriptWriter {
 public:
  CScriptWriter(const std::uint8_t* request, std::uint32_t length) : m_request(request, length) {
    if (!LoadRecord(m_head, request, length)) m_bad = true;
    m_path = VolumePath(m_head.object, m_request.Text(kScriptPathAt));
    m_options = m_head.options;
  }

  EngineError Run(CStep* step);

 private:
  EngineError WriteScript(CStep* step);
  // Every piece goes out through here; the first failure is kept.
  EngineError Write(const std::string& text) {
    if (!m_file || text.empty()) return zerr::kSuccess;
    if (m_file->WriteFile(text.data(), static_cast<std::uint32_t>(text.size())) != 0) return kFileIo;
    return zerr::kSuccess;
  }
  bool Opt(std::uint32_t bit) const { return m_options & bit; }
  // A quoted text from outside, or the refusal of it.
  bool Quote(std::string& out, const std::string& text, bool escapeControls = false) {
    if (AppendQuotedText(out, text, escapeControls)) return true;
    m_refused = true;
    return false;
  }
  // The password text of a record, written only when the caller opted in.
  std::string Secret(const std::string& password) const { return Opt(kScriptWritePasswords) ? password : ""; }

  EngineError WriteHeader();
  std::string ScheduleCondition();
  EngineError WriteSettingsBlock();
  EngineError WriteTrailer();
  EngineError WriteOperation(std::int32_t code, const PendingOp& op);
  EngineError Compose(std::int32_t code, CScriptRecordView& r, std::string& out);

  void PartitionHeader(std::string& out, std::int32_t commentCode, const ScriptObjectId& id);
  void DiskHeader(std::string& out, std::int32_t commentCode, const ScriptObjectId& id);
  void CopyTargetPartition(std::string& out, const ScriptObjectId& id);
  void PartitionSelector(std::string& out, const ScriptObjectId& id);
  void ObjectSelector(std::string& out, const ScriptObjectId& id);
  EngineError ArchiveLocation(std::string& out, const char* name, std::string path, const ScriptObjectId* id,
                              bool cd, std::uint32_t burner, bool date);
  std::string VolumeName(CScriptRecordView& r, std::uint32_t labelAt, std::uint32_t kindAt, bool checkFs);
  EngineError Format(CScriptRecordView& r, std::string& out, std::uint32_t labelAt, std::uint32_t kindAt,
                     std::uint32_t cluster, std::uint32_t root, std::uint32_t boot, bool checkFs);
  EngineError Wipe(CScriptRecordView& r, std::string& out, bool advanced);
  EngineError Restore(CScriptRecordView& r, std::string& out);
  EngineError Backup(CScriptRecordView& r, std::string& out);
  EngineError BackupOptions(CScriptRecordView& r, std::string& out, const std::string& kept);
  EngineError Merge(CScriptRecordView& r, std::string& out);
  EngineError Create(CScriptRecordView& r, std::string& out);
  EngineError KvtOptions(std::int32_t code, CScriptRecordView& r, std::string& out);
  EngineError CyclicBackup(CScriptRecordView& r);

  CScriptRecordView m_request;
  ScriptRequest m_head{};
  std::string m_path;
  std::uint32_t m_options = 0;
  bool m_bad = false;
  bool m_refused = false;
  std::unique_ptr<CNAFile> m_file;
};

// ---- common pieces ----------------------------------------------------------------

void CScriptWriter::PartitionHeader(std::string& out, std::int32_t code, const ScriptObjectId& id) {
  const char* c = Comment(code);
  if (id.key != 0)
    out += MsgFmt(671, c, c, I32(id.disk), S32(id.key));
  else
    out += MsgFmt(id.flags & 1 ? 669 : 670, c, c, I32(id.disk), I32(id.number));
}

void CScriptWriter::DiskHeader(std::string& out, std::int32_t code, const ScriptObjectId& id) {
  out += MsgFmt(678, Comment(code), I32(id.disk));
}

void CScriptWriter::CopyTargetPartition(std::string& out, const ScriptObjectId& id) {
  if (id.key != 0)
    out += MsgFmt(674, I32(id.disk), S32(id.key));
  else
    out += MsgFmt(id.flags & 1 ? 672 : 673, I32(id.disk), I32(id.number));
}

void CScriptWriter::PartitionSelector(std::string& out, const ScriptObjectId& id) {
  if (id.key != 0)
    out += Fmt("select partition offset %ld\r\n", S32(id.key));
  else if (id.flags & 1)
    out += Fmt("select partition primary %d\r\n", I32(id.number));
  else
    out += Fmt("select partition logical %d\r\n", I32(id.number));
}

void CScriptWriter::ObjectSelector(std::string& out, const ScriptObjectId& id) {
  out += Fmt("select disk %d\r\n", I32(id.disk));
  if (!IsWholeDisk(id)) PartitionSelector(out, id);
}

EngineError CScriptWriter::ArchiveLocation(std::string& out, const char* name, std::string path,
                                           const ScriptObjectId* id, bool cd, std::uint32_t burner, bool date) {
  if (date) {
    const std::size_t dot = path.rfind('.');
    path.insert(dot == std::string::npos ? path.size() : dot, "_$(YEAR)_$(MONTH)$(DAY)");
  }
  if (cd) {
    std::uint8_t probe[6] = {6, 0, 0, 0, 0, 0};
    EngineError e = stubAct(0, 283, probe, sizeof probe);
    if (e != zerr::kSuccess && e != zerr::kNoMemory) return e;
    const std::uint32_t count = probe[4];
    std::vector<std::uint8_t> list(count + 6, 0);
    zbits::PutLE32(list.data(), static_cast<std::uint32_t>(list.size()));
    list[4] = static_cast<std::uint8_t>(count);
    ZRETURN_IF_ERROR(stubAct(0, 283, list.data(), static_cast<std::uint32_t>(list.size())));
    int position = 0;
    for (std::uint32_t i = 0; i < count; ++i)
      if (list[5 + i] == burner) position = static_cast<int>(i);
    out += Fmt("%s = \"cdb://%d/", name, position);
    if (!Quote(out, path)) return zerr::kBadParameter;
    out += "\"\r\n";
    return zerr::kSuccess;
  }
  if (id && id->kind != 0) {
    out += Fmt("%s = \"zynk://hard%d/", name, I32(id->disk));
    if (id->key != 0)
      out += Fmt("partstart%ld", S32(id->key));
    else
      out += Fmt(id->flags & 1 ? "primary%d" : "logical%d", I32(id->number));
  } else {
    out += Fmt("%s = \"", name);
  }
  if (!Quote(out, path)) return zerr::kBadParameter;
  out += "\"\r\n";
  return zerr::kSuccess;
}

std::string CScriptWriter::VolumeName(CScriptRecordView& r, std::uint32_t labelAt, std::uint32_t kindAt, bool checkFs) {
  if (checkFs && !(r.U8(3) & 0x40)) return "UNKNOWN";
  const std::uint8_t kind = r.U8(kindAt);
  if (kind == 6 || kind == 7) return "LINUXSWAP";
  std::string label = r.Text(labelAt, 11);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label.empty() ? "NO NAME" : label;
}

const char* FsWord(std::uint8_t kind) {
  switch (kind) {
    case 0: case 1: return "fat";
    case 2: return "fat32";
    case 3: return "hpfs";
    case 4: return "ntfs";
    case 5: return "linuxext2";
    case 6: return "linuxswap";
    case 7: return "linuxswap2";
    case 8: return "linuxext3";
    case 9: return "linuxreiser";
    case 22: return "backup_vorlane";
    default: return nullptr;
  }
}

EngineError CScriptWriter::Format(CScriptRecordView& r, std::string& out, std::uint32_t labelAt, std::uint32_t kindAt,
                                  std::uint32_t cluster, std::uint32_t root, std::uint32_t boot, bool checkFs) {
  // A kind without a script word would give a command the interpreter
  // cannot read.
  const char* word = FsWord(r.U8(kindAt));
  if (!word) return kUnknownFsKind;
  out += "format \"";
  if (!Quote(out, VolumeName(r, labelAt, kindAt, checkFs))) return zerr::kBadParameter;
  out += "\" /fs = ";
  out += Fmt("%s ", word);
  std::string label = r.Text(labelAt, 11);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  if (!label.empty()) {
    out += "/label = \"";
    if (!Quote(out, label)) return zerr::kBadParameter;
    out += "\" ";
  }
  out += Fmt("/cluster = %d /root = %d /boot = %d\r\n\r\n", I32(cluster), I32(root), I32(boot));
  return zerr::kSuccess;
}

// ---- header, schedule, settings, trailer ----------------------------------------------

EngineError CScriptWriter::WriteHeader() {
  std::string out;
  const std::time_t now = std::time(nullptr);
  char when[64] = {};
  struct tm local {};
  if (::localtime_r(&now, &local)) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &local);
  out += MsgFmt(6, when);
  if (Opt(kScriptSchedule)) out += ScheduleCondition();
  ZRETURN_IF_ERROR(Write(out));
  if (Opt(kScriptSettings)) ZRETURN_IF_ERROR(WriteSettingsBlock());
  return Write(Msg(Opt(kScriptConfirm) ? 661 : 662));
}

std::string CScriptWriter::ScheduleCondition() {
  const ScheduleTrigger& t = m_head.trigger;
  auto u = [](std::uint16_t v) { return static_cast<unsigned>(v); };
  std::string c = Fmt(
      "((year(nowtime) > %u) or\r\n\t((year(nowtime) == %u) and (month(nowtime) > %u)) or\r\n\t((year(nowtime) == "
      "%u) and (month(nowtime) == %u) and (dayofmonth(nowtime) >= %u)))",
      u(t.beginYear), u(t.beginYear), u(t.beginMonth), u(t.beginYear), u(t.beginMonth), u(t.beginDay));
  if (t.flags & 1)
    c += Fmt(
        " and\r\n\t((year(nowtime) < %u) or\r\n\t((year(nowtime) == %u) and (month(nowtime) < %u)) or\r\n\t((year("
        "nowtime) == %u) and (month(nowtime) == %u) and (dayofmonth(nowtime) <= %u)))",
        u(t.endYear), u(t.endYear), u(t.endMonth), u(t.endYear), u(t.endMonth), u(t.endDay));
  auto list = [](std::uint32_t mask, int bits, const char* first, const char* later, int base) {
    std::string s;
    for (int n = 0; n < bits; ++n)
      if (mask & (1u << n)) s += Fmt(s.empty() ? first : later, n + base);
    return s;
  };
  const std::uint16_t dowMask = t.daysOfWeek;
  const std::string weekdays =
      list(dowMask, 7, "(dayofweek(nowtime) == %d)", " or (dayofweek(nowtime) == %d)", 0);
  // Months are numbered as the begin and end dates number them (January
  // is 1), so both parts of the condition test the same month.
  const std::string months = list(t.months, 12, "(month(nowtime) == %d)", " or (month(nowtime) == %d)", 1);
  const std::uint32_t type = t.type;
  if (type == 2) {
    c += " and\r\n\t(" + weekdays + ")";
  } else if (type == 3) {
    const std::uint32_t dayMask = std::uint32_t{t.typeWord0} | (std::uint32_t{dowMask} << 16);
    const std::string days = list(dayMask, 31, "(dayofmonth(nowtime) == %d)", " or (dayofmonth(nowtime) == %d)", 1);
    c += " and\r\n\t(" + days + ") and\r\n\t(" + months + ")";
  } else if (type == 4) {
    static const char* const kWeeks[] = {
        "(dayofmonth(nowtime) >= 1) and (dayofmonth(nowtime) <= 7)",
        "(dayofmonth(nowtime) >= 8) and (dayofmonth(nowtime) <= 14)",
        "(dayofmonth(nowtime) >= 15) and (dayofmonth(nowtime) <= 21)",
        "(dayofmonth(nowtime) >= 22) and (dayofmonth(nowtime) <= 28)",
        "(dayofmonth(nowtime) >= 29)",
    };
    const std::uint16_t week = t.typeWord0;
    const std::string w = week >= 1 && week <= 5 ? kWeeks[week - 1] : "";
    c += " and\r\n\t(" + w + ") and\r\n\t(" + weekdays + ") and\r\n\t(" + months + ")";
  }
  return "if (not(" + c + "))\r\nthen\r\n\texit(0)\r\nendif\r\n\r\n";
}

EngineError CScriptWriter::WriteSettingsBlock() {
  std::vector<std::uint8_t> buffer(kLayoutBufferSize, 0);
  ZRETURN_IF_ERROR(stubAct(0, 4, buffer.data(), kLayoutBufferSize));
  CScriptRecordView s(buffer.data(), kLayoutBufferSize);
  auto on = [&](std::uint32_t at) { return s.U8(at) ? "on" : "off"; };
  std::string out = "// Settings block\r\nsettings\r\n";
  out += Fmt("\tsurfacetest %s\r\n", on(0));
  out += Fmt("\tverify %s\r\n", on(1));
  out += Fmt("\tcopyonetoone %s\r\n", on(2));
  out += Fmt("\thddrawprocess %s\r\n", s.U8(38) & 1 ? "on" : "off");
  out += Fmt("\tallow64kcluster %s\r\n", on(3));
  out += Fmt("\tdonothidetarget %s\r\n", on(4));
  out += Fmt("\tcopyinsteadofmove %s\r\n", on(5));
  out += Fmt("\tbigdrives %s\r\n", on(6));
  out += Fmt("\tcompressionlevel %d\r\n", s.U8(7));
  out += Fmt("\tsidafterdisk %s\r\n", on(8));
  out += Fmt("\tsidafterpartition %s\r\n", on(9));
  out += Fmt("\tdefaultsidchanger %s\r\n", on(10));
  out += Fmt("\tnodellabel %s\r\n", on(11));
  out += Fmt("\ttimeshift %d\r\n", static_cast<int>(static_cast<std::int16_t>(s.U16(12))));
  out += Fmt("\toemcodepage %d\r\n", static_cast<int>(s.U16(14)));
  out += Fmt("\ttimezone %d\r\n", s.U8(16));
  out += Fmt("\tlangnumber %d\r\n", s.U8(18));
  out += Fmt("\tslavecfg %s\r\n", on(20));
  out += Fmt("\tnotforslave %s\r\n", on(21));
  out += Fmt("\tenablerestart %s\r\n", on(22));
  out += Fmt("\tenablevirtualdb %s\r\n", on(23));
  out += Fmt("\tautoconverttofat32 %s\r\n", on(30));
  out += "\tsidparams \"";
  if (!Quote(out, s.Text(811, 128))) return zerr::kBadParameter;
  out += "\"\r\n\tbootcdiso \"";
  if (!Quote(out, s.Text(1709, 256))) return zerr::kBadParameter;
  out += "\"\r\n";
  switch (s.U8(37) & 7) {
    case 4: out += "\thotbackup optional\r\n"; break;
    case 5: out += "\thotbackup lockimpossible\r\n"; break;
    case 6: out += "\thotbackup always\r\n"; break;
    case 7: break;
    default: out += "\thotbackup never\r\n"; break;
  }
  out += Fmt("\ttempdrive %c\r\n", static_cast<char>('C' + (s.U8(36) >> 3)));
  out += "endsettings\r\n\r\n";
  return Write(out);
}

EngineError CScriptWriter::WriteTrailer() {
  std::string out;
  if (!Opt(kScriptApplyEach)) out += Msg(664);
  if (Opt(kScriptCheckEach) && !Opt(kScriptApplyEach)) out += Msg(667);
  if (Opt(kScriptShutdown)) out += Msg(665);
  out += Msg(666);
  if (Opt(kScriptCheckEach)) out += Msg(663);
  return Write(out);
}

// ---- the operations ---------------------------------------------------------------

EngineError CScriptWriter::WriteOperation(std::int32_t code, const PendingOp& op) {
  CScriptRecordView r(op.record, op.length);
  if (code == 274 && m_head.cyclic != 0) {
    ZRETURN_IF_ERROR(CyclicBackup(r));
    std::string trailer;
    if (Opt(kScriptCheckEach)) trailer += Msg(667);
    if (Opt(kScriptApplyEach)) trailer += Msg(664);
    if (Opt(kScriptCheckEach) && Opt(kScriptApplyEach)) trailer += Msg(667);
    return Write(trailer);
  }
  std::string out;
  m_refused = false;
  EngineError e = Compose(code, r, out);
  if (e == kNotSupported) {
    // A queued action the script language has no command for.
    out = MsgFmt(668, Comment(code));
    if (Opt(kScriptCheckEach)) out += Msg(667);
    return Write(out);
  }
  if (e == zerr::kSuccess && (r.Bad() || m_refused)) e = zerr::kBadParameter;
  if (e != zerr::kSuccess) return e;
  if (code != 776) {
    if (Opt(kScriptCheckEach)) out += Msg(667);
    if (Opt(kScriptApplyEach)) out += Msg(664);
    if (Opt(kScriptCheckEach) && Opt(kScriptApplyEach)) out += Msg(667);
  }
  return Write(out);
}

EngineError CScriptWriter::Compose(std::int32_t code, CScriptRecordView& r, std::string& out) {
  constexpr const char* kEnd = "\r\n\r\n";
  switch (code) {
    case 33:
      DiskHeader(out, 33, r.Id(53));
      out += MsgFmt(679, I32(r.Id(209).disk));
      out += "copydisk";
      if (r.U8(3) & 0x02) out += " no_freespaces";
      if (r.U8(2) & 0x80) out += Fmt(" proportional %ld", S32(r.U32(8) / 2));
      out += kEnd;
      return zerr::kSuccess;
    case 43:
      DiskHeader(out, 43, r.Id(12));
      out += "update mbr";
      out += kEnd;
      return zerr::kSuccess;
    case 81:
      PartitionHeader(out, 81, r.Id(141));
      out += "delete \"";
      if (!Quote(out, VolumeName(r, 42, 53, true))) return zerr::kBadParameter;
      out += "\"\r\n\r\n";
      return zerr::kSuccess;
    case 82:
      PartitionHeader(out, 82, r.Id(141));
      out += r.U8(2) & 1 ? "set active\r\n" : "set inactive\r\n";
      out += r.U8(2) & 2 ? "hide\r\n\r\n" : "unhide\r\n\r\n";
      return zerr::kSuccess;
    case 84:
      PartitionHeader(out, 84, r.Id(141));
      return Format(r, out, 42, 53, r.U8(40), r.U32(36), r.U16(34), true);
    case 516:
      PartitionHeader(out, 516, r.Id(4));
      return Format(r, out, 214, 165, r.U32(166), r.U32(190), r.U32(178), false);
    case 87:
      PartitionHeader(out, 87, r.Id(141));
      if (r.U8(3) & 1) out += Fmt("resize left boundary %ld\r\n", S32(r.U32(116)));
      out += Fmt("resize %ld\r\n\r\n", S32(r.U32(20) / 2));
      return zerr::kSuccess;
    case 88:
    case 121:
      PartitionHeader(out, 88, r.Id(141));
      CopyTargetPartition(out, r.Id(297));
      out += r.U8(3) & 0x80 ? "move" : "copy";
      if (r.U32(116) != 0)
        out += Fmt(" /position = %ld", S32(r.U32(116)));
      else
        out += r.U8(4) & 1 ? " /position = beginning" : " /position = end";
      if (r.U8(4) & 2) out += Fmt(" /size = %ld", S32(r.U32(20) / 2));
      out += kEnd;
      return zerr::kSuccess;
    case 103:
      PartitionHeader(out, 103, r.Id(9));
      if (r.U8(174) == 1) {
        out += "umount";
      } else {
        out += "mount \"";
        if (!Quote(out, r.Text(175))) return zerr::kBadParameter;
        out += "\"";
      }
      out += kEnd;
      return zerr::kSuccess;
    case 105:
    case 521: {
      PartitionHeader(out, code, r.Id(code == 105 ? 141 : 4));
      const std::uint8_t kind = r.U8(code == 105 ? 53 : 169);
      if (kind > 4) return kUnknownFsKind;
      out += "convert to ";
      out += Fmt("%s\r\n\r\n", FsWord(kind));
      return zerr::kSuccess;
    }
    case 107:
      PartitionHeader(out, 107, r.Id(141));
      out += Fmt("resize cluster %d\r\n\r\n", r.U8(40));
      return zerr::kSuccess;
    case 108:
      PartitionHeader(out, 108, r.Id(141));
      out += Fmt("resize root %d\r\n\r\n", I32(r.U32(36)));
      return zerr::kSuccess;
    case 109:
      PartitionHeader(out, 109, r.Id(141));
      out += Fmt("resize boot %d\r\n\r\n", r.U16(34));
      return zerr::kSuccess;
    case 111:
    case 112:
      PartitionHeader(out, code, r.Id(141));
      out += code == 111 ? "convert to primary\r\n\r\n" : "convert to logical\r\n\r\n";
      return zerr::kSuccess;
    case 113:
      PartitionHeader(out, 113, r.Id(12));
      out += Fmt("serial /setserial = %s\r\n\r\n", Fmt("%ld", S32(r.U32(1009))).c_str());
      return zerr::kSuccess;
    case 117:
      PartitionHeader(out, 117, r.Id(12));
      out += "check\r\n\r\n";
      return zerr::kSuccess;
    case 118:
      PartitionHeader(out, 118, r.Id(8));
      out += "surfacetest\r\n\r\n";
      return zerr::kSuccess;
    case 119:
      PartitionHeader(out, 119, r.Id(12));
      out += Fmt("partitionid /setid = 0x%x\r\n\r\n", static_cast<unsigned>(r.U8(344)));
      return zerr::kSuccess;
    case 265:
      PartitionHeader(out, 265, r.Id(12));
      out += "label /setlabel = \"";
      if (!Quote(out, r.Text(168))) return zerr::kBadParameter;
      out += "\"\r\n\r\n";
      return zerr::kSuccess;
    case 269:
    case 546:
      return Wipe(r, out, code == 546);
    case 272:
      return Restore(r, out);
    case 274:
      return Backup(r, out);
    case 281:
      return Merge(r, out);
    case 287: {
      const ScriptObjectId id = r.Id(8);
      out += "// Change SID\r\n";
      ObjectSelector(out, id);
      out += IsWholeDisk(id) ? "sid disk" : "sid";
      out += " \"";
      if (r.U32(0) != 165 && !Quote(out, r.Text(164))) return zerr::kBadParameter;
      out += "\"";
      out += kEnd;
      return zerr::kSuccess;
    }
    case 291:
      DiskHeader(out, 291, r.Id(20));
      out += "set_slots";
      for (std::uint32_t i = 0; i < 4; ++i) {
        const ScriptObjectId slot = r.Id(176 + 156 * i);
        out += Fmt(" slot%d=", static_cast<int>(i));
        out += slot.kind != 0 ? Fmt("%d", I32(slot.number)) : std::string("free");
      }
      out += kEnd;
      return zerr::kSuccess;
    case 299:
      PartitionHeader(out, 299, r.Id(12));
      CopyTargetPartition(out, r.Id(168));
      out += "merge \"";
      if (!Quote(out, r.Text(324))) return zerr::kBadParameter;
      out += "\"";
      out += kEnd;
      return zerr::kSuccess;
    case 303:
      DiskHeader(out, 303, r.Id(12));
      out += Fmt("convert /primary=%d", r.U8(4));
      out += kEnd;
      return zerr::kSuccess;
    case 327:
      PartitionHeader(out, 327, r.Id(4));
      out += "fixfs";
      if (r.U8(160) & 1) out += " fix_errors";
      if (r.U8(160) & 2) out += " check_bads";
      out += kEnd;
      return zerr::kSuccess;
    case 513: {
      PartitionHeader(out, 513, r.Id(24));
      out += "move ";
      out += Fmt("/size = %lld", S64(r.U64(12) / 2));
      out += Fmt(" /position = %lld", S64(r.U64(4)));
      const std::uint8_t b0 = r.U8(0), b1 = r.U8(1);
      if (b0 & 0x10) out += " move_left";
      if (b0 & 0x08) out += " move_right";
      if (b0 & 0x20) out += " move_resize";
      if (b0 & 0x40) out += " auto_resize_extended";
      if (b1 & 0x01) out += " move_shift_extended_start_max";
      if (b0 & 0x80) out += " move_shift_extended_start_min";
      if (b1 & 0x04) out += " move_shift_extended_end_max";
      if (b1 & 0x02) out += " move_shift_extended_end_min";
      out += kEnd;
      return zerr::kSuccess;
    }
    case 515:
      return Create(r, out);
    case 519: {
      PartitionHeader(out, 519, r.Id(0));
      const std::uint32_t w = r.U32(160);
      if (w & 0x400) {
        out += "defragment mft";
      } else {
        out += "defragment partition";
        static const struct {
          std::uint32_t bit;
          const char* text;
        } kSorts[] = {{0x200, "\r\n\tskip swap"},
                      {0x1, "\r\n\tsort time ascending"},
                      {0x2, "\r\n\tsort time asis"},
                      {0x4, "\r\n\tsort time descending"},
                      {0x8, "\r\n\tsort largest first"},
                      {0x10, "\r\n\tsort largest asis"},
                      {0x20, "\r\n\tsort largest last"},
                      {0x40, "\r\n\tsort directories first"},
                      {0x80, "\r\n\tsort directories asis"},
                      {0x100, "\r\n\tsort directories last"}};
        for (const auto& s : kSorts)
          if (w & s.bit) out += s.text;
        if (r.U32(164) != 0) out += Fmt("\r\n\tclusters_map_size = %lu", static_cast<unsigned long>(r.U32(164)));
      }
      out += kEnd;
      return zerr::kSuccess;
    }
    case 537:
      PartitionHeader(out, 537, r.Id(0));
      out += "compact mft";
      if (r.U8(160) & 2) out += " truncate_unused_records";
      if (r.U8(160) & 1) out += " move_records";
      out += kEnd;
      return zerr::kSuccess;
    case 539:
    case 540:
      DiskHeader(out, code, r.Id(12));
      out += code == 539 ? "fix_bootini" : "fix_bcd";
      out += kEnd;
      return zerr::kSuccess;
    case 776:
      return KvtOptions(776, r, out);
    case 777:
    case 779:
      out += "print \"";
      out += Comment(code);
      out += "\"\r\nprint \"\"\r\n";
      out += code == 777 ? "kvt install\r\n\r\n" : "bm install\r\n\r\n";
      return zerr::kSuccess;
    case 778: {
      // The options only describe what is undone; their faults do not stop
      // the uninstall.
      std::string options;
      const bool refused = m_refused;
      if (KvtOptions(778, r, options) == zerr::kSuccess && !m_refused) out += options;
      m_refused = refused;
      out += "kvt uninstall\r\n\r\n";
      return zerr::kSuccess;
    }
    case 780:
      ZRETURN_IF_ERROR(KvtOptions(780, r, out));
      for (std::int32_t c : {777, 779}) {
        out += "print \"";
        out += Comment(c);
        out += "\"\r\nprint \"\"\r\n";
        out += c == 777 ? "kvt install\r\n\r\n" : "bm install\r\n\r\n";
      }
      return zerr::kSuccess;
    default:
      return kNotSupported;
  }
}

EngineError CScriptWriter::Wipe(CScriptRecordView& r, std::string& out, bool advanced) {
  const ScriptObjectId id = r.Id(4);
  out += "// Wipe\r\n";
  ObjectSelector(out, id);
  const bool wipe = advanced ? r.U32(166) != 0 : (r.U8(163) & 1) != 0;
  if (wipe) {
    out += IsWholeDisk(id) ? "wipe disk" : "wipe";
  } else {
    if (IsWholeDisk(id)) return zerr::kInvalidForObject;
    out += "clear";
  }
  if (!advanced) {
    out += Fmt(" mask = %d pass = %d", r.U8(160), r.U8(161));
    if (r.U8(163) & 2) out += Fmt(" percents = %d", r.U8(162));
  } else {
    static const char* const kMethods[] = {"US_DOD",       "US_NAVY_RLL",        "US_NAVY_MFM", "BRITISH_HMG_INFOSEC",
                                           "GERMAN_VSLTR", "AUSTRALIAN_ASCI_33", "RUSSIAN_GOST", "GUTTMANS",
                                           "SCHNEIERS",    "VANDRELS"};
    const std::uint32_t method = r.U32(160);
    if (method > 9) return zerr::kBadParameter;
    out += Fmt(" method = %s", kMethods[method]);
    if (r.U16(164) != 0) out += Fmt(" verify = %d", r.U16(164));
  }
  out += "\r\n\r\n";
  return zerr::kSuccess;
}

// The file name of the archive reference at 204 of a queued restore: a
// 16-bit length, the volume id at 4, the label from 164, then the name.
bool ReferenceFileName(CScriptRecordView& r, std::string* name) {
  constexpr std::uint32_t kRefAt = 204, kLabelAt = 164;
  const std::uint32_t refLength = r.U16(kRefAt);
  if (r.Bad() || refLength <= kLabelAt || !r.Has(kRefAt, refLength)) return false;
  const std::string label = r.Text(kRefAt + kLabelAt, refLength - kLabelAt);
  const std::uint32_t nameAt = kLabelAt + static_cast<std::uint32_t>(label.size()) + 1;
  if (nameAt >= refLength) return false;
  *name = r.Text(kRefAt + nameAt, refLength - nameAt);
  return true;
}

EngineError CScriptWriter::Restore(CScriptRecordView& r, std::string& out) {
  std::string path;
  if (!ReferenceFileName(r, &path)) return zerr::kBadParameter;
  out += "// Restore\r\n";
  const ScriptObjectId holder = r.Id(208);
  ZRETURN_IF_ERROR(ArchiveLocation(out, "img", path, &holder, false, 0, false));
  const std::uint8_t archiveKind = r.U8(206);
  const ScriptObjectId target = r.Id(32);
  if (archiveKind == 8) {
    out += Fmt("select mbr %d\r\n", I32(target.disk));
  } else if (archiveKind == 9) {
    out += Fmt("select first track %d\r\n", I32(target.disk));
  } else if (target.kind == 0) {
    out += "select image all\r\n";
  } else if (IsWholeDisk(target)) {
    out += Fmt("select disk %d\r\n", I32(target.disk));
    out += "delete all\r\nselect image all\r\n";
  } else {
    out += Fmt("select disk %d\r\n", I32(target.disk));
    PartitionSelector(out, target);
    out += "select image all\r\n";
    if (r.U32(28) != 0) out += Fmt("resize image %ld\r\n", S32(r.U32(28) / 2));
  }
  const std::uint32_t flags = r.U32(16);
  const std::string password = r.Text(188, 16);
  const std::uint32_t start = r.U32(24);
  const bool autoResize = r.U8(20) & 1;
  if ((flags & 3) || !password.empty() || start != 0 || autoResize) {
    out += "options\r\n";
    if (flags & 2) out += "\tcbs\r\n";
    if (flags & 1) out += "\trav = 1\r\n";
    if (!password.empty()) {
      out += "\tpwd = \"";
      if (!Quote(out, Secret(password))) return zerr::kBadParameter;
      out += "\"\r\n";
    }
    if (start != 0) out += Fmt("\tstart = %ld\r\n", S32(start));
    if (autoResize) out += "\tautoresize\r\n";
  }
  out += "restore\r\n\r\n";
  return zerr::kSuccess;
}

// A text a record names by its offset: 0 for none, else inside the record
// after the fixed fields.
bool OffsetText(CScriptRecordView& r, std::uint32_t wordAt, std::string* text) {
  constexpr std::uint32_t kFixedPart = 1210;
  const std::uint32_t at = r.U32(wordAt);
  text->clear();
  if (r.Bad()) return false;
  if (at == 0) return true;
  if (at < kFixedPart || at >= r.Length()) return false;
  *text = r.Text(at);
  return true;
}

EngineError CScriptWriter::Backup(CScriptRecordView& r, std::string& out) {
  const std::uint32_t flags = r.U32(16);
  out += "// Backup\r\n";
  const ScriptObjectId target = r.Id(882);
  ZRETURN_IF_ERROR(
      ArchiveLocation(out, "img", r.Text(1210), &target, flags & 0x200, r.U32(176), flags & 0x400000));
  if (flags & 0x10000) {
    std::string base;
    if (!OffsetText(r, 1202, &base)) return zerr::kBadParameter;
    const ScriptObjectId baseHolder = r.Id(1038);
    ZRETURN_IF_ERROR(ArchiveLocation(out, "base", base, &baseHolder, false, 0, false));
  }
  const ScriptObjectId source = r.Id(726);
  if (flags & 0x800) {
    out += Fmt("select mbr %d\r\n", I32(source.disk));
  } else if (flags & 0x1000) {
    out += Fmt("select first track %d\r\n", I32(source.disk));
  } else {
    ObjectSelector(out, source);
    if (IsWholeDisk(source)) out += "select partitions all\r\n";
  }
  ZRETURN_IF_ERROR(BackupOptions(r, out, {}));
  out += "\r\n";
  return zerr::kSuccess;
}

EngineError CScriptWriter::BackupOptions(CScriptRecordView& r, std::string& out, const std::string& kept) {
  const std::uint32_t flags = r.U32(16);
  out += "options\r\n";
  out += Fmt("\tcmp = %d\r\n", I32(r.U32(24)));
  if (r.U32(28) != 0) out += Fmt("\tmfs = %d\r\n", I32(r.U32(28) / 2));
  const std::string password = r.Text(32, 16);
  if (!password.empty()) {
    out += "\tpwd = \"";
    if (!Quote(out, Secret(password))) return zerr::kBadParameter;
    out += "\"\r\n";
  }
  if (r.U8(20) & 4)
    out += "\thddrawprocess\r\n";
  else if (flags & 0x40)
    out += "\tcas\r\n";
  if (flags & 0x200000) out += "\tnotempfiles\r\n";
  if (flags & 0x100000) out += "\tnosignature\r\n";
  std::string comment;
  if (!OffsetText(r, 1206, &comment)) return zerr::kBadParameter;
  if (!comment.empty()) {
    out += "\tlabel = \"";
    if (!Quote(out, comment, true)) return zerr::kBadParameter;
    out += "\"\r\n";
  }
  if ((flags & 0x400) || !Opt(kScriptConfirm)) out += "\tautonames\r\n";
  if (flags & 0x10000) {
    out += "\tbase_pwd = \"";
    if (!Quote(out, Secret(password))) return zerr::kBadParameter;
    out += "\"\r\n";
  }
  const std::uint32_t hot = r.U32(712);
  const char* hotWord = hot == 4 ? "optional" : hot == 5 ? "lockimpossible" : hot == 6 ? "always" : nullptr;
  if (hotWord) out += Fmt("\thotbackup %s\r\n\ttempdrive %c\r\n", hotWord, static_cast<char>(r.U8(716)));
  if (r.U8(20) & 2) out += "\tusevss\r\n";
  out += kept;
  // The exclusion list travels as the handle of a registered caller buffer.
  const ZHandle list = r.U32(1198);
  if (!r.Bad() && list != kNullHandle) {
    ZRecordBuffer* buffer = ResolveBuffer(list);
    if (!buffer || (!buffer->data && buffer->capacity)) return zerr::kBadParameter;
    CScriptRecordView texts(static_cast<const std::uint8_t*>(buffer->data), buffer->capacity);
    std::uint32_t at = 0;
    while (at < texts.Length()) {
      const std::string item = texts.Text(at);
      if (item.empty()) break;
      out += "\texclude = \"";
      if (!Quote(out, item)) return zerr::kBadParameter;
      out += "\"\r\n";
      at += static_cast<std::uint32_t>(item.size()) + 1;
    }
  }
  out += "store\r\n";
  return zerr::kSuccess;
}

EngineError CScriptWriter::Merge(CScriptRecordView& r, std::string& out) {
  out += "// Merge archives into one archive\r\n";
  const ScriptObjectId holder = r.Id(12);
  const bool date = r.U32(172) != 0;
  std::uint32_t at = 320;
  while (r.Has(at, 1)) {
    const std::string item = r.Text(at);
    if (item.empty()) break;
    ZRETURN_IF_ERROR(ArchiveLocation(out, "img", item, &holder, false, 0, date));
    at += static_cast<std::uint32_t>(item.size()) + 1;
  }
  if (r.Bad()) return zerr::kBadParameter;
  const std::string password = r.Text(176, 16);
  const std::string label = r.Text(192, 128);
  if (!password.empty() || !label.empty()) {
    out += "options\r\n";
    if (!password.empty()) {
      out += "\tpwd = \"";
      if (!Quote(out, Secret(password))) return zerr::kBadParameter;
      out += "\"\r\n";
    }
    if (!label.empty()) {
      out += "\tlabel = \"";
      if (!Quote(out, label)) return zerr::kBadParameter;
      out += "\"\r\n";
    }
  }
  out += "store complex\r\n\r\n";
  return zerr::kSuccess;
}

std::string KeyName(std::uint8_t scan, const char* other) {
  if (scan >= 59 && scan <= 68) return Fmt("KEY_F%d", scan - 58);
  if (scan >= 133 && scan <= 134) return Fmt("KEY_F%d", scan - 122);
  return other;
}

EngineError CScriptWriter::Create(CScriptRecordView& r, std::string& out) {
  PartitionHeader(out, 515, r.Id(24));
  const std::uint8_t f = r.U8(180);
  const bool bootableVorlane = (f & 0x18) == 0x18;
  if (bootableVorlane && r.U32(1314) != 0) {
    out += "bm options\n";
    out += Fmt("      timeout = %d\n", r.U16(1318) * 1000 / 18);
    out += "      key     = " + KeyName(r.U8(1322), "KEY_F1");
    out += "\n      message = \"";
    if (!Quote(out, r.Text(1323))) return zerr::kBadParameter;
    out += "\"\n     endoptions\n";
  }
  out += Fmt("create /fs = %s ", f & 0x01 ? "extended" : f & 0x08 ? "backup_vorlane" : "unformatted");
  if (bootableVorlane) out += "/boot = on ";
  out += Fmt("/position = %lld ", S64(r.U64(0)));
  out += Fmt("/size = %lld", S64(r.U64(8) / 2));
  if (f & 0x40) out += " asis";
  if (f & 0x01)
    out += " /type = extended";
  else if (f & 0x02)
    out += " /type = primary";
  else if (f & 0x04)
    out += " /type = logical";
  if (f & 0x20) out += " auto_resize_extended";
  out += "\r\n\r\n";
  return zerr::kSuccess;
}

EngineError CScriptWriter::KvtOptions(std::int32_t code, CScriptRecordView& r, std::string& out) {
  static const char* const kScenarios[] = {"KVT_SCENARIO_REBOOT", "KVT_SCENARIO_BOOT", "KVT_SCENARIO_ALL"};
  static const char* const kSystems[] = {"KVT_OS_DOS", "KVT_OS_LINUX", "KVT_OS_ALL"};
  PartitionHeader(out, code, r.Id(438));
  out += "\r\nkvt options\r\n";
  const std::uint32_t scenario = r.U32(0), system = r.U32(4);
  if (scenario < 1 || scenario > 3) return zerr::kBadParameter;
  out += Fmt("      kvt_scenario_type = %s\r\n", kScenarios[scenario - 1]);
  if (system < 1 || system > 3) return zerr::kBadParameter;
  out += Fmt("      kvt_os_type       = %s\r\n", kSystems[system - 1]);
  out += "      kvt_source_iso    = \"";
  if (!Quote(out, r.Text(173, 260))) return zerr::kBadParameter;
  out += "\"\r\n      kvt_install_dir   = \"";
  if (r.U8(433)) out += "zynk://(select)";
  if (!Quote(out, r.Text(594, 260))) return zerr::kBadParameter;
  out += "\"\r\n";
  if (r.U32(1130) != 0) {
    if (r.U16(1134) != 0) out += Fmt("      timeout           = %d\r\n", r.U16(1134) * 1000 / 18);
    const std::uint8_t scan = r.U8(1138);
    if (scan != 0) out += "      key               = " + KeyName(scan, "KEY_LALT") + "\r\n";
    const std::string message = r.Text(1139);
    if (!message.empty()) {
      out += "      message           = \"";
      if (!Quote(out, message)) return zerr::kBadParameter;
      out += "\"\r\n";
    }
  }
  out += "    endoptions\r\n\r\n";
  return zerr::kSuccess;
}

// ---- the cyclic-backup template ---------------------------------------------------

// Overwrites the text from `at` with `value` and blanks the rest of the
// line up to a comment, a line end or the end of the text.
void OverwriteAndBlank(std::string& text, std::size_t at, const std::string& value) {
  text.replace(at, std::min(value.size(), text.size() - at), value);
  for (std::size_t i = at + value.size(); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '\r' || c == '\n') break;
    text[i] = ' ';
  }
}

bool StartsWithAny(const std::string& word) {
  static const char* const kDropped[] = {
      "options", "cmp",     "mfs",      "pwd",     "hddrawprocess", "cas",     "notempfiles", "nosignature",
      "label",   "autonames", "hotbackup", "tempdrive", "usevss",     "store",   "OPTIONS",     "CMP",
      "MFS",     "PWD",     "HDDRAWPROCESS", "CAS", "NOTEMPFILES",  "NOSIGNATURE", "LABEL",   "AUTONAMES",
      "HOTBACKUP", "TEMPDRIVE", "USEVSS",  "STORE"};
  for (const char* d : kDropped)
    if (word.compare(0, std::strlen(d), d) == 0) return true;
  return false;
}

// The lines of a template's options block that the generated options do
// not replace.
std::string KeptLines(const std::string& block) {
  std::string kept;
  std::size_t i = 0;
  while (i < block.size()) {
    const std::size_t start = i;
    while (i < block.size() && block[i] != '\r' && block[i] != '\n') ++i;
    while (i < block.size() && (block[i] == '\r' || block[i] == '\n')) ++i;
    const std::string line = block.substr(start, i - start);
    std::size_t w = 0;
    while (w < line.size() && (line[w] == ' ' || line[w] == '\t')) ++w;
    std::string word;
    while (w < line.size() && word.size() < 149 &&
           ((line[w] >= 'a' && line[w] <= 'z') || (line[w] >= 'A' && line[w] <= 'Z')))
      word += line[w++];
    if (word.empty() || StartsWithAny(word)) continue;
    kept += line;
    if (kept.back() != '\r' && kept.back() != '\n') kept += "\r\n";
  }
  return kept;
}

EngineError CScriptWriter::CyclicBackup(CScriptRecordView& r) {
  std::size_t cut = m_path.rfind('/');
  if (cut == std::string::npos) cut = m_path.rfind('\\');
  if (m_path.empty() || cut == std::string::npos) return zerr::kBadParameter;
  const std::string templatePath = m_path.substr(0, cut + 1) + "CYCLBCKP.QTV";

  std::unique_ptr<CNAFile> file;
  ZRETURN_IF_ERROR(CreateScriptFile(m_head.object, &file));
  if (file->OpenCreateFile(templatePath.c_str(), CNAFile::kOpenExisting, CNAFile::kAccessRead, 0) != 0)
    return zerr::kCantOpenFile;
  const std::uint64_t size = file->GetFileSize();
  if (size == 0) return zerr::kReadFile;
  if (size > 0x1000000) return zerr::kNoMemory;  // a script, not a disk image
  std::string text(static_cast<std::size_t>(size), '\0');
  if (file->ReadFile(text.data(), static_cast<std::uint32_t>(size)) != static_cast<int>(size)) return kFileIo;
  file->CloseFile();
  file.reset();

  const struct {
    const char* name;
    std::uint32_t value;
  } kParams[] = {{"PARAMETER(workmode)", m_head.workmode}, {"PARAMETER(dsk)", m_head.dsk},
                 {"PARAMETER(partn)", m_head.partn},       {"PARAMETER(count)", m_head.count},
                 {"PARAMETER(size)", m_head.size}};
  for (const auto& p : kParams) {
    const std::size_t at = text.find(p.name);
    if (at != std::string::npos) OverwriteAndBlank(text, at, Fmt("%ld ", S32(p.value)));
  }
  const std::string dir(m_head.dir, strnlen(m_head.dir, sizeof m_head.dir));
  if (!dir.empty()) {
    // A folder given with its quotes is taken as the text between them.
    std::string inner = dir;
    if (inner[0] == '"') {
      inner.erase(0, 1);
      if (!inner.empty() && inner.back() == '"') inner.pop_back();
    }
    std::string replacement = "\"";
    if (!AppendQuotedText(replacement, inner)) return zerr::kBadParameter;
    replacement += "\"";
    constexpr const char* kDir = "STRINGPARAMETER(dir)";
    constexpr std::size_t kDirLength = 20;
    const std::size_t at = text.find(kDir);
    if (at != std::string::npos) {
      if (replacement.size() <= kDirLength)
        OverwriteAndBlank(text, at, replacement);
      else
        text.replace(at, kDirLength, replacement);
    }
  }
  if (Opt(kScriptShutdown)) {
    const std::size_t at = text.find("EXIT(value(v_ExitCode))");
    if (at != std::string::npos) text.insert(at, Msg(665));
  }

  std::size_t pos = 0;
  for (;;) {
    const char* store = "store\r\n";
    const char* options = "options\r\n";
    std::size_t storeAt = text.find(store, pos);
    if (storeAt == std::string::npos) {
      store = "STORE\r\n";
      options = "OPTIONS\r\n";
      storeAt = text.find(store, pos);
    }
    std::size_t optionsAt = std::string::npos;
    if (storeAt != std::string::npos) {
      std::size_t window = storeAt >= pos + 18 ? storeAt - 18 : pos;
      for (;;) {
        const std::size_t found = text.find(options, window);
        if (found != std::string::npos && found < storeAt) {
          optionsAt = found;
          break;
        }
        if (window == pos) break;
        window = window >= pos + 18 ? window - 18 : pos;
      }
    }
    if (optionsAt == std::string::npos) {
      if (Write(text.substr(pos)) != zerr::kSuccess) return kFileIo;
      return zerr::kSuccess;
    }
    std::size_t blockStart = optionsAt;
    while (blockStart > pos && (text[blockStart - 1] == ' ' || text[blockStart - 1] == '\t')) --blockStart;
    const std::size_t blockEnd = storeAt + std::strlen(store);
    if (Write(text.substr(pos, blockStart - pos)) != zerr::kSuccess) return kFileIo;
    std::string block;
    m_refused = false;
    EngineError e = BackupOptions(r, block, KeptLines(text.substr(blockStart, blockEnd - blockStart)));
    if (e == zerr::kSuccess && (r.Bad() || m_refused)) e = zerr::kBadParameter;
    if (e != zerr::kSuccess) return e;
    if (Write(block) != zerr::kSuccess) return kFileIo;
    pos = blockEnd;
  }
}

// ---- the run ----------------------------------------------------------------------

EngineError CScriptWriter::Run(CStep* step) {
  if (m_bad) return zerr::kBadParameter;
  if (m_head.object == kNullHandle) return WriteScript(step);
  // A script goes into a volume at once, also while steps are only planned:
  // the volume's device is opened for writing (a volume the system has
  // mounted is unmounted for it and mounted again afterwards), and the
  // driver's files share it.
  CVObject* o = ResolveVObject(m_head.object);
  if (!o || !OnTheDisk(o)) return zerr::kCantOpenFile;
  const bool planned = !engine::IsRealMode();
  if (planned) engine::EnterRealMode();
  EngineError e = zerr::kCantOpenFile;
  {
    const CVolumeWriteHold hold(static_cast<CPartitionBase*>(o));
    if (hold.Held()) e = WriteScript(step);
  }
  if (planned) engine::LeaveRealMode();
  return e;
}

EngineError CScriptWriter::WriteScript(CStep* step) {
  EngineError e = CreateScriptFile(m_head.object, &m_file);
  if (e != zerr::kSuccess) return e;
  if (m_path.empty() ||
      m_file->OpenCreateFile(m_path.c_str(), CNAFile::kCreate, CNAFile::kAccessWrite, 0) != 0) {
    m_file.reset();
    return zerr::kCantOpenFile;
  }
  e = WriteHeader();
  CStep* first = step;
  if (!Opt(kScriptFromStep))
    for (int guard = 0; first->Previous() && guard < 1 << 20; ++guard) first = first->Previous();
  for (CStep* s = first; s && e == zerr::kSuccess; s = s->Next())
    for (const PendingOp* op = s->GetQueueHead(); op && e == zerr::kSuccess; op = op->next)
      if (op->result == zerr::kSuccess && IsQueuedCode(op->action)) e = WriteOperation(op->action, *op);
  if (e == zerr::kSuccess) e = WriteTrailer();
  const int closed = m_file->CloseFile();
  if (e == zerr::kSuccess && closed != 0) e = kFileIo;
  // A script cut short could still run what it holds; it is not left behind.
  if (e != zerr::kSuccess) m_file->DeleteFile(m_path.c_str());
  m_file.reset();
  return e;
}

}  // namespace

bool AppendQuotedText(std::string& out, const std::string& text, bool escapeControls) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      const bool last = i + 1 == text.size();
      const unsigned char next = last ? 0 : static_cast<unsigned char>(text[i + 1]);
      if (last || next == '"' || next < 32) return false;
    }
    if (c < 32 && !escapeControls) return false;
    if (c == '"' || c < 32) escaped += '\\';
    escaped += static_cast<char>(c);
  }
  out += escaped;
  return true;
}

EngineError GenerateScript(CStep* step, std::uint8_t* request, std::uint32_t length) {
  if (!step || !request || length < sizeof(ScriptRequest)) return zerr::kBadParameter;
  CScriptWriter writer(request, length);
  return writer.Run(step);
}
