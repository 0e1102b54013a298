#include "backup/driver/ZynkProgress.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "platform/mirlo/mirlo.h"
#include "vossel/vossel.h"

namespace {

constexpr int kQuestionCancel = 3;
constexpr int kQuestionBadBlocks = 52;
constexpr int kQuestionReport = 53;
constexpr int kQuestionMessageBox = 273;

// What a kind of the driver's question looks like as question 273 and how
// its two answers read.
struct AskRow {
  std::uint32_t flags;
  int confirmed;
  int otherwise;
};
constexpr AskRow kAskRows[] = {
    {0x80000000u, 1, 0}, {0x20000000u, 1, 2}, {0x60000000u, 5, 3},
    {0xD0000000u, 6, 2}, {0xD0000000u, 6, 2}, {0x60000000u, 4, 2},
};
constexpr AskRow kAskOther = {0, 0, 0};
constexpr int kAskKindRetry = 4;

}  // namespace

// ---- the progress object ----------------------------------------------------------------

CZynkProgress::CZynkProgress(std::uint16_t passes) : m_passes(passes) {}

CZynkProgress::~CZynkProgress() {
  if (m_handle != kNullHandle) ZYNK::UnregisterMessage(m_handle);
  DiskSetBreak(0);
}

int CZynkProgress::SetSinks(CProgressSink* sink, QuestionFn question) {
  m_sink = sink;
  m_question = question;
  return 0;
}

ZHandle CZynkProgress::Handle() {
  if (m_handle == kNullHandle) m_handle = ZYNK::RegisterMessage(this);
  return m_handle;
}

CProgressSink* CZynkProgress::Sink() const { return m_sink ? m_sink : CurrentProgressSink(); }

int CZynkProgress::Question(int question, int additional) {
  return m_question ? m_question(question, additional) : CallCritAns(question, additional);
}

std::uint32_t CZynkProgress::GetPercent() {
  if (m_total == 0) return 0;
  // Wide enough that a large position cannot wrap the product.
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(m_position) * 100 / m_total);
}

void CZynkProgress::SetPosition(const std::uint64_t& position) {
  m_position = position;
  const std::uint32_t p = GetPercent();
  // A fall back to 0 begins the next pass.
  if (p == 0 && m_lastPercent != 0) ++m_passIndex;
  m_lastPercent = p;
  CProgressSink* sink = Sink();
  if (!sink) return;
  sink->SetSubPercent(static_cast<float>(p));
  const std::uint32_t operation = m_passes == 0 ? p : (m_passIndex * 100 + p) / m_passes;
  sink->SetOperationPercent(static_cast<float>(operation));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
const char* CZynkProgress::FormatText(const char* format, va_list args) {
  if (format == m_text) return m_text;
  if (std::vsnprintf(m_text, sizeof m_text, format, args) < 0) m_text[0] = 0;
  return m_text;
}
#pragma GCC diagnostic pop

const char* CZynkProgress::TranslateAndFormat(const char* format, va_list args) {
  // The message module keeps a translation only when its conversions are
  // the original's, so the driver's arguments always fit the format.
  return FormatText(getTranslation(format, nullptr), args);
}

int CZynkProgress::StartProgress(const char* format, ...) {
  if (!format) return 1;
  va_list args;
  va_start(args, format);
  const char* text = TranslateAndFormat(format, args);
  va_end(args);
  if (CProgressSink* sink = Sink()) sink->Log(1, -1, text, 0);
  return 1;
}

int CZynkProgress::Print(int kind, const char* format, ...) {
  if (!format) return 0;
  va_list args;
  va_start(args, format);
  const char* text = TranslateAndFormat(format, args);
  va_end(args);
  if (CProgressSink* sink = Sink()) sink->Log(1, -1, text, kind == 2 ? 1 : 0);
  return static_cast<int>(std::strlen(text));
}

int CZynkProgress::Ask(int kind, const char* format, ...) {
  const AskRow& row = kind >= 0 && kind < static_cast<int>(std::size(kAskRows)) ? kAskRows[kind] : kAskOther;
  // A retry question while the user is stopping needs no asking.
  if (m_cancelled && kind == kAskKindRetry) {
    m_cancelled = 0;
    return row.confirmed;
  }
  if (!format) return row.confirmed;
  va_list args;
  va_start(args, format);
  const char* text = TranslateAndFormat(format, args);
  va_end(args);
  // The formatted text becomes the message module's last translation; the
  // question names it by that key.
  std::int32_t key = 0;
  (void)getTranslation(text, &key);
  const int answer = Question(kQuestionMessageBox, static_cast<int>(static_cast<std::uint32_t>(key) | row.flags));
  return answer != 0 ? row.confirmed : row.otherwise;
}

int CZynkProgress::SyncRequest(std::uint32_t, void*) {
  m_requestHandled = 0;
  return 0;
}

bool CZynkProgress::IsCancelled(bool clear) {
  if (m_cancelled && clear) m_cancelled = 0;
  const std::uint8_t pending = DiskTakeBreakState();
  if (pending & 2) {
    // The disk layer has had the user confirm already; it keeps its answer.
    DiskSetAccessCancelled(1);
    m_cancelled = 1;
  } else if (pending & 1) {
    if (CallCritAns(kQuestionCancel, 0) != 0) m_cancelled = 1;
  }
  return m_cancelled != 0;
}

// ---- the converting variant ---------------------------------------------------------------

const char* CZynkTextProgress::FormatText(const char* format, va_list args) {
  const bool own = format == m_text;
  const char* text = CZynkProgress::FormatText(format, args);
  if (own || !m_strings || !m_strings->strstr(ZYNK::STR_CHAR, format, "%s")) return text;
  constexpr std::uint32_t kWide = 2048;
  std::unique_ptr<std::uint16_t[]> wide(new (std::nothrow) std::uint16_t[kWide + 1]());
  if (!wide) return text;
  std::uint32_t n = 0;
  if (m_strings->Convert(ZYNK::STR_CHAR, m_text, 0xFFFFFFFFu, wide.get(), kWide, &n) != 0) return text;
  wide[n < kWide ? n : kWide] = 0;
  char utf8[kTextSize];
  // A text the conversion cannot take stays as it was formatted.
  if (utf16stoutf8s(utf8, wide.get(), kTextSize) < 0) return text;
  std::memcpy(m_text, utf8, kTextSize);
  m_text[kTextSize - 1] = 0;
  return m_text;
}

// ---- defragmentation ----------------------------------------------------------------------

namespace {

// Driver records of the defragmentation's requests.
constexpr std::uint32_t kMaxBadName = 3 * 255;       // 'BADB': bytes of a name in the host's character set
constexpr std::size_t kStatsListAt = 160;            // 'RPRT': the first fragmented-file entry
constexpr std::size_t kStatsEntryHead = 18;          // distance, fragments, size, name length
constexpr std::uint32_t kMaxListEntries = 1u << 16;  // more than any report lists
constexpr std::size_t kMoveBitmapAt = 16;            // 'MOVE': handle of the volume bitmap

std::uint32_t BitsNeeded(std::uint32_t values) {
  std::uint32_t v = (values & 0xFFFF) - 1, n = 0;
  while (v > 1) v /= 2, ++n;
  return n + 1;
}

}  // namespace

std::uint32_t ReadMapCell(const std::uint8_t* mapBuffer, std::uint32_t cell) {
  if (!mapBuffer || cell >= zbits::GetLE32(mapBuffer)) return 0;
  const std::uint64_t bit = std::uint64_t{cell} * BitsNeeded(5);
  const std::uint8_t* cells = mapBuffer + CZynkDefragProgress::kMapHeader;
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < 3; ++i)
    if (cells[(bit + i) >> 3] & (1u << ((bit + i) & 7))) v |= 1u << i;
  return v;
}

CZynkDefragProgress::CZynkDefragProgress(char drive, std::uint32_t cells, bool analyseOnly)
    : CZynkProgress(analyseOnly ? 1 : 4),
      m_cells(cells),
      m_drive(drive),
      m_analyseOnly(analyseOnly ? 1 : 0),
      m_map(new (std::nothrow) CBlockStatusMap()) {}

CZynkDefragProgress::~CZynkDefragProgress() {
  if (m_mapHandle != kNullHandle) UnregisterBuffer(m_mapHandle);
}

int CZynkDefragProgress::SyncRequest(std::uint32_t code, void* request) {
  SetRequestHandled(false);
  // A request without its record is a bad parameter: nothing is done.
  if (!request) return 0;
  const auto* data = static_cast<const std::uint8_t*>(request);
  switch (code) {
    case ZYNK::REQUEST_BADB: return BadBlocks(data);
    case ZYNK::REQUEST_RPRT: return Report(data);
    case ZYNK::REQUEST_MOVE: return Move(data);
    default: return 0;
  }
}

int CZynkDefragProgress::BadBlocks(const std::uint8_t* request) {
  const std::uint32_t length = zbits::GetLE16(request);
  if (length > kMaxBadName) return 0;
  // fragments (0: the driver does not count them), name length, folder flag,
  // the name and its NUL.
  std::unique_ptr<std::uint8_t[]> record(new (std::nothrow) std::uint8_t[length + 8]());
  if (!record) return 0;
  zbits::PutLE16(record.get() + 4, static_cast<std::uint16_t>(length));
  record[6] = request[3] == 1 ? 1 : 0;
  std::memcpy(record.get() + 7, request + 4, length);
  ZRecordBuffer buffer{record.get(), length + 8};
  const ZHandle h = RegisterBuffer(&buffer);
  if (h == kNullHandle) return 0;
  if (Question(kQuestionBadBlocks, static_cast<int>(h)) == 0) SetCancelled();
  UnregisterBuffer(h);
  SetRequestHandled(true);
  return 1;
}

int CZynkDefragProgress::Report(const std::uint8_t* s) {
  std::unique_ptr<FsReport> report(new (std::nothrow) FsReport());
  if (!report) return 0;
  std::vector<FatFragNode> list;
  FsReport& r = *report;
  r.totalBytes = zbits::GetLE64(s);
  r.usedBytes = zbits::GetLE64(s + 8);
  r.largestFreeBytes = zbits::GetLE64(s + 16);
  r.badBytes = zbits::GetLE64(s + 24);
  r.freeRuns = zbits::GetLE32(s + 32);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + offsetof(FsReport, label), s + 36, 66);
  r.labelEnd = 0;
  r.driveLetter = m_drive;
  r.clusterBytes = zbits::GetLE32(s + 104);
  r.badRuns = zbits::GetLE32(s + 108);
  r.files = zbits::GetLE32(s + 112);
  r.fragmentedFiles = zbits::GetLE32(s + 116);
  r.directories = zbits::GetLE32(s + 120);
  r.fragmentedDirectories = zbits::GetLE32(s + 124);
  r.mftBytes = zbits::GetLE64(s + 128);
  r.mftRecords = zbits::GetLE32(s + 136);
  r.mftFragments = zbits::GetLE32(s + 140);
  r.elapsedSeconds = zbits::GetLE32(s + 144);
  r.phase = r.elapsedSeconds.Get() != 0 ? 1 : 0;
  r.willRun = !m_analyseOnly && r.phase.Get() == 0 ? 1 : 0;
  const std::uint32_t clusterBytes = r.clusterBytes.Get();
  const std::uint64_t clusters = clusterBytes ? r.totalBytes.Get() / clusterBytes : 0;
  m_clusters = static_cast<std::uint32_t>(clusters > 0xFFFFFFFFu ? 0xFFFFFFFFu : clusters);
  // The driver's list, in its order; an entry whose distance is 0 ends it.
  const std::uint8_t* e = s + kStatsListAt;
  try {
    for (std::uint32_t n = 0; n < kMaxListEntries; ++n) {
      const std::uint32_t distance = zbits::GetLE32(e);
      const std::uint32_t nameLength = zbits::GetLE16(e + 16);
      if (distance == 0) break;
      if (distance < kStatsEntryHead + nameLength) break;  // a damaged entry ends what can be read
      FatFragNode node;
      node.fragments = zbits::GetLE32(e + 4);
      node.bytes = zbits::GetLE64(e + 8);
      node.name.assign(reinterpret_cast<const char*>(e + kStatsEntryHead), nameLength);
      list.push_back(std::move(node));
      e += distance;
    }
  } catch (const std::bad_alloc&) {
    return 0;  // no memory: no question
  }
  CHandleTable& handles = CHandleTable::Instance();
  const ZHandle listHandle = list.empty() ? kNullHandle : handles.Add(&list, fatdefrag::kFragListKind);
  r.fragList = listHandle;
  const ZHandle reportHandle = handles.Add(report.get(), fatdefrag::kReportKind);
  int result = 0;
  if (reportHandle != kNullHandle && (list.empty() || listHandle != kNullHandle)) {
    const int answer = Question(kQuestionReport, static_cast<int>(reportHandle));
    result = answer != 0 && !m_analyseOnly ? 1 : 0;
    SetRequestHandled(true);
  }
  if (reportHandle != kNullHandle) handles.Remove(reportHandle);
  if (listHandle != kNullHandle) handles.Remove(listHandle);
  return result;
}

void CZynkDefragProgress::FollowBitmap(const std::uint8_t* request) {
  // The volume's bitmap, one bit a cluster, as the driver lends it for the
  // request: a map never keeps a view the driver no longer names.
  const ZYNK::t_RecordBuffer* bitmap = ZYNK::ResolveRecordBuffer(zbits::GetLE32(request + kMoveBitmapAt));
  if (bitmap && bitmap->data && m_clusters != 0 && bitmap->capacity >= (std::uint64_t{m_clusters} + 7) / 8)
    m_map->AttachSource(m_clusters, static_cast<std::uint8_t*>(bitmap->data));
  else
    m_map->AttachSource(0, nullptr);
}

int CZynkDefragProgress::Move(const std::uint8_t* request) {
  if (m_cells == 0 || !m_map) return 1;
  if (!m_mapBuffer) {
    // The first move draws the whole volume; its own ranges are not shown.
    const std::uint32_t size = static_cast<std::uint32_t>((std::uint64_t{m_cells} * 3 + 7) / 8 + kMapHeader);
    m_mapBuffer.reset(new (std::nothrow) std::uint8_t[size]());
    if (!m_mapBuffer) return 0;
    static const ZHandle reader =
        CHandleTable::Instance().Add(reinterpret_cast<void*>(&ReadMapCell), kMapReaderKind);
    zbits::PutLE32(m_mapBuffer.get(), m_cells);
    zbits::PutLE32(m_mapBuffer.get() + 4, size);
    zbits::PutLE32(m_mapBuffer.get() + 8, reader);
    m_mapRecord = ZRecordBuffer{m_mapBuffer.get(), size};
    m_mapHandle = RegisterBuffer(&m_mapRecord);
    m_map->AttachCells(m_cells, m_mapBuffer.get() + kMapHeader);
    FollowBitmap(request);
    (void)m_map->Update(0, m_clusters);
    SetRequestHandled(true);
    return 1;
  }
  // The driver's record holds its flags at 12; the map's highlight at 16.
  BlockHighlight h{};
  h.firstStart = zbits::GetLE32(request);
  h.secondStart = zbits::GetLE32(request + 4);
  h.length = zbits::GetLE32(request + 8);
  h.flags = zbits::GetLE32(request + 12) & 3;
  FollowBitmap(request);
  (void)m_map->SetHighlight(&h);
  if (CProgressSink* sink = Sink()) sink->Notify(kMapEvent, 0, m_mapHandle, nullptr);
  SetRequestHandled(true);
  return 1;
}
