// Ordered reading ahead of the caller: the caller's thread reads the data
// records in order, a pool of reading threads checks (or opens) and
// decompresses them while the caller stores the ones before them.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/trannic/Archive.h"

namespace trannic {

void CHDArchive::Impl::FillAhead(bool decompress) {
  if (aheadDepth == 0) {
    const unsigned n = PoolThreads();
    aheadDepth = 2 * n + 2;
    for (unsigned i = 0; i < n; ++i) readers.emplace_back([this] { Reader(); });
  }
  const bool sealed = flags & kVolumeEncrypted;
  while (!aheadBlocked) {
    {
      std::lock_guard<std::mutex> lock(readMu);
      if (ahead.size() >= aheadDepth) return;
    }
    // Only what the record's header shows is taken here; anything else (the
    // end record, the index, a header out of bounds, a read that fails) is
    // read in place once the records before it are handed out, and
    // reported there.
    RecordHeader head;
    // A read that fails (a volume not found, not given) is reported once
    // the records before it are handed out, never asked for twice.
    if (const EngineError e = ReadStream(position, reinterpret_cast<std::uint8_t*>(&head), sizeof head)) {
      aheadError = e;
      aheadBlocked = true;
      return;
    }
    if (std::memcmp(&head, kTrailerMagic, 8) == 0 || head.magic != kRecordMagic || head.kind != kRecordData ||
        head.flags != (sealed ? kRecordSealed : 0) || head.reserved != 0 || head.codec > kCodecZstd ||
        head.storedLength > MaxStored(kRecordData) || head.storedLength < kBlockRecordSize ||
        head.rawLength > MaxBlockBytes() || head.ordinal != nextOrdinal || walkIndexSeen) {
      aheadBlocked = true;
      return;
    }
    std::unique_ptr<ReadJob> job;
    if (!spareReads.empty()) {
      job = std::move(spareReads.back());
      spareReads.pop_back();
    } else {
      job = std::make_unique<ReadJob>();
    }
    job->payload.resize(head.storedLength);
    if (const EngineError e = ReadStream(position + sizeof head, job->payload.data(), job->payload.size())) {
      spareReads.push_back(std::move(job));
      aheadError = e;
      aheadBlocked = true;
      return;
    }
    job->at = position;
    job->head = head;
    job->decompress = decompress;
    job->taken = job->done = job->decompressed = false;
    job->result = 0;
    position += sizeof head + head.storedLength;
    ++nextOrdinal;
    std::lock_guard<std::mutex> lock(readMu);
    ahead.push_back(std::move(job));
    readCv.notify_all();
  }
}

void CHDArchive::Impl::Reader() {
  std::unique_lock<std::mutex> lock(readMu);
  for (;;) {
    ReadJob* job = TakeNextJob(lock, readCv, readersStopping, ahead);
    if (!job) return;
    lock.unlock();
    EngineError r = CheckRecord(&job->head, job->payload.data());
    bool decompressed = false;
    if (r == 0 && job->decompress && job->head.codec == kCodecZstd) {
      job->data.Reserve(job->head.rawLength);
      decompressed = DecompressInto(job->head, job->payload.data() + kBlockRecordSize,
                                    job->payload.size() - kBlockRecordSize, job->data.data()) == 0;
    }
    lock.lock();
    job->result = r;
    job->decompressed = decompressed;
    job->done = true;
    readCv.notify_all();
  }
}

EngineError CHDArchive::Impl::NextAhead(std::uint8_t* blockRecord, void* buffer, std::uint32_t* count) {
  FillAhead(buffer != nullptr);
  std::unique_ptr<ReadJob> job;
  {
    std::unique_lock<std::mutex> lock(readMu);
    if (ahead.empty()) {
      if (!aheadError) return kNotAhead;
      // Reported as the read in place would have; asked again, it reads
      // in place.
      const EngineError e = aheadError;
      aheadError = 0;
      aheadBlocked = false;
      return e;
    }
    readCv.wait(lock, [&] { return ahead.front()->done; });
    job = std::move(ahead.front());
    ahead.pop_front();
  }
  struct Recycle {
    Impl& a;
    std::unique_ptr<ReadJob>& job;
    ~Recycle() { a.spareReads.push_back(std::move(job)); }
  } recycle{*this, job};
  const std::string where = "record at " + std::to_string(job->at);
  if (job->result != 0) return Problem(kDamaged, where + " fails its check");
  const RecordHeader& head = job->head;
  const std::uint8_t* block = job->payload.data();
  const std::uint64_t sectors = std::uint64_t(Load32(block + kBlockCount)) * BlockMultiplier(block);
  if (sectors * 512 != head.rawLength) return Problem(kDamaged, where + " disagrees with its length");
  IndexEntry e{};
  e.offset = job->at;
  e.firstSector = Load32(block + kBlockFirst);
  e.sectorCount = std::uint32_t(sectors);
  e.storedLength = head.storedLength;
  e.rawLength = head.rawLength;
  walked.push_back(e);
  if (buffer) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint8_t* data = block + kBlockRecordSize;
    const std::size_t length = job->payload.size() - kBlockRecordSize;
    EngineError d = 0;
    if (job->decompressed)
      std::memcpy(out, job->data.data(), head.rawLength);
    else
      d = DecompressInto(head, data, length, out);
    if (d != 0) return Problem(kDamaged, where + " does not decompress");
  }
  std::memcpy(blockRecord, block, kBlockRecordSize);
  if (count) *count = Load32(block + kBlockCount);
  // The share read so far counts the records read ahead.
  ZRETURN_IF_ERROR(ReportVolumeShare());
  FillAhead(buffer != nullptr);
  return 0;
}

void CHDArchive::Impl::DropAhead() {
  std::unique_lock<std::mutex> lock(readMu);
  readCv.wait(lock, [&] {
    return std::all_of(ahead.begin(), ahead.end(), [](const std::unique_ptr<ReadJob>& j) { return !j->taken || j->done; });
  });
  for (auto& j : ahead) spareReads.push_back(std::move(j));
  ahead.clear();
  aheadBlocked = false;
  aheadError = 0;
}

void CHDArchive::Impl::StopReaders() {
  DropAhead();
  {
    std::lock_guard<std::mutex> lock(readMu);
    readersStopping = true;
  }
  readCv.notify_all();
  for (auto& t : readers) t.join();
  readers.clear();
  readersStopping = false;
  aheadDepth = 0;
  spareReads.clear();
}

}  // namespace trannic
