#include <gtest/gtest.h>

#include <cstring>

#include "gui/PartitionHelpers.h"

namespace {

// Model objects are not copyable: each test fills its own.
struct Part : CGuiPartition {
  Part(std::uint8_t state, std::uint8_t fs, std::uint8_t typeId = 0x07) {
    info.stateFlags = state;
    info.fsKind = fs;
    info.typeId = typeId;
  }
};

TEST(PartitionHelpers, FileSystemKindsNamesAndColours) {
  struct Case {
    std::uint8_t state, fs, typeId;
    GuiFsKind kind;
    const char* name;
  } cases[] = {
      {0x80 | 0x20, 4, 7, kGuiInvalid, "Invalid"},   {0x10, 4, 7, kGuiOther, "Other"},
      {0x20, 4, 7, kGuiUnformatted, "Unformatted"},  {0x20 | 0x40, 0, 0, kGuiFree, "Free"},
      {0x20 | 0x02, 0, 5, kGuiExtended, ""},         {0x30, 1, 1, kGuiFat16, "FAT16"},
      {0x30, 2, 0x0c, kGuiFat32, "FAT32"},           {0x30, 4, 0xBC, kGuiHiddenBackup, "BackupVorlane"},
      {0x30, 4, 7, kGuiNtfs, "NTFS"},                {0x30, 8, 0x83, kGuiExt3, "Ext3FS"},
      {0x30, 6, 0x82, kGuiSwap, "L-Swap"},           {0x30, 23, 0xaf, kGuiHfs, "Apple HFS"},
      {0x30, 77, 0x99, kGuiOther, "Other"},
  };
  for (const Case& c : cases) {
    const Part p(c.state, c.fs, c.typeId);
    EXPECT_EQ(GetFsKind(&p), c.kind) << int(c.fs);
    EXPECT_STREQ(GetPartitionFsName(&p), c.name) << int(c.fs);
  }
  EXPECT_EQ(GetFsKind(nullptr), kGuiOther);
  EXPECT_STREQ(GetFsKindName(99), "Other");
  const Part fat12(0x30, 1);
  EXPECT_EQ(GetFsKindColour(&fat12), MAS::Color::darkgreen);
  EXPECT_EQ(GetFsKindTextColour(&fat12), MAS::Color::white);
  const Part backup(0x30, 4, 0xBC);
  EXPECT_EQ(GetFsKindColour(&backup), MAS::Color(145, 195, 95));
  EXPECT_EQ(GetFsKindTextColour(&backup), MAS::Color::black);
}

TEST(PartitionHelpers, SizeTexts) {
  struct Case {
    double bytes;
    int smallest;
    const char* text;
  } cases[] = {
      {1610612736.0, 3, "1.5 Gb"}, {536870912.0, 3, "512 Mb"}, {0, 0, "0 Gb"},
      {1023, 3, "1023 b"},         {1024, 3, "1.0 Kb"},       {102350, 3, "100 Kb"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.bytes, c.smallest, true), c.text) << c.bytes;
  EXPECT_EQ(FormatSectorSize(2048, 512, 1, false), "1.0 ");
}

TEST(PartitionHelpers, LabelsAndCaptions) {
  Part p(0x30, 4);
  std::strcpy(p.info.label, "  DATA  ");
  EXPECT_EQ(GetPartitionLabel(&p, true), "DATA");
  p.info.label[0] = 0;
  EXPECT_EQ(GetPartitionLabel(&p, true), "");
  EXPECT_EQ(GetPartitionLabel(&p, false), "[No label]");
  Part ext(0x22, 0, 5);
  std::strcpy(ext.info.label, "X");
  EXPECT_EQ(GetPartitionLabel(&ext, false), "");

  CGuiDisk d;
  EXPECT_EQ(GetDiskCaption(&d), "Basic Disk 0");
  d.info.flags1 = 0x02;
  EXPECT_EQ(GetDiskCaption(&d), "Dynamic Disk 0");
  d.info.flags2 = 0x04;
  EXPECT_EQ(GetDiskCaption(&d), "GPT Disk 0");
  d.info.retainedMbr = 1;
  EXPECT_EQ(GetDiskCaption(&d), "Retained GPT Disk 0");
  EXPECT_EQ(GetDiskCaption(nullptr), "");
}

}  // namespace
