// Sessions written to emulated media and read back by the real tools, a burn
// that fails part-way, and a two-session CD copied raw.
#include <gtest/gtest.h>

#include "cdb/tests/CdbTestTree.h"
#include "cdb/tests/drive/DriveTestRig.h"

using drivetest::Library;
using mmcemu::Medium;

namespace {
std::string Source() { return testrig::SharedImage("cdb-burn-source"); }

// One listing by isoinfo and one extraction by xorriso of the medium's image,
// compared with the source tree.
void ExpectSameTree(const std::string& image, const std::string& what) {
  // Two tools read the image independently: isoinfo lists the names through Rock Ridge, and
  // xorriso extracts the files for the manifest comparison.
  std::string tree = Source() + "/tree";
  EXPECT_EQ(cdbtest::IsoinfoListing(image, "-R"), cdbtest::HostListing(tree)) << what;
  testrig::TempDir out;
  testrig::RunResult r = cdbtest::Tool({"xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", out.File("x")});
  // A fatal assertion leaves this helper only, so the calling test goes on with its next step or
  // case.
  ASSERT_EQ(r.status, 0) << what << r.err;
  EXPECT_EQ(testrig::ManifestDifference(testrig::TreeManifest(tree), testrig::TreeManifest(out.File("x"))), "") << what;
}
}  // namespace

TEST(CdbBurn, SessionsOnEmulatedMediaReadBackEqual) {
  struct Case {
    const char* what;
    Medium medium;
    int32_t flags;
    // 2 is a finished disc and 1 a disc left open for another session. The DVD+RW and DVD-RAM rows
    // expect 0 although data was written to them.
    int discStatus;
  };
  const Case cases[] = {
      {"CD-R track at once", Medium::kCdR, 0x000, 2},
      {"CD-R session at once", Medium::kCdR, 0x001, 2},
      {"CD-R track at once, left open", Medium::kCdR, 0x004, 1},
      {"DVD+RW as the backup writes it", Medium::kDvdPlusRw, 0x980, 0},
      {"DVD+RW in 32 KB packets", Medium::kDvdPlusRw, 0x200 | 0x800, 0},
      {"DVD-R at once", Medium::kDvdR, 0x000, 2},
      {"DVD-RAM, formatted first", Medium::kDvdRam, 0x800, 0},
  };
  for (const Case& c : cases) {
    // Each case starts its own library and drive, so neither medium nor log lines carry over from
    // the case before.
    Library lib;
    ASSERT_EQ(lib.InitStatus(), 0);
    ASSERT_TRUE(lib.Load(0, c.medium, 60000));
    ASSERT_EQ(drivetest::BurnImage(1, Source() + "/source.iso", c.flags), 0) << c.what << drivetest::Lines();
    EXPECT_EQ(lib.Drive(0).DiscStatus(), c.discStatus) << c.what;
    std::string image = lib.File("read-back.iso");
    ASSERT_TRUE(lib.Drive(0).ExportUserData(image));
    ExpectSameTree(image, c.what);
    // Of the rows above, only 0x980 contains this bit; its burn must end with the tray open.
    if (c.flags & 0x100) {
      EXPECT_TRUE(lib.Drive(0).TrayOpen()) << c.what;
    }
  }
}

TEST(CdbBurn, SingleFilePacketMakesTheDataAFile) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  std::string iso = Source() + "/source.iso";
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0x008, "backup.iso"), 0) << drivetest::Lines();
  std::string image = lib.File("packet.iso");
  ASSERT_TRUE(lib.Drive(0).ExportUserData(image));
  // With flag 0x008 the medium holds a small file system in front of the data, so the burned image
  // is found there as one file. BurnImage fills the data up to whole blocks before writing, so the
  // hashes can match only if source.iso is a multiple of 2,048 bytes long.
  testrig::RunResult r = cdbtest::Tool({"isoinfo", "-i", image, "-x", "/BACKUP.ISO"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testrig::Sha256Of(r.out), testrig::Sha256(iso));
}

TEST(CdbBurn, SessionChecksAndAnnouncedSize) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kDvdR, 60000));
  // A refused open must leave no session behind: the file call after these four still finds none,
  // and the valid open after it succeeds.
  EXPECT_EQ(cdbOpenSession(1, 0x8 | 0x10, 1), 22);
  EXPECT_EQ(cdbOpenSession(1, 0x1, 2), 22);
  EXPECT_EQ(cdbOpenSession(1, 0x4, 0), 22);
  EXPECT_EQ(cdbOpenSession(1, 0x10, 1), 22) << "raw writing on a DVD";
  EXPECT_EQ(cdbCreateFile("x", 10), 77) << "no session";
  // 0x400 asks for the padding, which matters to the third announcement below. As long as this
  // session is open, a second open and the media query both answer 77.
  ASSERT_EQ(cdbOpenSession(1, 0x8 | 0x400, 1), 0);
  EXPECT_EQ(cdbOpenSession(1, 0, 1), 77);
  CDB_MEDIA_INFO media;
  EXPECT_EQ(cdbGetMediaInfo(1, &media), 77) << "busy while a session is open";
  // 2,097,152 blocks of 2,048 bytes are 4,294,967,296 bytes, one more than a 32-bit length can
  // hold.
  EXPECT_EQ(cdbCreateFile("huge", 2097152), 27) << "4 GiB does not fit the packet's file record";
  EXPECT_EQ(cdbCreateFile("bad", -1), 22);
  // Data and padding up to 524,288 blocks do not fit this DVD-R: refused at
  // the announcement, before anything reaches the drive.
  EXPECT_EQ(cdbCreateFile("a-name-of-twenty-ch", 4), 27);
  EXPECT_EQ(cdbAbort(), 0);
  EXPECT_EQ(cdbCloseSession(), 103);
  // 0x53 is RESERVE TRACK and 0x2A is WRITE(10).
  EXPECT_EQ(lib.Drive(0).Count(0x53), 0u) << "no track reserved";
  EXPECT_EQ(lib.Drive(0).Count(0x2A), 0u) << "nothing written";

  // Without the padding flag the same announcement fits: 21 blocks of packet and 4 of data out of
  // 60,000.
  ASSERT_EQ(cdbOpenSession(1, 0x8, 1), 0);
  ASSERT_EQ(cdbCreateFile("a-name-of-twenty-ch", 4), 0);
  int32_t freeBlocks = 0, next = 0;
  int16_t speed = 0;
  ASSERT_EQ(cdbGetSessionInfo(&freeBlocks, &speed, &next), 0);
  EXPECT_EQ(next, 21) << "the packet stands in front of the data";
  // The free count is still the whole medium here; the announcement alone does not lower it.
  EXPECT_EQ(freeBlocks, 60000);
  std::string data(4 * 2048, 'z');
  // 61,441 is one byte more than 30 blocks of 2,048. The buffer holds only 8,192 bytes, so the
  // length has to be refused before any data is read.
  EXPECT_EQ(cdbWrite(data.data(), 61441), 14);
  EXPECT_EQ(cdbWrite(data.data(), 0), 0);
  EXPECT_EQ(cdbWrite(data.data(), 2047), 22) << "a piece of a block would be lost";
  ASSERT_EQ(cdbWrite(data.data(), 4 * 2048), 0);
  // The refused write does no harm to the session: the four announced blocks are in, and the close
  // still returns 0.
  EXPECT_EQ(cdbWrite(data.data(), 2048), 77) << "past the announced end";
  EXPECT_EQ(cdbCloseSession(), 0) << drivetest::Lines();
  // The reservation size stands in bytes 5 to 8 of the command, highest byte first, so 0, 0, 0, 25
  // reads as 25. The aborted session sent no such command, which leaves only the second session's.
  uint32_t reserved = 0;
  for (const auto& c : lib.Drive(0).Commands())
    if (c[0] == 0x53) reserved = static_cast<uint32_t>(c[5] << 24 | c[6] << 16 | c[7] << 8 | c[8]);
  EXPECT_EQ(reserved, 25u) << "the packet and the data";
  ASSERT_EQ(lib.Drive(0).Tracks().size(), 1u);
  EXPECT_EQ(lib.Drive(0).Tracks()[0].end, 25);
}

// A session larger than the medium's free blocks is refused when it is
// announced: on write-once media nothing is spent on a burn that cannot end.
TEST(CdbBurn, ASessionLargerThanTheMediumIsRefusedBeforeItsFirstBlock) {
  std::string iso = Source() + "/source.iso";
  // Rounds up as BurnImage does: 4,097 bytes would count as 3 blocks.
  const uint32_t blocks = static_cast<uint32_t>((testrig::ReadFile(iso).size() + 2047) / 2048);
  struct Case {
    const char* what;
    Medium medium;
    int32_t flags;
    uint32_t capacity;
    int32_t status;
  };
  // The packet takes 21 blocks, so a medium of blocks + 20 is one short and one of blocks + 21 is
  // exactly full. The pairs of rows pin the limit from both sides.
  const Case cases[] = {
      {"CD-R track at once, one block short", Medium::kCdR, 0x000, blocks - 1, 27},
      {"CD-R session at once, one block short", Medium::kCdR, 0x001, blocks - 1, 27},
      {"CD-R with the file-system packet", Medium::kCdR, 0x008, blocks + 20, 27},
      {"DVD-R, one block short", Medium::kDvdR, 0x000, blocks - 1, 27},
      {"DVD+R, one block short", Medium::kDvdPlusR, 0x000, blocks - 1, 27},
      {"CD-R track at once, exactly full", Medium::kCdR, 0x000, blocks, 0},
      {"CD-R with the packet, exactly full", Medium::kCdR, 0x008, blocks + 21, 0},
  };
  for (const Case& c : cases) {
    Library lib;
    ASSERT_EQ(lib.InitStatus(), 0);
    ASSERT_TRUE(lib.Load(0, c.medium, c.capacity));
    EXPECT_EQ(drivetest::BurnImage(1, iso, c.flags), c.status) << c.what << drivetest::Lines();
    if (c.status != 0) {
      EXPECT_EQ(lib.Drive(0).Count(0x2A), 0u) << c.what << ": no block written";
      EXPECT_EQ(lib.Drive(0).DiscStatus(), 0) << c.what << ": the medium is still blank";
      EXPECT_NE(drivetest::Lines().find("exceed the medium's"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(lib.Drive(0).DiscStatus(), 2) << c.what;
    }
  }
}

TEST(CdbBurn, ABurnThatFailsPartWayReportsItAndTheMedium) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  // A write error at the fifth WRITE: the close reports it, the critical
  // callback hears it, the medium stays open, and the next session opens.
  lib.Drive(0).InjectFault({0x2A, 1, 2, 3, 0x0C, 0x00, 4});
  // A lambda without captures is needed for a plain callback pointer, and such a lambda can reach
  // this variable only because it is static.
  static int32_t critical = 0;
  ASSERT_EQ(cdbOpenSession(1, 0, 1), 0);
  ASSERT_EQ(cdbSetCriticalCallback([](int32_t status, int32_t) { critical = status; }, 0), 0);
  std::string data = testrig::ReadFile(Source() + "/source.iso");
  // The division rounds down while the loop writes every byte, so this relies on an image of whole
  // blocks.
  ASSERT_EQ(cdbCreateFile("image", static_cast<int32_t>(data.size() / 2048)), 0);
  int32_t s = 0;
  // The loop ends at the first failing write, but its status is not checked. An error may surface
  // in a write or only at the close, and the close has to report it in either case.
  for (size_t at = 0; s == 0 && at < data.size(); at += 30 * 2048)
    s = cdbWrite(data.data() + at, static_cast<int32_t>(std::min<size_t>(30 * 2048, data.size() - at)));
  int32_t closed = cdbCloseSession();
  EXPECT_NE(closed, 0);
  EXPECT_EQ(closed, 5) << "the write error's status";
  EXPECT_EQ(critical, 5);
  EXPECT_NE(drivetest::Lines().find("its session was not closed"), std::string::npos);
  CDB_MEDIA_INFO media;
  ASSERT_EQ(cdbGetMediaInfo(1, &media), 0);
  EXPECT_EQ(media.appendable, 1u) << "the session on the medium was never closed";
  EXPECT_EQ(media.blank, 0u);
  // An open session would answer 77, so 22 shows that the failed one is gone and that the medium
  // is what is refused.
  EXPECT_EQ(cdbOpenSession(1, 0, 1), 22) << "the session ended; the medium's open track is not blank";
}

TEST(CdbBurn, AbortEndsTheSessionWith103) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  // Room for the padding up to 524,288 blocks, which the abort skips.
  ASSERT_TRUE(lib.Load(0, Medium::kDvdPlusRw, 530000));
  ASSERT_EQ(cdbOpenSession(1, 0x800 | 0x400, 1), 0);
  ASSERT_EQ(cdbCreateFile("image", 100), 0);
  std::string data(30 * 2048, 'a');
  // A return of 0 means the blocks were accepted, not that they are on the medium: after the abort
  // no WRITE has reached the drive.
  ASSERT_EQ(cdbWrite(data.data(), static_cast<int32_t>(data.size())), 0);
  EXPECT_EQ(cdbAbort(), 0);
  EXPECT_EQ(cdbCloseSession(), 103);
  EXPECT_EQ(lib.Drive(0).Count(0x2A), 0u) << "neither data nor padding went out";
  // The aborted session must not block the next one, and a session without a file closes with 0.
  EXPECT_EQ(cdbOpenSession(1, 0x800, 1), 0);
  EXPECT_EQ(cdbCloseSession(), 0);
}

TEST(CdbBurn, TwoSessionCdCopiedRawEqualsItsSource) {
  // The library numbers drives from 1 and the rig from 0, so drive 1 in the calls is lib.Drive(0)
  // and drive 2 is lib.Drive(1).
  Library lib({mmcemu::DriveModel{}, mmcemu::DriveModel{}});
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  ASSERT_TRUE(lib.Load(1, Medium::kCdR, 60000));
  std::string iso = Source() + "/source.iso";
  // Flag 0x004 leaves the disc open, which lets the next burn add a second session; that burn,
  // without the flag, finishes the disc.
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0x004), 0) << drivetest::Lines();
  ASSERT_EQ(drivetest::BurnImage(1, iso, 0x000), 0) << drivetest::Lines();
  std::vector<mmcemu::TrackView> source = lib.Drive(0).Tracks();
  ASSERT_EQ(source.size(), 2u);
  EXPECT_EQ(source[1].session, 2);

  CDB_TOC_INFO toc;
  ASSERT_EQ(cdbi_GetTOCInfo(1, &toc), 0);
  EXPECT_EQ(toc.sessionCount, 2);
  EXPECT_EQ(toc.trackCount, 2);
  // A track view's end is the first block after the track, while lastLBA is the last block inside
  // it.
  EXPECT_EQ(toc.tracks[0].lastLBA, source[0].end - 1);
  EXPECT_EQ(toc.tracks[1].firstLBA, source[1].start);

  static std::atomic<int32_t> calls{0};
  // A static keeps its value when the test is repeated in one process, so it is set back here.
  calls = 0;
  int32_t s = cdbDiscCopyRaw(1, 2, 0x010, [](int32_t, int32_t) -> int32_t { ++calls; return 0; }, nullptr, 0);
  ASSERT_EQ(s, 0) << drivetest::Lines();
  std::vector<mmcemu::TrackView> copy = lib.Drive(1).Tracks();
  ASSERT_EQ(copy.size(), source.size());
  for (size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(copy[i].start, source[i].start);
    EXPECT_EQ(copy[i].end, source[i].end);
    EXPECT_EQ(copy[i].session, source[i].session);
    EXPECT_EQ(copy[i].audio, source[i].audio);
    // The positions were compared just above, so the same start and length serve for both drives
    // when the raw sectors are hashed.
    int32_t n = source[i].end - source[i].start;
    EXPECT_EQ(testrig::Sha256Of(lib.Drive(1).RawSectors(source[i].start, n)),
              testrig::Sha256Of(lib.Drive(0).RawSectors(source[i].start, n)))
        << "track " << i + 1;
  }
  EXPECT_EQ(lib.Drive(1).DiscStatus(), 2);
  EXPECT_GT(calls.load(), 0);
  std::string image = lib.File("copy.iso");
  ASSERT_TRUE(lib.Drive(1).ExportUserData(image));
  ExpectSameTree(image, "the copy's first session");

  // Source and target may not be the same drive.
  EXPECT_EQ(cdbDiscCopyRaw(1, 1, 0x010, nullptr, nullptr, 0), 22);
  ASSERT_TRUE(lib.Load(1, Medium::kDvdR, 60000));
  EXPECT_EQ(cdbDiscCopyRaw(1, 2, 0x010, nullptr, nullptr, 0), 15) << "a DVD in the target";
}

TEST(CdbBurn, AudioTracksAtOnceWithTheirPauses) {
  Library lib;
  ASSERT_EQ(lib.InitStatus(), 0);
  ASSERT_TRUE(lib.Load(0, Medium::kCdR, 60000));
  // A last argument of 0 gives audio tracks, where the data tests pass 1. Sizes then count blocks
  // of 2,352 bytes.
  ASSERT_EQ(cdbOpenSession(1, 0x1, 0), 0);
  const int32_t sizes[2] = {750, 1500};
  ASSERT_EQ(cdbCreateTracksFile("audio", sizes, 2), 0);
  std::string samples(10 * 2352, '\0');
  for (int32_t done = 0; done < 2250; done += 10) {
    // Each byte depends on the position of its ten-block piece, so the data read back shows where
    // it came from. The first byte of the piece at block 700 is 700 modulo 256, which is 188.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(done + i);
    ASSERT_EQ(cdbWrite(samples.data(), static_cast<int32_t>(samples.size())), 0) << done;
  }
  ASSERT_EQ(cdbCloseSession(), 0) << drivetest::Lines();
  // 0x5D is SEND CUE SHEET, with the sheet's length in bytes 6 to 8. At eight bytes for each cue
  // line, the 48 expected bytes are six lines.
  std::vector<uint8_t> sheet;
  for (const auto& c : lib.Drive(0).Commands())
    if (c[0] == 0x5D) sheet.resize(static_cast<size_t>(c[6] << 16 | c[7] << 8 | c[8]));
  EXPECT_EQ(sheet.size(), 48u);
  std::vector<mmcemu::TrackView> tracks = lib.Drive(0).Tracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].start, 0);
  // Track 1 ends at 750 and the pause takes 150 blocks, two seconds at 75 a second, so track 2
  // starts at 900 and its 1,500 blocks end at 2,400.
  EXPECT_EQ(tracks[1].start, 900) << "a two-second pause in front of track 2";
  EXPECT_EQ(tracks[1].end, 2400);
  EXPECT_TRUE(tracks[0].audio && tracks[1].audio);

  CDB_TOC_INFO toc;
  ASSERT_EQ(cdbi_GetTOCInfo(1, &toc), 0);
  ASSERT_EQ(toc.trackCount, 2);
  EXPECT_EQ(toc.tracks[0].audioTrack, 1);
  EXPECT_EQ(toc.tracks[0].blockSize, 2352);
  EXPECT_EQ(toc.tracks[1].lastLBA, 2399) << "one below the lead-out";
  // Reading over the end of track 1 into track 2's pause stops at the
  // eleventh block whose subchannel names track 2.
  std::vector<uint8_t> blocks(100 * 2352);
  int32_t first = 700, count = 100;
  // The count goes in as the wish and comes out as the result: 100 blocks from 700 are asked for,
  // and only 700 to 749 belong to track 1.
  ASSERT_EQ(cdbReadTrack(1, 1, &toc, blocks.data(), &first, &count, 8), 0);
  EXPECT_EQ(count, 50);
  // The first call left 50 in count, so the wish has to be set again.
  count = 100;
  ASSERT_EQ(cdbReadTrack(1, 1, &toc, blocks.data(), &first, &count, 4), 0);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(static_cast<uint8_t>(blocks[0]), static_cast<uint8_t>(700 + 0)) << "the samples as written";
}
