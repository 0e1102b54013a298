#pragma once
// The wipe methods: numbered sequences of write and verify passes over the
// blocks a block enumerator reports, written through a block device.
#include <cstdint>
#include <list>
#include <memory>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "common/EngineError.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeRecords.h"

// "Verification of the wiped data failed": a verify pass found data that
// differs from what was written (the wipe still ran to its end when the
// user chose to go on).
inline constexpr EngineError kWipeVerifyFailed = 0x10043;  // 65603
// The verify-mismatch question: code 273, additional code 0x1000003C.
inline constexpr int kWipeMismatchQuestion = 273;
inline constexpr int kWipeMismatchExtra = 0x1000003C;
inline constexpr int kWipeMethodCount = 10;
// Blocks of one transfer: 4 MiB buffers.
inline constexpr std::uint32_t kWipeBufferBytes = 4u << 20;

enum WipePassFlags : std::int32_t { kPassWrite = 1, kPassVerify = 2, kPassWriteVerify = 3 };

// One pass: its data source (owned or shared with its partner pass) and flags.
struct WipePass {
  WipePass(CPatternSource* s, bool own, std::int32_t f) : source(s), owns(own), flags(f) {}
  ~WipePass() {
    if (owns) delete source;
  }
  WipePass(const WipePass&) = delete;
  WipePass& operator=(const WipePass&) = delete;
  CPatternSource* source;
  bool owns;
  std::int32_t flags;
};
using WipePassList = std::list<std::unique_ptr<WipePass>>;

// The method's name and description messages and its pass counts.
struct WipeMethodDesc {
  std::uint32_t nameMessage;
  std::uint32_t descriptionMessage;
  std::uint8_t verifyPasses;
  std::uint8_t writePasses;
};

class CWipeOperation {
 public:
  virtual ~CWipeOperation() = default;
  virtual std::uint32_t GetChunkBlocks() const { return m_chunk; }
  virtual EngineError Process(std::uint64_t first, std::uint32_t count) = 0;
  virtual EngineError Init(ZYNK::CRWBlock* target, CPatternSource* source);
  virtual double GetWeight() const = 0;
  virtual const char* Describe() = 0;

 protected:
  std::unique_ptr<std::uint8_t[]> m_buffer;
  std::uint32_t m_chunk = 0;
  ZYNK::CRWBlock* m_target = nullptr;
  CPatternSource* m_source = nullptr;
  bool m_refill = false;
  bool m_readsDisk = false;  // the source transforms the data on the disk
};

class CWipeWriter : public CWipeOperation {
 public:
  EngineError Process(std::uint64_t first, std::uint32_t count) override;
  double GetWeight() const override { return m_source && m_source->CountsDouble() ? 2.0 : 1.0; }
  const char* Describe() override;
};

class CWipeVerifier : public CWipeOperation {
 public:
  // Mismatched chunks are counted into *mismatches (may be null).
  CWipeVerifier(float fraction, std::uint64_t* mismatches) : m_fraction(fraction), m_mismatches(mismatches) {}
  EngineError Init(ZYNK::CRWBlock* target, CPatternSource* source) override;
  EngineError Process(std::uint64_t first, std::uint32_t count) override;
  double GetWeight() const override { return m_fraction; }
  const char* Describe() override;

 private:
  std::unique_ptr<std::uint8_t[]> m_readBack;
  float m_fraction;
  std::uint64_t* m_mismatches;
};

class IWipeMethod {
 public:
  virtual EngineError Init(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t verifyPercent) = 0;
  virtual ~IWipeMethod() = default;
  virtual EngineError Run() = 0;
  virtual EngineError EstimateTime(std::uint32_t* seconds) = 0;
  virtual EngineError GetInfo(WipeMethodDesc* out) = 0;
};

class CWipeMethod : public IWipeMethod {
 public:
  EngineError Init(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t verifyPercent) override;
  ~CWipeMethod() override;
  EngineError Run() override;
  // Times one read of a buffer in the middle of the device (nothing is
  // written: the target may be a live disk), the enumerator's walk and the
  // sources' fills.
  EngineError EstimateTime(std::uint32_t* seconds) override;

  std::uint64_t Blocks() const { return m_blocks; }
  float VerifyFraction() const { return m_verifyFraction; }
  // Chunks whose read-back differed from what was written, in the last Run.
  std::uint64_t Mismatches() const { return m_mismatches; }
  // The passes as Run performs them (built and expanded), for callers that
  // want to see the sequence.
  EngineError ListPasses(WipePassList* passes);

 protected:
  virtual EngineError BuildPasses(WipePassList* passes) = 0;
  virtual EngineError RunOperation(CWipeOperation* operation);
  virtual EngineError ExpandVerification(WipePassList* passes);
  virtual EngineError CreateOperation(WipePass* pass, std::unique_ptr<CWipeOperation>* holder);
  void ReportPercents(std::uint64_t passDone, std::uint64_t passTotal);

  ZYNK::CRWBlock* m_target = nullptr;
  CBlockEnumerator* m_enumerator = nullptr;
  float m_verifyFraction = 0;
  std::uint64_t m_blocks = 0;
  std::uint64_t m_workDone = 0;
  std::uint64_t m_workTotal = 0;
  float m_lastOperationPercent = 0;
  float m_lastTotalPercent = 0;
  bool m_measureSpeed = false;
  std::uint64_t m_mismatches = 0;
};

class CPatternWipe : public CWipeMethod {
 public:
  EngineError GetInfo(WipeMethodDesc*) override { return zerr::kInvalidOpcode; }
  virtual EngineError InitWithPattern(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t pattern,
                                      std::uint8_t verifyPercent);

 protected:
  EngineError BuildPasses(WipePassList* passes) override;

 private:
  std::uint8_t m_pattern = 0;
};

// Method 0..9; 69642 for another number or a null out pointer. The method is
// handed out only when its Init succeeded.
EngineError CreateWipeMethod(std::int32_t number, ZYNK::CRWBlock* target, CBlockEnumerator* enumerator,
                             std::uint32_t reserved, std::uint16_t verifyPercent, IWipeMethod** out);
EngineError CreatePatternWipe(ZYNK::CRWBlock* target, CBlockEnumerator* enumerator, std::uint8_t pattern,
                              std::uint16_t verifyPercent, IWipeMethod** out);
void DestroyWipeMethod(IWipeMethod* method);

// The process-wide list of the ten methods (built once); 69642 for a null
// out pointer. The entries are registered as record buffers: `*listHandle`
// names the whole list, EntryHandle(n) one entry.
EngineError GetWipeMethods(const WipeMethodInfo** list, std::uint32_t* count);
ZHandle WipeMethodListHandle();
ZHandle WipeMethodEntryHandle(std::int32_t number);

struct WipeEncoding {
  std::int32_t code;
  const char* name;
};
EngineError GetWipeEncodings(const WipeEncoding** table, std::uint32_t* count);

// The keyword scripts use for a method number; null for another number.
const char* WipeMethodKeyword(std::int32_t number);
