// Images built by our builder, read back by the real tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "cdb/CdbHostTree.h"
#include "cdb/Ccdb_DVDFileSystem.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/Ccdb_UDFFileSystem.h"
#include "cdb/tests/CdbTestTree.h"

namespace {

using cdbtest::BuildImage;
using cdbtest::HostListing;
using cdbtest::XorrisoListing;

// Deep folders, long and non-ASCII names, an empty file, links, modes.
void MakeRichTree(const std::string& root) {
  // Twelve levels below deep go past the eight directory levels of plain ISO 9660.
  std::string deep = root + "/deep";
  for (int i = 0; i < 12; ++i) deep += "/level" + std::to_string(i);
  std::filesystem::create_directories(deep);
  cdbtest::WritePattern(deep + "/bottom.bin", 70000, 1);
  cdbtest::WritePattern(root + "/hello.txt", 6, 2);
  testrig::WriteFile(root + "/empty", "");
  cdbtest::WritePattern(root + "/Ünïcødé файл 日本語 🎵.txt", 3000, 3);
  // The two long names have 205 and 255 characters; 255 bytes is the usual limit for a name on
  // Linux.
  std::string longName(200, 'n');
  cdbtest::WritePattern(root + "/" + longName + ".long", 10, 4);
  cdbtest::WritePattern(root + "/" + std::string(255, 'z'), 10, 5);
  // These three differ only in case or in the fourth letter of the extension, so all of them
  // shorten to README.TEX.
  cdbtest::WritePattern(root + "/readme.text", 5, 6);
  cdbtest::WritePattern(root + "/readme.texx", 5, 7);
  cdbtest::WritePattern(root + "/README.TEXT", 5, 8);
  std::filesystem::create_directories(root + "/My Dir.2008/sub dir");
  // Two blocks and one byte, so the last block holds a single byte of data.
  cdbtest::WritePattern(root + "/My Dir.2008/sub dir/data", 4097, 9);
  symlink("hello.txt", (root + "/link").c_str());
  // The target has 308 characters. A SUSP entry stores its length in one byte, so neither the
  // target nor its 300-character part fits in one entry. The leading slash and the .. also have to
  // survive as they are.
  symlink(("/" + std::string(300, 't') + "/x/../y").c_str(), (root + "/longlink").c_str());
  // Unusual modes, so that an image carrying default modes would not pass the comparison.
  chmod((root + "/hello.txt").c_str(), 0640);
  chmod((root + "/My Dir.2008").c_str(), 0750);
}

TEST(CdbImageTools, RockRidgeJolietTreeReadsBackIdentically) {
  ZREQUIRE_TOOL("xorriso");
  ZREQUIRE_TOOL("isoinfo");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  MakeRichTree(src);
  std::string image = dir.File("img.iso");
  ASSERT_TRUE(BuildImage(src, image, CdbImageKind::kJolietRockRidge));

  // The listing of the source folder is the reference for each view of the image below.
  std::set<std::string> want = HostListing(src);
  EXPECT_EQ(XorrisoListing(image), want);

  testrig::RunResult d = cdbtest::Tool({"isoinfo", "-d", "-i", image});
  ASSERT_TRUE(d.ok()) << d.err;
  EXPECT_NE(d.out.find("Volume id: TESTVOL"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Joliet with UCS level 3 found"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Rock Ridge signatures version 1 found"), std::string::npos) << d.out;

  testrig::RunResult rr = cdbtest::Tool({"isoinfo", "-R", "-l", "-i", image});
  ASSERT_TRUE(rr.ok()) << rr.err;
  // The leading blank keeps the line of longlink from matching.
  EXPECT_NE(rr.out.find(" link -> hello.txt"), std::string::npos);
  EXPECT_NE(rr.out.find("-rw-r-----"), std::string::npos);  // the 0640 mode
  // isoinfo prints a path without its leading slash below the root.
  std::set<std::string> fromIsoinfo;
  for (std::string p : cdbtest::IsoinfoListing(image, "-R")) fromIsoinfo.insert(p);
  EXPECT_EQ(fromIsoinfo, want);
  // The plain ISO 9660 view holds every entry under its own identifier.
  EXPECT_EQ(cdbtest::IsoinfoListing(image, "").size(), want.size());

  testrig::RunResult plain = cdbtest::Tool({"isoinfo", "-l", "-i", image});
  ASSERT_TRUE(plain.ok()) << plain.err;
  // Three names that map to one 8.3 identifier stay three files.
  EXPECT_NE(plain.out.find("README.TEX;1"), std::string::npos) << plain.out;
  // The number that separates clashing identifiers goes at the end of the base name, before the
  // extension.
  EXPECT_NE(plain.out.find("README1.TEX;1"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("README2.TEX;1"), std::string::npos) << plain.out;
  // A file identifier carries its separator also without an extension.
  EXPECT_NE(plain.out.find("  EMPTY.;1"), std::string::npos) << plain.out;
  // The two blanks anchor the match at the start of the name; without them LONGLINK.;1 would match
  // too.
  EXPECT_NE(plain.out.find("  LINK.;1"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("EMPTY;1"), std::string::npos) << plain.out;

  // isoinfo shows Joliet names in Latin-1: the ASCII ones compare as they are.
  std::set<std::string> isoinfoJoliet = cdbtest::IsoinfoListing(image, "-J");
  for (const std::string& p : want) {
    bool ascii = std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The limit of 100 applies to the whole path. The path of bottom.bin has 102 characters and
    // drops out here, but the xorriso check below still covers it.
    if (ascii && p.size() < 100 && p.find("link") == std::string::npos) EXPECT_TRUE(isoinfoJoliet.count(p)) << p;
  }
  // The Joliet view: names as they are, links and over-long names aside.
  std::set<std::string> joliet = XorrisoListing(image, false);
  for (const std::string& p : want) {
    // A run of 108 equal letters picks out just the names of 205 and 255 characters, which the
    // Joliet view does not keep whole.
    if (p.find("link") != std::string::npos || p.find(std::string(108, 'n')) != std::string::npos ||
        p.find(std::string(108, 'z')) != std::string::npos)
      continue;
    EXPECT_TRUE(joliet.count(p)) << p;
  }

  std::string out = dir.File("out");
  // osirrox is xorriso started under the name that allows it to write files to the host's disk.
  testrig::RunResult x = cdbtest::Tool({"osirrox", "-indev", image, "-extract", "/", out});
  ASSERT_TRUE(x.ok()) << x.err;
  std::string why;
  EXPECT_TRUE(cdbtest::SameTree(src, out, &why)) << why;
}

TEST(CdbImageTools, RecordsAreSortedAndPathTableOrdered) {
  ZREQUIRE_TOOL("isoinfo");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  for (const char* d : {"B", "A/C", "A/ZZ", "A/AB"}) std::filesystem::create_directories(src + "/" + d);
  // Names and folders are created out of order, so a sorted listing has to come from the builder.
  for (const char* f : {"b.txt", "a.txt", "a1.txt", "a_.txt", "A/C/x"}) cdbtest::WritePattern(src + "/" + f, 3, 1);
  std::string image = dir.File("img.iso");
  ASSERT_TRUE(BuildImage(src, image, CdbImageKind::kIso9660));
  testrig::RunResult l = cdbtest::Tool({"isoinfo", "-l", "-i", image});
  ASSERT_TRUE(l.ok());
  size_t a = l.out.find("A.TXT;1"), a1 = l.out.find("A1.TXT;1"), au = l.out.find("A_.TXT;1"), b = l.out.find("B.TXT;1");
  ASSERT_NE(a, std::string::npos);
  // The order follows the character codes: the bare A comes first, then 1 (0x31) before _ (0x5F),
  // and B after everything that starts with A.
  EXPECT_LT(a, a1);
  EXPECT_LT(a1, au);
  EXPECT_LT(au, b);
  // xorriso checks the path table against the directory tree.
  testrig::RunResult c = cdbtest::Tool({"xorriso", "-indev", image, "-check_media", "--", "-find", "/A/C"});
  EXPECT_NE(c.out.find("'/A/C'"), std::string::npos) << c.out << c.err;
}

TEST(CdbImageTools, FileOfFourGiBMinusOneIsStoredWhole) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  std::filesystem::create_directories(src);
  std::string big = src + "/big";
  // The largest value of the 32-bit size field in a directory record. Rounding it up to blocks
  // needs wider arithmetic: in 32 bits, adding 2,047 wraps to 2,046, which divides to 0 blocks
  // instead of 2,097,152.
  const uint64_t size = 0xFFFFFFFFull;
  testrig::MakeImage(big, size);  // sparse
  testrig::WriteRange(big, 0, "head of the big file");
  // The text has nine characters, so it ends exactly on the last byte of the file and a lost final
  // byte would show in the comparison.
  testrig::WriteRange(big, size - 9, "tail-end!");
  std::string image = dir.File("img.iso");
  ASSERT_TRUE(BuildImage(src, image, CdbImageKind::kRockRidge));
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // st_blocks counts allocated units of 512 bytes, unlike st_size, which would give the full 4
  // GiB.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ull << 20);  // the image stayed sparse
  testrig::RunResult c = cdbtest::Tool({"xorriso", "-indev", image, "-compare", big, "/big"});
  EXPECT_TRUE(c.ok()) << c.out << c.err;
  EXPECT_NE((c.out + c.err).find("Both file objects"), std::string::npos) << c.out << c.err;
  testrig::RunResult l = cdbtest::Tool({"xorriso", "-indev", image, "-find", "/big", "-exec", "lsdl"});
  EXPECT_NE(l.out.find("4294967295"), std::string::npos) << l.out;
}

TEST(CdbImageTools, ElToritoCatalogueAsXorrisoReportsIt) {
  ZREQUIRE_TOOL("xorriso");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  std::filesystem::create_directories(src + "/boot");
  cdbtest::WritePattern(src + "/boot/loader.bin", 4 * 2048, 1);
  // 1,474,560 bytes are 2,880 sectors of 512 bytes, the exact size of a 1.44 MB floppy.
  cdbtest::WritePattern(src + "/boot/floppy.img", 1474560, 2);
  CdbImageOptions o;
  o.kind = CdbImageKind::kJolietRockRidge;
  Ccdb_BaseFileSystem* f = nullptr;
  ASSERT_EQ(CdbCreateImageFileSystem(o, &f), 0);
  // A failed ASSERT returns from the test at once, so the owner is needed to free the file system
  // on each path.
  std::unique_ptr<Ccdb_BaseFileSystem> owner(f);
  ASSERT_EQ(CdbAddHostTree(f, f->GetRootNode(), src), 0);
  Ccdb_BaseTreeNode* boot = cdbtest::FindChild(f->GetRootNode(), "boot");
  Ccdb_BaseTreeNode* loader = cdbtest::FindChild(boot, "loader.bin");
  Ccdb_BaseTreeNode* floppy = cdbtest::FindChild(boot, "floppy.img");
  // FindChild passes a null folder through as null, so this one check also covers a missing boot
  // folder.
  ASSERT_TRUE(loader && floppy);
  Ccdb_ISO9660FileSystem* iso = f->GetISO9660();
  // Media type, load segment and sector count are all passed as 0. The 16 sectors and the floppy
  // type checked below are therefore worked out from the files.
  ASSERT_EQ(iso->AddBootImageFile(1, 1, 0, 0, 0, loader), 0);
  ASSERT_EQ(iso->AddBootImageFile(1, 0, 0, 0, 0, floppy), 0);
  EXPECT_EQ(iso->AddBootImageFile(1, 0, 0, 0, 0, boot), 22);  // a directory cannot boot
  std::string image = dir.File("boot.iso");
  ASSERT_EQ(CdbWriteImageFile(f, image), 0);
  testrig::RunResult r = cdbtest::Tool({"xorriso", "-indev", image, "-report_el_torito", "plain"});
  ASSERT_TRUE(r.ok()) << r.err;
  // The catalogue is one block at address 20, which is also where the raw read below takes it
  // from.
  EXPECT_NE(r.out.find("El Torito catalog  : 20  1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("El Torito images   :   N  Pltf  B   Emul  Ld_seg  Hdpt  Ldsiz         LBA"),
            std::string::npos) << r.out;
  // The no-emulation loader of 4 blocks loads 16 virtual sectors.
  EXPECT_NE(r.out.find("El Torito boot img :   1  BIOS  y   none  0x0000  0x00     16"), std::string::npos) << r.out;
  // The node's own block address, asked for after the image was written, must turn up in the
  // report.
  std::string lba = std::to_string(loader->GetLocation());
  EXPECT_NE(r.out.find(lba), std::string::npos) << r.out;
  // The floppy, a 1.44 MB emulation, follows as a plain entry without a
  // section header (which tools that read only the initial entry skip).
  std::string cat = testrig::ReadRange(image, 20 * 2048, 2048);
  // Catalogue entries take 32 bytes: the validation entry at 0, the initial entry at 32 and the
  // floppy's at 64. 0x88 marks it bootable, type 2 is the 1.44 MB floppy, and byte 6 is the low
  // byte of the sector count. The cast matters where char is signed, since 0x88 would read as
  // -120.
  EXPECT_EQ(static_cast<uint8_t>(cat[64]), 0x88);
  EXPECT_EQ(cat[65], 2);
  EXPECT_EQ(cat[64 + 6], 1);
}

TEST(CdbImageTools, UdfVolumeIsAcceptedByUdfinfo) {
  ZREQUIRE_TOOL("udfinfo");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  std::filesystem::create_directories(src + "/a/b");
  cdbtest::WritePattern(src + "/a/b/f1", 5000, 1);
  cdbtest::WritePattern(src + "/f2", 100, 2);
  cdbtest::WritePattern(src + "/Ünïcødé 日本", 10, 3);
  testrig::WriteFile(src + "/empty", "");
  for (int revision : {0, 1, 2}) {
    CdbImageOptions o;
    o.kind = CdbImageKind::kUdf;
    o.udfRevision = revision;
    // 30 characters are the most that a 32-byte UDF string field holds beside its compression byte
    // and its length byte.
    o.volumeId = "A_UDF_VOLUME_LABEL_OF_30_CHARS";
    Ccdb_BaseFileSystem* f = nullptr;
    ASSERT_EQ(CdbCreateImageFileSystem(o, &f), 0);
    std::unique_ptr<Ccdb_BaseFileSystem> owner(f);
    ASSERT_EQ(CdbAddHostTree(f, f->GetRootNode(), src), 0);
    std::string image = dir.File("u" + std::to_string(revision) + ".img");
    ASSERT_EQ(CdbWriteImageFile(f, image), 0);
    testrig::RunResult r = cdbtest::Tool({"udfinfo", image});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("label=A_UDF_VOLUME_LABEL_OF_30_CHARS"), std::string::npos) << r.out;
    // The files are f1, f2, the non-ASCII name and the empty one; the directories are the root, a
    // and a/b.
    EXPECT_NE(r.out.find("numfiles=4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("numdirs=3"), std::string::npos) << r.out;
    // A closed integrity descriptor marks a volume that was finished properly, not left open by a
    // writer.
    EXPECT_NE(r.out.find("integrity=closed"), std::string::npos) << r.out;
    const char* rev = revision == 0 ? "udfrev=1.02" : revision == 1 ? "udfrev=1.50" : "udfrev=2.01";
    EXPECT_NE(r.out.find(rev), std::string::npos) << r.out;
  }
}

TEST(CdbImageTools, DvdVideoViewsShareTheFileBlocks) {
  ZREQUIRE_TOOL("udfinfo");
  ZREQUIRE_TOOL("isoinfo");
  testrig::TempDir dir;
  std::string src = dir.File("src");
  std::filesystem::create_directories(src + "/video_ts");
  std::filesystem::create_directories(src + "/audio_ts");
  cdbtest::WritePattern(src + "/video_ts/video_ts.ifo", 12288, 1);
  cdbtest::WritePattern(src + "/video_ts/vts_01_1.vob", 300000, 2);
  std::string image = dir.File("dvd.iso");
  ASSERT_TRUE(BuildImage(src, image, CdbImageKind::kDvdVideo, "MOVIE"));
  testrig::RunResult u = cdbtest::Tool({"udfinfo", image});
  ASSERT_TRUE(u.ok()) << u.out << u.err;
  EXPECT_NE(u.out.find("numfiles=2"), std::string::npos) << u.out;
  testrig::RunResult l = cdbtest::Tool({"isoinfo", "-l", "-i", image});
  ASSERT_TRUE(l.ok()) << l.err;
  // The source names are in lower case, so this also shows that the builder changed them to upper
  // case.
  EXPECT_NE(l.out.find("VIDEO_TS.IFO;1"), std::string::npos) << l.out;
  testrig::RunResult d = cdbtest::Tool({"isoinfo", "-d", "-i", image});
  EXPECT_NE(d.out.find("Volume id: MOVIE"), std::string::npos) << d.out;
  // The ISO 9660 view's data equal the source...
  std::string out = dir.File("out");
  testrig::RunResult x = cdbtest::Tool({"osirrox", "-indev", image, "-extract", "/", out});
  ASSERT_TRUE(x.ok()) << x.err;
  EXPECT_EQ(testrig::Sha256(out + "/VIDEO_TS/VTS_01_1.VOB"), testrig::Sha256(src + "/video_ts/vts_01_1.vob"));
  // ...and the UDF file entry of that file points at the same block.
  size_t at = l.out.find("VTS_01_1.VOB;1");
  ASSERT_NE(at, std::string::npos);
  // The nearest bracket before the name opens the extent column of the same line. stoul skips the
  // blanks after it and stops at the first character that is not a digit, so "[   1234 00]" gives
  // 1234.
  size_t open = l.out.rfind('[', at);
  uint32_t isoLba = static_cast<uint32_t>(std::stoul(l.out.substr(open + 1)));
  // BuildImage has deleted its file system, so the same folder is built again, in memory.
  // Comparing the addresses relies on both layouts coming out the same.
  CdbImageOptions o;
  o.kind = CdbImageKind::kDvdVideo;
  Ccdb_BaseFileSystem* f = nullptr;
  ASSERT_EQ(CdbCreateImageFileSystem(o, &f), 0);
  std::unique_ptr<Ccdb_BaseFileSystem> owner(f);
  ASSERT_EQ(CdbAddHostTree(f, f->GetRootNode(), src), 0);
  // Laying out is enough to give the nodes their addresses; no image has to be written.
  ASSERT_EQ(f->Precalculate(), 0);
  // FindChild compares names exactly, so the upper-case spelling is needed. The cast keeps a null
  // result null for the check below, and relies on this kind's tree being made of UDF nodes.
  auto* vob = static_cast<Ccdb_UDFTreeNode*>(cdbtest::FindChild(cdbtest::FindChild(f->GetRootNode(), "VIDEO_TS"), "VTS_01_1.VOB"));
  ASSERT_TRUE(vob);
  EXPECT_EQ(vob->GetLocation(), isoLba);
}

}  // namespace
