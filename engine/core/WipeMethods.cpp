// The ten wipe methods and the pattern wipe: their passes, the writer and
// verifier operations and the time estimate.
#include "engine/core/WipeMethods.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/model/VObject.h"
#include "vossel/vossel.h"

namespace {

// What the wipe engine keeps between methods (engine thread only).
struct WipeGlobals {
  // Init compares this address with a new target to recognise the same device; it is never
  // dereferenced, so it may outlive the object it named.
  const ZYNK::CRWBlock* lastTarget = nullptr;
  std::uint64_t lastTargetBlocks = 0;
  std::uint32_t ioTime = 0;    // hundredths of a second per buffer
  std::uint32_t walkTime = 0;  // hundredths of a second per buffer's worth of blocks
  // The record buffers below point into this array, so it must keep its address once
  // GetWipeMethods has registered them.
  WipeMethodInfo list[kWipeMethodCount] = {};
  std::uint32_t listCount = 0;
  ZRecordBuffer listBuffer;
  ZHandle listHandle = 0;
  ZRecordBuffer entryBuffers[kWipeMethodCount];
  ZHandle entryHandles[kWipeMethodCount] = {};
  // Holds the text of the last CWipeWriter::Describe call; the next call overwrites it.
  char describeText[160] = {};
};
WipeGlobals& Globals() {
  static WipeGlobals g;
  return g;
}

// Turns a device error into kAborted when disk access was cancelled, so callers can tell a stop by
// the user from a bad disk. Zero, meaning success, passes through unchanged.
EngineError Cancelled(EngineError e) { return e && DiskGetAccessCancelled() ? zerr::kAborted : e; }

// Allocates up to `bytes`, halving down to 512 on failure; the size got.
std::unique_ptr<std::uint8_t[]> AllocHalving(std::uint32_t bytes, std::uint32_t* got) {
  // Halving a 4 MiB request gives 2 MiB, 1 MiB and so on down to 512 bytes, so each size tried is
  // still a whole number of 512-byte blocks. A request below 512 yields null at once.
  for (std::uint32_t size = bytes; size >= 512; size /= 2) {
    std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[size]);
    if (b) {
      *got = size;
      return b;
    }
  }
  *got = 0;
  return nullptr;
}

// Takes ownership of the source whether or not it succeeds. A null source counts as a failed
// allocation, which lets callers pass a nothrow new expression directly.
EngineError AppendPass(WipePassList* passes, CPatternSource* source, std::int32_t flags) {
  if (!source) return zerr::kNoMemory;
  auto pass = std::unique_ptr<WipePass>(new (std::nothrow) WipePass(source, true, flags));
  if (!pass) {
    // No pass exists yet to own the source, so it has to be freed here.
    delete source;
    return zerr::kNoMemory;
  }
  passes->push_back(std::move(pass));
  return zerr::kSuccess;
}
EngineError Byte(WipePassList* p, std::uint8_t v, std::int32_t f) { return AppendPass(p, new (std::nothrow) CConstantSource(v), f); }
EngineError Word(WipePassList* p, std::uint32_t v, std::int32_t f) { return AppendPass(p, new (std::nothrow) CConstantSource(v), f); }
EngineError Bytes3(WipePassList* p, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::uint8_t s[3] = {a, b, c};
  return AppendPass(p, new (std::nothrow) CConstantSource(s, 3), kPassWrite);
}
EngineError Random(WipePassList* p, std::uint32_t seed, std::int32_t f) {
  return AppendPass(p, new (std::nothrow) CRandomSource(seed), f);
}

// ---- the methods ----

class CDodWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {908, 909, 1, 3};
    return zerr::kSuccess;
  }

 protected:
  // Writes a drawn byte, its complement and then random data, of which only the last is verified.
  // ExpandVerification turns these three entries into four passes, matching the one verify and
  // three write passes of GetInfo.
  EngineError BuildPasses(WipePassList* p) override {
    CRandomSource master(0);
    const std::uint8_t c = static_cast<std::uint8_t>(master.NextWord());
    ZRETURN_IF_ERROR(Byte(p, c, kPassWrite));
    // The operand of ~ is promoted to int, so the cast cuts the result back to one byte: 0x3A
    // gives 0xC5.
    ZRETURN_IF_ERROR(Byte(p, static_cast<std::uint8_t>(~c), kPassWrite));
    return Random(p, 0, kPassWriteVerify);
  }
};

// Inherits the pass sequence and the pass counts of CDodWipe; only the two message numbers differ.
class CHmgWipe : public CDodWipe {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    // The base call fills the whole record, so it must come before the two message numbers are
    // replaced.
    CDodWipe::GetInfo(out);
    out->nameMessage = 914;
    out->descriptionMessage = 915;
    return zerr::kSuccess;
  }
};

class CNavyWipe : public CWipeMethod {
 public:
  // Only the value 2 is told apart; another value selects the first form.
  explicit CNavyWipe(std::int32_t variant) : m_variant(variant) {}
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = m_variant == 2 ? WipeMethodDesc{912, 913, 3, 3} : WipeMethodDesc{910, 911, 3, 3};
    return zerr::kSuccess;
  }

 protected:
  // All three entries are verified, so they expand to six passes. The variant changes nothing but
  // the word of the second one.
  EngineError BuildPasses(WipePassList* p) override {
    ZRETURN_IF_ERROR(Byte(p, 0x55, kPassWriteVerify));
    ZRETURN_IF_ERROR(Word(p, m_variant == 2 ? 0x7FFFFFFFu : 0x27FFFFFFu, kPassWriteVerify));
    return Random(p, 0, kPassWriteVerify);
  }

 private:
  std::int32_t m_variant;
};

class CVsltrWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {916, 917, 1, 7};
    return zerr::kSuccess;
  }

 protected:
  EngineError BuildPasses(WipePassList* p) override {
    // Even i writes 0x00 and odd i writes 0xFF, giving three pairs. With the verified 0xAA after
    // them that makes seven writes and one verify, as GetInfo reports.
    for (int i = 0; i < 6; ++i) ZRETURN_IF_ERROR(Byte(p, i % 2 ? 0xFF : 0x00, kPassWrite));
    return Byte(p, 0xAA, kPassWriteVerify);
  }
};

class CAsciWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {918, 919, 2, 5};
    return zerr::kSuccess;
  }

 protected:
  // The byte and its complement are written twice, but only the first round is verified. The
  // random pass that closes the sequence is not read back.
  EngineError BuildPasses(WipePassList* p) override {
    CRandomSource master(0);
    const std::uint8_t c = static_cast<std::uint8_t>(master.NextWord());
    const std::uint8_t nc = static_cast<std::uint8_t>(~c);
    ZRETURN_IF_ERROR(Byte(p, c, kPassWriteVerify));
    ZRETURN_IF_ERROR(Byte(p, nc, kPassWriteVerify));
    ZRETURN_IF_ERROR(Byte(p, c, kPassWrite));
    ZRETURN_IF_ERROR(Byte(p, nc, kPassWrite));
    return Random(p, 0, kPassWrite);
  }
};

class CGostWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {920, 921, 0, 1};
    return zerr::kSuccess;
  }

 protected:
  // There is no verify flag here, so the verify percentage has no effect on this method.
  EngineError BuildPasses(WipePassList* p) override { return Random(p, 0, kPassWrite); }
};

class CGutmannWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {922, 923, 0, 35};
    return zerr::kSuccess;
  }

 protected:
  // The passes must add up to the 35 of GetInfo: 4 random, 2 single bytes, 3 triples, 16 repeated
  // bytes, 6 triples and 4 random.
  EngineError BuildPasses(WipePassList* p) override {
    CRandomSource master(0);
    // Drawing a seed from master for each pass gives every random pass its own seed.
    for (int i = 0; i < 4; ++i) ZRETURN_IF_ERROR(Random(p, master.NextWord(), kPassWrite));
    ZRETURN_IF_ERROR(Byte(p, 0x55, kPassWrite));
    ZRETURN_IF_ERROR(Byte(p, 0xAA, kPassWrite));
    // The next three passes hold the same three bytes, each starting one byte later than the pass
    // before, so a given disk byte meets all three values in turn.
    ZRETURN_IF_ERROR(Bytes3(p, 0x92, 0x49, 0x24));
    ZRETURN_IF_ERROR(Bytes3(p, 0x49, 0x24, 0x92));
    ZRETURN_IF_ERROR(Bytes3(p, 0x24, 0x92, 0x49));
    // Multiplying by 0x11 repeats the hex digit: 0 gives 0x00, 1 gives 0x11 and 15 gives 0xFF.
    for (int i = 0; i < 16; ++i) ZRETURN_IF_ERROR(Byte(p, static_cast<std::uint8_t>(i * 0x11), kPassWrite));
    ZRETURN_IF_ERROR(Bytes3(p, 0x92, 0x49, 0x24));
    ZRETURN_IF_ERROR(Bytes3(p, 0x49, 0x24, 0x92));
    ZRETURN_IF_ERROR(Bytes3(p, 0x24, 0x92, 0x49));
    // These three are the bitwise complements of the triples just before them: 0x92 becomes 0x6D,
    // 0x49 becomes 0xB6 and 0x24 becomes 0xDB.
    ZRETURN_IF_ERROR(Bytes3(p, 0x6D, 0xB6, 0xDB));
    ZRETURN_IF_ERROR(Bytes3(p, 0xB6, 0xDB, 0x6D));
    ZRETURN_IF_ERROR(Bytes3(p, 0xDB, 0x6D, 0xB6));
    for (int i = 0; i < 4; ++i) ZRETURN_IF_ERROR(Random(p, master.NextWord(), kPassWrite));
    return zerr::kSuccess;
  }
};

class CSchneierWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {924, 925, 0, 7};
    return zerr::kSuccess;
  }

 protected:
  // All ones, all zeros and five separately seeded random passes make the seven writes of GetInfo;
  // none is verified.
  EngineError BuildPasses(WipePassList* p) override {
    CRandomSource master(0);
    ZRETURN_IF_ERROR(Word(p, 0xFFFFFFFFu, kPassWrite));
    ZRETURN_IF_ERROR(Word(p, 0x00000000u, kPassWrite));
    for (int i = 0; i < 5; ++i) ZRETURN_IF_ERROR(Random(p, master.NextWord(), kPassWrite));
    return zerr::kSuccess;
  }
};

class CVandrelWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc* out) override {
    *out = {926, 927, 1, 4};
    return zerr::kSuccess;
  }

 protected:
  EngineError BuildPasses(WipePassList* p) override {
    CRandomSource master(0);
    ZRETURN_IF_ERROR(Random(p, master.NextWord(), kPassWrite));
    // This pass works on what the previous pass left on the disk, so it must directly follow the
    // random pass it is meant to complement. CWipeWriter reads each chunk back before filling it.
    ZRETURN_IF_ERROR(AppendPass(p, new (std::nothrow) CComplementSource(), kPassWrite));
    ZRETURN_IF_ERROR(Random(p, master.NextWord(), kPassWrite));
    return Byte(p, 0xAA, kPassWriteVerify);
  }
};

// The numbers are shared with the keyword table in WipeMethodKeyword and with the list from
// GetWipeMethods, so the order must change in all places together. Callers check the range first,
// so for them null means memory ran out.
IWipeMethod* NewMethod(std::int32_t number) {
  switch (number) {
    case 0: return new (std::nothrow) CDodWipe();
    case 1: return new (std::nothrow) CNavyWipe(0);
    case 2: return new (std::nothrow) CNavyWipe(2);
    case 3: return new (std::nothrow) CHmgWipe();
    case 4: return new (std::nothrow) CVsltrWipe();
    case 5: return new (std::nothrow) CAsciWipe();
    case 6: return new (std::nothrow) CGostWipe();
    case 7: return new (std::nothrow) CGutmannWipe();
    case 8: return new (std::nothrow) CSchneierWipe();
    case 9: return new (std::nothrow) CVandrelWipe();
    default: return nullptr;
  }
}

}  // namespace

// ---- operations -----------------------------------------------------------------------

EngineError CWipeOperation::Init(ZYNK::CRWBlock* target, CPatternSource* source) {
  if (!target || !source) return zerr::kBadParameter;
  m_target = target;
  m_source = source;
  std::uint32_t size = 0;
  // A smaller buffer is accepted when memory is short; the chunk size follows it. 4 MiB gives 8192
  // blocks per transfer, the smallest possible buffer gives 1.
  m_buffer = AllocHalving(kWipeBufferBytes, &size);
  if (!m_buffer) return zerr::kNoMemory;
  m_chunk = size / 512;
  m_refill = source->VariesPerWrite();
  // Marks the one source type whose Fill needs the current disk contents in the buffer.
  m_readsDisk = dynamic_cast<CComplementSource*>(source) != nullptr;
  // Data that does not vary is generated once here and reused by each Process call, so nothing may
  // alter m_buffer afterwards in that case.
  if (!m_refill) return source->Fill(m_buffer.get(), m_chunk * 512);
  return zerr::kSuccess;
}

EngineError CWipeWriter::Process(std::uint64_t first, std::uint32_t count) {
  // The buffer holds m_chunk blocks; a larger count would run past its end.
  if (count > m_chunk) return zerr::kBadParameter;
  // Block numbers, counts and buffer sizes here are all in units of 512 bytes, so the device is
  // addressed with that block size.
  ZYNK::CRWBlock::CBlockSize size(m_target, 512);
  if (m_refill) {
    // Only the complement needs the data on the disk; reading ahead of every
    // other write would halve the speed for nothing.
    if (m_readsDisk)
      if (const std::uint32_t e = m_target->ReadBlocks(first, m_buffer.get(), count)) return Cancelled(e);
    // Exactly the blocks about to be written are generated. CWipeVerifier::Process draws the same
    // amount per chunk and depends on this to reproduce the data.
    ZRETURN_IF_ERROR(m_source->Fill(m_buffer.get(), count * 512));
  }
  return Cancelled(m_target->WriteBlocks(first, m_buffer.get(), count));
}

// Returns a pointer into the shared text buffer, so the caller must use or copy it before the next
// writer is described. Text that does not fit is cut off.
const char* CWipeWriter::Describe() {
  char* text = Globals().describeText;
  std::snprintf(text, sizeof Globals().describeText, getMessage(928), m_source ? m_source->Describe() : "");
  return text;
}

EngineError CWipeVerifier::Init(ZYNK::CRWBlock* target, CPatternSource* source) {
  ZRETURN_IF_ERROR(CWipeOperation::Init(target, source));
  std::uint32_t size = 0;
  // The second buffer is requested at the size the first one got, and may come out smaller still.
  // The chunk is then lowered so that it fits both: 8192 blocks expected but only 1 MiB for
  // reading back gives a chunk of 2048.
  m_readBack = AllocHalving(m_chunk * 512, &size);
  if (!m_readBack) return zerr::kNoMemory;
  m_chunk = size / 512;
  return zerr::kSuccess;
}

EngineError CWipeVerifier::Process(std::uint64_t first, std::uint32_t count) {
  if (count > m_chunk) return zerr::kBadParameter;
  // Only the first part of each chunk is checked, rounded down. At 25 percent a chunk of 8192
  // blocks has 2048 compared, while a rest of 3 blocks gives 0 and is not read at all.
  const std::uint32_t n = static_cast<std::uint32_t>(count * m_fraction);
  // The whole chunk's data keeps the source in step with the write pass.
  if (m_refill) ZRETURN_IF_ERROR(m_source->Fill(m_buffer.get(), count * 512));
  // This return has to stay after the fill, or a skipped chunk would leave the source behind for
  // the chunks that follow.
  if (n == 0) return zerr::kSuccess;
  std::uint32_t read;
  {
    ZYNK::CRWBlock::CBlockSize size(m_target, 512);
    read = m_target->ReadBlocks(first, m_readBack.get(), n);
  }
  // What a failed read left in the buffer says nothing about the disk.
  if (read) return Cancelled(read);
  if (std::memcmp(m_buffer.get(), m_readBack.get(), std::size_t{n} * 512) == 0) return zerr::kSuccess;
  // Counts chunks, not blocks, however many bytes differ.
  if (m_mismatches) ++*m_mismatches;
  char line[128];
  std::snprintf(line, sizeof line, "Verification found different data in blocks %llu-%llu",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + n - 1));
  if (CProgressSink* sink = CurrentProgressSink()) sink->LogText(line);
  // Answer 0 stops the wipe. With another answer the passes go on, but the counter makes Run end
  // with kWipeVerifyFailed.
  if (CallCritAns(kWipeMismatchQuestion, kWipeMismatchExtra) == 0) return zerr::kAborted;
  return zerr::kSuccess;
}

const char* CWipeVerifier::Describe() { return getMessage(929); }

// ---- the method -----------------------------------------------------------------------

EngineError CWipeMethod::Init(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t verifyPercent) {
  if (!target || !enumerator || verifyPercent > 100) return zerr::kBadParameter;
  m_target = target;
  m_enumerator = enumerator;
  // 25 percent becomes 0.25, which serves both as the share of each chunk to verify and as the
  // weight of a verify pass in the progress.
  m_verifyFraction = verifyPercent / 100.0f;
  m_workDone = m_workTotal = 0;
  m_lastOperationPercent = m_lastTotalPercent = 0;
  m_blocks = enumerator->CountBlocks(0);
  const WipeGlobals& g = Globals();
  std::uint64_t blocks;
  {
    ZYNK::CRWBlock::CBlockSize size(target, 512);
    blocks = target->GetNumberOfBlocks();
  }
  // When the last destroyed method had the same device with the same size, EstimateTime uses the
  // kept timings instead of measuring again. This helps when several methods are estimated in
  // turn.
  m_measureSpeed = !(g.lastTarget == target && g.lastTargetBlocks == blocks);
  return zerr::kSuccess;
}

// Remembers the device for the next Init. It asks the device for its size, so the target must
// outlive the method.
CWipeMethod::~CWipeMethod() {
  // Without a successful Init there is no device, and the earlier record stays as it is.
  if (!m_target) return;
  WipeGlobals& g = Globals();
  g.lastTarget = m_target;
  ZYNK::CRWBlock::CBlockSize size(m_target, 512);
  g.lastTargetBlocks = m_target->GetNumberOfBlocks();
}

// Splits every write-and-verify entry into a write pass followed directly by a verify pass on the
// same source. For CDodWipe three entries become four passes, or stay three when the verify
// percentage is 0.
EngineError CWipeMethod::ExpandVerification(WipePassList* passes) {
  for (auto it = passes->begin(); it != passes->end(); ++it) {
    WipePass& pass = **it;
    if (pass.flags != kPassWriteVerify) continue;
    // The new write pass takes over the ownership, while the existing entry becomes the verify
    // pass. The old entry gives up its claim only after the allocation succeeded, so the source
    // has an owner on failure too.
    auto write = std::unique_ptr<WipePass>(new (std::nothrow) WipePass(pass.source, pass.owns, kPassWrite));
    if (!write) return zerr::kNoMemory;
    pass.owns = false;
    pass.flags = kPassVerify;
    // Inserting into a list leaves the iterator valid and puts the write before the current entry,
    // so the loop does not visit it again.
    passes->insert(it, std::move(write));
  }
  if (m_verifyFraction == 0.0f) {
    // A verify pass shares its partner's source and never owns it.
    passes->remove_if([](const std::unique_ptr<WipePass>& p) { return p->flags == kPassVerify; });
  }
  return zerr::kSuccess;
}

EngineError CWipeMethod::ListPasses(WipePassList* passes) {
  // Passes left from an earlier call are freed first, so the caller may reuse the list.
  passes->clear();
  ZRETURN_IF_ERROR(BuildPasses(passes));
  return ExpandVerification(passes);
}

EngineError CWipeMethod::CreateOperation(WipePass* pass, std::unique_ptr<CWipeOperation>* holder) {
  CWipeOperation* made = nullptr;
  // After ExpandVerification an entry either writes or verifies, so testing one bit is enough.
  if (pass->flags & kPassWrite)
    made = new (std::nothrow) CWipeWriter();
  else
    made = new (std::nothrow) CWipeVerifier(m_verifyFraction, &m_mismatches);
  holder->reset(made);
  if (!made) return zerr::kNoMemory;
  // Rewinds the source so that a verify pass generates the same data its write pass did. It must
  // precede Init, which may already fill the buffer.
  ZRETURN_IF_ERROR(pass->source->Reset());
  return made->Init(m_target, pass->source);
}

// Sends a percentage only when it has grown, so the sink is not called for every chunk. The values
// are whole percents: 8192 of 100000 blocks gives 8.
void CWipeMethod::ReportPercents(std::uint64_t passDone, std::uint64_t passTotal) {
  CProgressSink* sink = CurrentProgressSink();
  if (!sink) return;
  // A pass whose weighted total truncates to 0 reports only its final 100.
  if (passTotal) {
    const float op = static_cast<float>(passDone * 100 / passTotal);
    if (op > m_lastOperationPercent) {
      m_lastOperationPercent = op;
      sink->SetSubPercent(op);
    }
  }
  if (m_workTotal) {
    const float total = static_cast<float>(m_workDone * 100 / m_workTotal);
    if (total > m_lastTotalPercent) {
      m_lastTotalPercent = total;
      sink->SetOperationPercent(total);
    }
  }
}

EngineError CWipeMethod::RunOperation(CWipeOperation* operation) {
  const double weight = operation->GetWeight();
  // Progress is counted in weighted blocks: a verify pass at 25 percent counts a quarter of the
  // blocks, a writer whose source counts double counts them twice.
  const std::uint64_t passTotal = static_cast<std::uint64_t>(m_blocks * weight);
  std::uint64_t passDone = 0;
  // The remembered percents restart with each pass, while m_workDone runs on through all of them.
  m_lastOperationPercent = 0;
  m_lastTotalPercent = 0;
  const std::uint32_t chunk = operation->GetChunkBlocks();
  if (chunk == 0) return zerr::kNoMemory;
  if (CProgressSink* sink = CurrentProgressSink()) sink->BeginSubStep();
  std::uint64_t position = 0, first = 0;
  std::uint32_t length = 0;
  // Walks the runs the enumerator reports, from position upwards, until it returns a nonzero
  // value. Blocks outside those runs are not touched.
  while (m_enumerator->FindRun(position, &first, &length, 0) == 0) {
    // A run may begin before position; the part already done is not processed again.
    position = std::max(position, first);
    const std::uint64_t end = first + length;
    // Whole chunks go first and the shorter rest after them. A run of 20000 blocks with a chunk of
    // 8192 gives two full chunks and a rest of 3616.
    while (end - position >= chunk) {
      // The stop request is checked between transfers, so a chunk once started is finished before
      // the wipe ends.
      if (engine::IsBreak()) return zerr::kAborted;
      ReportPercents(passDone, passTotal);
      ZRETURN_IF_ERROR(operation->Process(position, chunk));
      position += chunk;
      // Each step is rounded down, so the sum may stay below passTotal; the fixed 100 after the
      // loop makes up for that.
      const std::uint64_t w = static_cast<std::uint64_t>(chunk * weight);
      passDone += w;
      m_workDone += w;
    }
    if (end > position) {
      if (engine::IsBreak()) return zerr::kAborted;
      const std::uint32_t rest = static_cast<std::uint32_t>(end - position);
      ZRETURN_IF_ERROR(operation->Process(position, rest));
      position += rest;
      const std::uint64_t w = static_cast<std::uint64_t>(rest * weight);
      passDone += w;
      m_workDone += w;
      ReportPercents(passDone, passTotal);
    }
    position = end;
  }
  if (CProgressSink* sink = CurrentProgressSink()) sink->SetSubPercent(100.0f);
  return zerr::kSuccess;
}

EngineError CWipeMethod::Run() {
  if (!m_target || !m_enumerator) return zerr::kBadParameter;
  m_mismatches = 0;
  WipePassList passes;
  ZRETURN_IF_ERROR(ListPasses(&passes));
  double totalWeight = 0;
  // The total weight must be known before the first percentage is reported, so each operation is
  // created once just to ask for it. Each is freed before the next, so only one set of buffers
  // exists at a time.
  for (auto& pass : passes) {
    std::unique_ptr<CWipeOperation> op;
    ZRETURN_IF_ERROR(CreateOperation(pass.get(), &op));
    totalWeight += op->GetWeight();
  }
  m_workDone = 0;
  // With 100000 blocks, three plain writes and one verify at 50 percent, the weight is 3.5 and the
  // total 350000, provided no source counts double.
  m_workTotal = static_cast<std::uint64_t>(m_blocks * totalWeight);
  for (auto& pass : passes) {
    std::unique_ptr<CWipeOperation> op;
    // Creating the operation again also rewinds the source, which the first loop or the partner
    // pass may have advanced.
    ZRETURN_IF_ERROR(CreateOperation(pass.get(), &op));
    if (CProgressSink* sink = CurrentProgressSink()) sink->LogText(op->Describe());
    // The first error or stop ends the run; the remaining passes are not performed.
    ZRETURN_IF_ERROR(RunOperation(op.get()));
  }
  if (CProgressSink* sink = CurrentProgressSink()) sink->SetOperationPercent(100.0f);
  // Going on after a mismatch finishes the passes; it does not make the
  // wipe a verified one.
  return m_mismatches ? kWipeVerifyFailed : zerr::kSuccess;
}

EngineError CWipeMethod::EstimateTime(std::uint32_t* seconds) {
  if (!seconds) return zerr::kBadParameter;
  *seconds = 0;
  if (!m_target || !m_enumerator) return zerr::kBadParameter;
  WipePassList passes;
  ZRETURN_IF_ERROR(ListPasses(&passes));
  ZYNK::CRWBlock::CBlockSize size(m_target, 512);
  const std::uint64_t deviceBlocks = m_target->GetNumberOfBlocks();
  std::uint64_t bufferBlocks = std::min<std::uint64_t>(8192, deviceBlocks);
  // An empty device needs no time, and nothing could be measured on it.
  if (bufferBlocks == 0) return zerr::kSuccess;
  std::uint32_t bytes = 0;
  auto buffer = AllocHalving(static_cast<std::uint32_t>(bufferBlocks * 512), &bytes);
  if (!buffer) return zerr::kNoMemory;
  // The allocation may have been halved, so all timings below refer to the buffer actually
  // obtained.
  bufferBlocks = bytes / 512;
  WipeGlobals& g = Globals();
  // Keeps the first error while the measuring goes on, so the caller gets an estimate along with
  // the error code.
  EngineError first = zerr::kSuccess;
  if (m_measureSpeed) {
    // One read stands for one transfer; writing the data back to time a
    // write would touch a disk that may be in use.
    const std::uint64_t at = (deviceBlocks - bufferBlocks) / 2;
    const std::uint32_t t0 = GetTimeHs();
    const std::uint32_t e = m_target->ReadBlocks(at, buffer.get(), static_cast<std::uint32_t>(bufferBlocks));
    g.ioTime = GetTimeHs() - t0;
    if (e && !first) first = e;
  }
  std::uint32_t fillTime = 0, createTime = 0;
  double weightSum = 0;
  for (auto& pass : passes) {
    // Varying data is generated anew for every buffer, so its cost belongs to the time per buffer.
    // Constant data is filled once in CreateOperation and falls under createTime.
    if (pass->source->VariesPerWrite()) {
      const std::uint32_t t0 = GetTimeHs();
      const EngineError e = pass->source->Fill(buffer.get(), bytes);
      fillTime += GetTimeHs() - t0;
      if (e && !first) first = e;
    }
    const std::uint32_t t0 = GetTimeHs();
    std::unique_ptr<CWipeOperation> op;
    const EngineError e = CreateOperation(pass.get(), &op);
    createTime += GetTimeHs() - t0;
    if (e && !first) first = e;
    // The operation is kept in op even when its Init failed, so its weight still counts; only a
    // failed allocation leaves it null.
    if (op) weightSum += op->GetWeight();
  }
  if (m_measureSpeed) {
    const std::uint32_t t0 = GetTimeHs();
    std::uint64_t sum = 0, from = 0, runFirst = 0;
    std::uint32_t length = 0;
    // Walks just far enough to cover one buffer's worth of blocks, or to the last run if there are
    // fewer.
    while (sum < bufferBlocks && m_enumerator->FindRun(from, &runFirst, &length, 0) == 0) {
      sum += length;
      from = runFirst + length;
    }
    const std::uint64_t elapsed = GetTimeHs() - t0;
    // Scales the walk to one buffer: 6 hundredths for 24576 blocks become 2 for a buffer of 8192.
    // The 64-bit elapsed keeps the product from overflowing.
    g.walkTime = sum ? static_cast<std::uint32_t>(elapsed * bufferBlocks / sum) : 0;
  }
  // A second estimate from this method reuses the kept timings.
  m_measureSpeed = false;
  // Hundredths of a second one buffer needs through all passes. With ioTime 4, weight 3.5, walk 1
  // and fill 1 it is 16; 8192 blocks then give 51200 blocks per second, so 5120000 blocks take 100
  // seconds.
  const double denominator = g.ioTime * weightSum + g.walkTime + fillTime;
  double secs = 0;
  // On a fast device all timings can be 0 hundredths; the check avoids dividing by zero and leaves
  // secs at 0.
  if (denominator > 0) {
    const double speed = bufferBlocks * 100.0 / denominator;
    secs = static_cast<double>(m_enumerator->CountBlocks(0)) / speed;
  }
  // The setup cost is added once, in whole seconds: 250 hundredths count as 2.
  const double total = secs + createTime / 100;
  *seconds = total > 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(total);
  return first;
}

EngineError CPatternWipe::InitWithPattern(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t pattern,
                                          std::uint8_t verifyPercent) {
  m_pattern = pattern;
  return Init(target, enumerator, verifyPercent);
}

EngineError CPatternWipe::BuildPasses(WipePassList* p) {
  // The only method here whose flags depend on the percentage; the others ask for verification and
  // let ExpandVerification drop it.
  return Byte(p, m_pattern, m_verifyFraction != 0.0f ? kPassWriteVerify : kPassWrite);
}

// ---- creation and the method list -------------------------------------------------------

EngineError CreateWipeMethod(std::int32_t number, ZYNK::CRWBlock* target, CBlockEnumerator* enumerator,
                             std::uint32_t, std::uint16_t verifyPercent, IWipeMethod** out) {
  // Checking the range here means a null from NewMethod below can only be a lack of memory.
  if (!out || number < 0 || number >= kWipeMethodCount) return zerr::kBadParameter;
  IWipeMethod* m = NewMethod(number);
  if (!m) return zerr::kNoMemory;
  const EngineError e = m->Init(target, enumerator, static_cast<std::uint8_t>(verifyPercent & 0xFF));
  if (e) {
    // On failure the method is destroyed and *out is left as it was.
    delete m;
    return e;
  }
  *out = m;
  return zerr::kSuccess;
}

EngineError CreatePatternWipe(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t pattern,
                              std::uint16_t verifyPercent, IWipeMethod** out) {
  if (!out) return zerr::kBadParameter;
  auto* m = new (std::nothrow) CPatternWipe();
  if (!m) return zerr::kNoMemory;
  const EngineError e = m->InitWithPattern(target, enumerator, pattern, static_cast<std::uint8_t>(verifyPercent & 0xFF));
  if (e) {
    delete m;
    return e;
  }
  *out = m;
  return zerr::kSuccess;
}

// Null is allowed. The destructor still queries the target device, so destroy the method before
// the device.
void DestroyWipeMethod(IWipeMethod* method) { delete method; }

EngineError GetWipeMethods(const WipeMethodInfo** list, std::uint32_t* count) {
  if (!list) return zerr::kBadParameter;
  WipeGlobals& g = Globals();
  // A nonzero count marks the list as complete, so later calls return the same array.
  if (g.listCount == 0) {
    // The entries are gathered in a local array, so an error halfway leaves the shared list empty
    // and the next call starts over.
    WipeMethodInfo built[kWipeMethodCount] = {};
    for (std::int32_t n = 0; n < kWipeMethodCount; ++n) {
      std::unique_ptr<IWipeMethod> m(NewMethod(n));
      if (!m) return zerr::kNoMemory;
      WipeMethodDesc d{};
      ZRETURN_IF_ERROR(m->GetInfo(&d));
      built[n].number = n;
      built[n].name = EngineTextHandle(getMessage(d.nameMessage));
      built[n].description = EngineTextHandle(getMessage(d.descriptionMessage));
      built[n].verifyPasses = d.verifyPasses;
      built[n].writePasses = d.writePasses;
    }
    std::memcpy(g.list, built, sizeof built);
    g.listBuffer = {g.list, sizeof g.list};
    g.listHandle = RegisterBuffer(&g.listBuffer);
    for (int n = 0; n < kWipeMethodCount; ++n) {
      g.entryBuffers[n] = {&g.list[n], sizeof(WipeMethodInfo)};
      g.entryHandles[n] = RegisterBuffer(&g.entryBuffers[n]);
    }
    // Set last, after the data and all handles are in place.
    g.listCount = kWipeMethodCount;
  }
  *list = g.list;
  if (count) *count = g.listCount;
  return zerr::kSuccess;
}

ZHandle WipeMethodListHandle() {
  const WipeMethodInfo* list = nullptr;
  // Asking for the list first builds and registers it if that has not happened yet; the handle
  // would otherwise still be unset.
  return GetWipeMethods(&list, nullptr) == zerr::kSuccess ? Globals().listHandle : kNullHandle;
}

ZHandle WipeMethodEntryHandle(std::int32_t number) {
  const WipeMethodInfo* list = nullptr;
  // The range is checked before the list is built, so a wrong number has no side effect.
  if (number < 0 || number >= kWipeMethodCount || GetWipeMethods(&list, nullptr) != zerr::kSuccess) return kNullHandle;
  return Globals().entryHandles[number];
}

EngineError GetWipeEncodings(const WipeEncoding** table, std::uint32_t* count) {
  static const WipeEncoding kEncodings[] = {
      {0, "Run Length Limited 1,7"}, {1, "Run Length Limited 2,7"}, {2, "Modified Frequency Modulation"}};
  if (!table) return zerr::kBadParameter;
  *table = kEncodings;
  if (count) *count = 3;
  return zerr::kSuccess;
}

const char* WipeMethodKeyword(std::int32_t number) {
  // Indexed by method number, so the order must match the cases of NewMethod.
  static const char* const kKeywords[kWipeMethodCount] = {
      "US_DOD", "US_NAVY_RLL", "US_NAVY_MFM", "BRITISH_HMG_INFOSEC", "GERMAN_VSLTR",
      "AUSTRALIAN_ASCI_33", "RUSSIAN_GOST", "GUTTMANS", "SCHNEIERS", "VANDRELS"};
  return number >= 0 && number < kWipeMethodCount ? kKeywords[number] : nullptr;
}
