#pragma once
// The library archive's inside: the volume chain as one data stream, the
// records in it, the writer's compression threads and writing thread, and
// the index.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trannic/Crypto.h"
#include "platform/trannic/TrannicRecords.h"
#include "platform/trannic/trannic.h"

namespace trannic {

struct VolumeInfo {
  std::uint64_t payloadStart = 0;
  std::uint64_t payloadLength = 0;
  std::string name;  // base name of the volume file
};

// A buffer that grows without filling what it adds (every byte used is
// written first).
class CJobBuffer {
 public:
  void Reserve(std::size_t n) {
    if (n <= m_size) return;
    m_data.reset(new std::uint8_t[n]);
    m_size = n;
  }
  std::uint8_t* data() { return m_data.get(); }
  std::size_t size() const { return m_size; }

 private:
  std::unique_ptr<std::uint8_t[]> m_data;
  std::size_t m_size = 0;
};

// ---- shared by the library's files ------------------------------------------

inline std::uint32_t Load32(const std::uint8_t* p) { return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

// The CPUs this thread may run on (its affinity, which the pool's threads
// inherit): a process pinned to two CPUs gets two workers, not one per CPU of
// the machine.
unsigned UsableCpus();
// The threads of a compression or reading pool: one per usable CPU, at most
// sixteen (a pool's records in flight take some 8 MiB a thread).
unsigned PoolThreads();
// The longest payload a record of the kind may have.
std::uint64_t MaxStored(std::uint8_t kind);
// NextAhead's answer when no record is read ahead.
inline constexpr EngineError kNotAhead = ~EngineError{0};

// For a pool's thread, with the queue's lock held: the first job no thread
// has taken, taken now, once there is one; null once the pool stops.
template <typename Queue>
auto TakeNextJob(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop, Queue& queue)
    -> decltype(queue.front().get()) {
  decltype(queue.front().get()) job = nullptr;
  cv.wait(lock, [&] {
    if (stop) return true;
    for (auto& j : queue)
      if (!j->taken) {
        job = j.get();
        return true;
      }
    return false;
  });
  if (job) job->taken = true;
  return job;
}

// One data record on its way through a compression thread.
// Its buffers are kept from job to job (grown, never shrunk), so a job
// costs neither allocation nor zero-filling.
struct WriteJob {
  std::uint64_t ordinal = 0;
  CJobBuffer raw;                    // the block record, then the data
  std::size_t rawLength = 0;
  CJobBuffer record;                 // record header and payload, once done
  std::size_t recordLength = 0;
  std::uint64_t firstSector = 0;
  std::uint32_t sectors = 0;
  bool taken = false;
  bool done = false;
};

// One data record of an ordered read, read ahead of the caller: read on
// the caller's thread, checked (or opened) and decompressed on a reading
// thread while the caller stores the records before it.
struct ReadJob {
  std::uint64_t at = 0;
  RecordHeader head{};
  std::vector<std::uint8_t> payload;  // as stored, opened once checked
  CJobBuffer data;                    // the block's data, decompressed
  bool decompress = false;
  bool taken = false;
  bool done = false;
  EngineError result = 0;
  bool decompressed = false;
};

struct CHDArchive::Impl {
  ~Impl();

  // ---- set up --------------------------------------------------------------
  EngineError TakeRecord(const NaOpenRecord* record);
  EngineError Create(const NaOpenRecord* record, const std::uint8_t* header, CHDArchive* base);
  EngineError Open(const NaOpenRecord* record);
  EngineError Close();

  // ---- volumes -------------------------------------------------------------
  std::string FileName() const;
  void SetFileName(const std::string& path);
  std::string Folder() const;
  EngineError Callback(std::uint8_t event, void* data);
  EngineError NewFileObject(CNAFile** out);
  EngineError OpenVolume(std::uint32_t number, bool forWrite);
  EngineError CheckVolumeHeader(const VolumeHeader& v, std::uint32_t number);
  void FillVolumeHeader(VolumeHeader* v, std::uint32_t number) const;
  void CloseCurrent();

  // ---- the stream ----------------------------------------------------------
  // From the writing thread a full volume is handed back: the caller's thread
  // opens the next one (the callback is only ever called on that thread).
  EngineError WriteStream(const std::uint8_t* data, std::size_t length, bool fromWriter = false);
  // Reads at a logical offset; ordered reading walks on into unknown volumes.
  EngineError ReadStream(std::uint64_t offset, std::uint8_t* out, std::size_t length);
  // 0 when the volume holds only zero bytes from the stream offset `end` on.
  EngineError CheckZeroPadding(const VolumeInfo& volume, std::uint64_t end);
  EngineError LocateVolume(std::uint64_t offset, std::uint32_t* number);

  // ---- records -------------------------------------------------------------
  // Fills the header of a record whose payload stands after it and seals or checks it.
  void FinishRecord(std::uint8_t* record, std::uint8_t kind, std::uint8_t codec, std::uint64_t ordinal,
                    std::size_t storedLength, std::size_t rawLength) const;
  void BuildRecord(std::uint8_t kind, std::uint8_t codec, std::uint64_t ordinal, const std::uint8_t* payload,
                   std::size_t storedLength, std::size_t rawLength, std::vector<std::uint8_t>* out) const;
  // Reads and checks the record at offset; payload is opened (decrypted).
  EngineError ReadRecord(std::uint64_t offset, RecordHeader* head, std::vector<std::uint8_t>* payload);
  EngineError CheckRecord(RecordHeader* head, std::uint8_t* payload);
  EngineError Decompress(const RecordHeader& head, const std::uint8_t* data, std::size_t length,
                         std::vector<std::uint8_t>* out) const;
  // The same straight into out (room for the record's raw length).
  EngineError DecompressInto(const RecordHeader& head, const std::uint8_t* data, std::size_t length,
                             std::uint8_t* out) const;

  // ---- writing -------------------------------------------------------------
  EngineError Submit(const std::uint8_t* blockRecord, const void* data, std::uint64_t length);
  // Waits until every submitted record is written; opens volumes meanwhile.
  EngineError Drain();
  // With mu held: opens the volume the writing thread asks for.
  void ServeVolume(std::unique_lock<std::mutex>& lock);
  void StopThreads();
  void Worker();
  void Writer();
  void Compress(WriteJob* job, const std::uint8_t* blockRecord, const std::uint8_t* data, std::size_t dataLength);
  EngineError FinishArchive();
  std::vector<std::uint8_t> IndexPayload() const;
  EngineError UpdateHeader(const std::uint8_t* hdr);
  // The header record's payload: the IMGHDR and the base archive's identity.
  std::vector<std::uint8_t> HeaderPayload(const std::uint8_t* hdr, std::uint32_t length) const;

  // ---- reading -------------------------------------------------------------
  EngineError ReadNext(std::uint8_t* blockRecord, void* buffer, std::uint32_t* count);
  // The next data record from the records read ahead; kNotAhead when none
  // is (the next record is read in place).
  EngineError NextAhead(std::uint8_t* blockRecord, void* buffer, std::uint32_t* count);
  // Reads data records on until aheadDepth wait; stops before the first
  // record that is no sound data record, which is read in place.
  void FillAhead(bool decompress);
  void Reader();
  // Waits for the records being worked on and drops every one read ahead.
  void DropAhead();
  void StopReaders();
  EngineError ParseIndex(const std::vector<std::uint8_t>& raw, std::uint64_t expectedEnd, std::vector<IndexEntry>* out,
                         std::vector<VolumeInfo>* outVolumes);
  EngineError ScanAll();  // walks every record from the first data record
  // The sectors the data records hold, from the index, known or read from
  // the end of a one-volume archive before ordered reading begins.
  EngineError StoredSectors(std::uint64_t* sectors);
  // Tells the callback how much of the current volume ordered reading has passed.
  EngineError ReportVolumeShare();
  EngineError StepOverDamagedRecord(std::uint64_t at, const RecordHeader& head, const std::vector<std::uint8_t>& payload,
                                    std::uint8_t* blockRecord, std::uint32_t* count);
  // Tells it the current volume is read to its end, unless it was told so already.
  EngineError ReportVolumeRead();
  void RestartWalk();
  void BuildSectorOrder();
  EngineError LoadEntry(std::size_t i);
  // Calls piece(first, count, entry) for each stretch of the range in
  // order: entry is the index entry of the record that holds it, or -1
  // where no record of this archive does.
  template <typename F>
  EngineError ForEachPiece(std::uint64_t first, std::uint32_t count, F piece) const;
  EngineError ReadSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* out);
  // One byte per sector: 1 when a record of this archive or of its base holds it.
  EngineError HeldSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* held);
  EngineError Problem(EngineError e, const std::string& text);
  std::uint64_t MaxBlockBytes() const;

  CHDArchive* self = nullptr;

  // What the records named.
  std::vector<std::uint8_t> reference = std::vector<std::uint8_t>(kReferenceRoom);
  std::string firstVolumePath;
  NaVolumeCallback callback = nullptr;
  std::uint64_t context = 0;
  char password[kMaxPassword + 1] = {};
  std::size_t passwordLength = 0;

  // The archive.
  std::vector<std::uint8_t> header;  // IMGHDR
  std::uint8_t archiveId[16] = {};
  std::uint32_t session[2] = {};
  std::uint32_t flags = 0;
  std::uint32_t kdfOps = 0, kdfMemKiB = 0;
  std::uint8_t salt[16] = {};
  CArchiveKey key;
  std::uint64_t capacity = 0;          // of new volumes
  int zstdLevel = 0;                   // 0: stored
  std::uint64_t headerRecordLength = 0;
  std::uint8_t baseId[16] = {};
  std::vector<std::uint8_t> baseReference;
  CHDArchive* base = nullptr;
  std::unique_ptr<CHDArchive> ownedBase;
  bool baseTried = false;

  // Volumes and position.
  std::vector<VolumeInfo> volumes;
  CNAFile* current = nullptr;
  ZHandle currentHandle = 0;
  std::uint32_t currentNumber = 0;     // 0: none open
  std::uint64_t currentUsed = 0;       // bytes in the current volume (writing)
  std::uint64_t currentCapacity = 0;   // of the volume being written (0: no limit)
  std::uint64_t position = 0;          // logical offset of the next byte

  // Index.
  std::vector<IndexEntry> entries;
  bool indexKnown = false;
  bool lastVolumeKnown = false;
  std::uint64_t dataEnd = 0;
  std::uint64_t nextOrdinal = 1;
  std::vector<std::uint8_t> indexRecord;  // as stored: record header and payload
  std::vector<std::size_t> bySector;   // entries ordered by first sector
  std::int64_t cachedEntry = -1;
  std::vector<std::uint8_t> cachedData;
  // The stored bytes of the record an ordered read is at, kept between
  // reads so that each record costs no allocation.
  std::vector<std::uint8_t> walkPayload;

  // Ordered reading: what the walk has seen.
  std::vector<IndexEntry> walked;
  bool walkIndexSeen = false;
  std::vector<std::uint8_t> walkIndexRecord;
  std::uint64_t walkDataEnd = 0;
  bool readDone = false;
  bool walking = false;  // in ReadNext
  bool stepOverDamage = false;     // see naArchStepOverDamage
  bool recordCheckFailed = false;  // the last ReadRecord failed only its check
  std::vector<std::size_t> damagedWalked;  // entries of `walked` taken from a damaged record
  std::uint32_t shareVolume = 0;
  std::uint64_t sharePercent = 0;

  // Writing. While the threads run, the volume state (current, volumes,
  // position, entries) belongs to the writing thread, except while it waits
  // with volumeWanted set or when no job is queued.
  bool writing = false;
  bool finished = false;
  std::atomic<EngineError> failure{0};  // the first failure; later records are dropped
  std::deque<std::unique_ptr<WriteJob>> jobs;  // in order; the front leaves once written
  std::vector<std::unique_ptr<WriteJob>> spareJobs;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> workers;
  std::thread writer;
  bool volumeWanted = false;
  bool stopping = false;
  std::size_t maxInFlight = 0;

  // Ordered reading ahead (see ReadJob). `ahead` and the jobs' states are
  // guarded by readMu; a job's buffers belong to its reading thread while
  // it is taken and not done.
  std::deque<std::unique_ptr<ReadJob>> ahead;
  std::vector<std::unique_ptr<ReadJob>> spareReads;
  std::vector<std::thread> readers;
  std::mutex readMu;
  std::condition_variable readCv;
  bool readersStopping = false;
  bool aheadBlocked = false;    // the next record is read in place
  EngineError aheadError = 0;   // the read that stopped reading ahead
  std::size_t aheadDepth = 0;

  std::mutex problemMu;
  std::string problem;
};

}  // namespace trannic
