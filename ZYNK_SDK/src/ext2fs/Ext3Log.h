#pragma once
// The ext3 journal as the ext2/ext3 driver uses it: the transactions a
// volume was left with are replayed, and the driver's own metadata writes go
// through the journal.
//
// The log stands between the volume and its device. Reads see the blocks a
// replay or the running transaction holds; metadata writes are held in the
// running transaction; file data goes straight to the device (ordered, as
// the system's own driver writes it: the data is on the disk before the
// transaction that names it commits).
//
// A transaction is written whole and then put in place at once, so the
// journal is empty again after each one:
//   1. the descriptor blocks, the block copies and the commit block;
//   2. the journal superblock names the transaction (the commit point);
//   3. the blocks are written in place;
//   4. the journal superblock is emptied.
// A cut before 2 leaves the volume as it was before the transaction, one
// after it a transaction that a replay (ours, the system's own driver's or
// the checker's) puts in place.
#include <cstdint>

#include "ZYNK_SDK/src/api/RunArray.h"

namespace ZYNK {

class CExt3Log final : public CForwardingRWBlock {
 public:
  // What opening a journal found.
  enum t_State : std::uint32_t {
    LOG_EMPTY = 0,      // nothing to replay
    LOG_WAITING = 1,    // transactions wait for their replay
  };

  // Opens the journal whose blocks, in journal order, are `map` (taken over,
  // freed with malloc's free) over `device`, whose block size is the
  // volume's. `fsBlocks` bounds every block a transaction may name.
  // 0xA000011C for a journal superblock that does not fit the volume,
  // 0xA0000106 for journal features this driver cannot read.
  static std::uint32_t Open(CRWBlock* device, std::uint32_t blockSize, std::uint32_t fsBlocks, std::uint32_t* map,
                            std::uint32_t length, CExt3Log** out);
  ~CExt3Log();

  bool IsWaiting() const { return m_nStart != 0; }
  // Finds the committed transactions and lays them over the device's
  // blocks, for reads. With `write`, puts them in place and empties the
  // journal. A journal whose transactions run past what it holds is damage.
  std::uint32_t Recover(bool write);
  // Whether this journal's layout is one this driver writes transactions in
  // (no checksums, no fast commits).
  bool CanLog() const { return m_bCanLog; }
  // Metadata writes are held in transactions from now on.
  void StartLogging() { m_bLogging = m_bCanLog; }
  bool IsLogging() const { return m_bLogging; }
  // Ends logging after committing what is held: later writes go straight
  // to the device (for the removal of the journal itself).
  std::uint32_t StopLogging();

  // One change of the volume (nested ones count as part of it): its writes
  // are committed together when the outermost change ends.
  std::uint32_t BeginChange();
  std::uint32_t EndChange();
  // Whether the change now ending is the outermost one.
  bool IsOutermost() const { return m_nDepth == 1; }
  // Writes the running transaction to the journal and in place.
  std::uint32_t Commit();

  // File data: straight to the device. A block the running transaction
  // holds is replaced there instead, so the transaction cannot later put
  // an older copy over the data.
  std::uint32_t WriteThrough(std::uint64_t first, const void* buffer, std::uint32_t count);
  // Blocks freed in the running transaction are not handed out again
  // before it commits: a cut would otherwise leave their old owner naming
  // another file's data.
  void NoteFreed(std::uint32_t first, std::uint32_t count);
  bool WasFreed(std::uint32_t first, std::uint32_t count) const;

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t Flush() override;

 private:
  struct t_Entry {
    std::uint32_t block;     // on the volume
    std::uint32_t logged;    // journal position of a replayed copy (0: none)
    std::uint8_t escaped;    // the replayed copy's first word was the journal's magic
    std::uint8_t used;       // the slot holds an entry
    std::uint8_t* data;      // the running transaction's copy (null: none)
  };
  enum t_Pass { PASS_SCAN, PASS_REVOKE, PASS_REPLAY };

  CExt3Log(CRWBlock* device, std::uint32_t blockSize, std::uint32_t fsBlocks, std::uint32_t* map,
           std::uint32_t length);
  std::uint32_t ReadSuper();
  std::uint32_t WriteSuper(std::uint32_t start, std::uint32_t sequence);
  std::uint32_t ReadLogged(std::uint32_t position, std::uint8_t* out);
  std::uint32_t Next(std::uint32_t position) const { return position + 1 >= m_nLength ? m_nFirst : position + 1; }
  std::uint32_t Walk(t_Pass pass);
  std::uint32_t TagBytes() const;
  // The entry of a volume block (created when asked).
  t_Entry* Find(std::uint32_t block) const;
  std::uint32_t Add(std::uint32_t block, t_Entry** out);
  static void Place(t_Entry* table, std::uint32_t slots, const t_Entry& e);
  std::uint32_t Grow();
  void Drop(std::uint32_t block);
  // Empties the table, copies freed.
  void Clear();
  std::uint32_t LogBlocksFor(std::uint32_t copies) const;
  std::uint32_t CheckpointReplayed();
  // Revoked blocks of a replay, with the newest transaction that revoked them.
  std::uint32_t SetRevoked(std::uint32_t block, std::uint32_t sequence);
  bool IsRevoked(std::uint32_t block, std::uint32_t sequence) const;

  std::uint32_t m_nBlockSize;
  std::uint32_t m_nFsBlocks;
  std::uint32_t* m_pMap;       // journal position -> volume block
  std::uint32_t m_nLength;     // journal blocks in use (the superblock's length)
  std::uint8_t* m_pSuper = nullptr;   // the journal superblock's whole block
  std::uint8_t* m_pScratch = nullptr;
  std::uint32_t m_nFirst = 1, m_nStart = 0, m_nSequence = 1, m_nEnd = 0;
  std::uint32_t m_nIncompat = 0;
  bool m_bCanLog = false, m_bLogging = false, m_bFailed = false;
  std::uint32_t m_nDepth = 0;
  // Entries by volume block: open addressing over m_nSlots slots.
  t_Entry* m_pEntries = nullptr;
  std::uint32_t m_nSlots = 0, m_nUsed = 0, m_nHeld = 0;
  // Revokes of a replay: volume block and sequence pairs, open addressing.
  std::uint32_t* m_pRevoked = nullptr;
  std::uint32_t m_nRevokeSlots = 0, m_nRevokeUsed = 0;
  // Ranges freed in the running transaction.
  struct t_Range {
    std::uint32_t first, count;
  };
  t_Range* m_pFreed = nullptr;
  std::uint32_t m_nFreed = 0, m_nFreedRoom = 0;
};

}  // namespace ZYNK
