// Files inside an unmounted FAT image read and written through the driver,
// checked with the image's own tools.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"
#include "qt_ui/lib/holvane/zynk/ZynFile.h"
#include "qt_ui/lib/holvane/zynk/ZynItems.h"

namespace {

using holvanetest::Q;

TEST(ZynFile, ModesAndErrorTexts) {
  const struct {
    QIODevice::OpenMode mode;
    const char* text;
  } cases[] = {
      {QIODevice::ReadOnly, "rb"},
      {QIODevice::WriteOnly, "wb"},
      {QIODevice::ReadWrite, "r+b"},
      {QIODevice::ReadWrite | QIODevice::Truncate, "w+b"},
      {QIODevice::WriteOnly | QIODevice::Append, "ab"},
      {QIODevice::ReadWrite | QIODevice::Append, "a+b"},
      {QIODevice::ReadOnly | QIODevice::Text, "rt"},
      {QIODevice::NotOpen, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CZYNFile::ModeText(c.mode), QByteArray(c.text)) << c.text;
  EXPECT_EQ(GetZynkErrorText(0xA000010E), "File does not exists");
  EXPECT_EQ(GetZynkErrorText(0xCE), "File name length exceed range");
  EXPECT_EQ(GetZynkErrorText(0x1234), "Unknown error");
}

TEST(ZynFile, ReadsAndWritesInsideAFatImageAsMtoolsSeesThem) {
  holvanetest::App();
  testrig::TempDir dir;
  testrig::FormatOptions options;
  const std::string big(70000, 'q');
  options.files = {{"keep.txt", "keep me"}, {"log.txt", "first;"}, {"Docs/big.bin", big}};
  const std::string image = dir.File("f.img");
  ASSERT_TRUE(testrig::FormatFile(image, 16 << 20, testrig::Fs::kFat16, options));
  {
    auto block = OpenImageBlock(Q(image), true);
    ASSERT_NE(block, nullptr);
    // Reading: the whole file, then 0 at its end.
    CZYNFile in(block, "/Docs/big.bin");
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.size(), static_cast<qint64>(big.size()));
    EXPECT_EQ(in.readAll().toStdString(), big);
    char c;
    EXPECT_EQ(in.read(&c, 1), 0);
    ASSERT_TRUE(in.seek(69998));
    EXPECT_EQ(in.readAll(), "qq");
    // Not opened for writing: refused.
    EXPECT_EQ(in.write("x", 1), -1);
    in.close();
    // Read and write of an existing file keeps what it holds.
    CZYNFile keep(block, "/keep.txt");
    ASSERT_TRUE(keep.open(QIODevice::ReadWrite));
    EXPECT_EQ(keep.readAll(), "keep me");
    keep.close();
    // A missing file opened to read and write is made.
    CZYNFile made(block, "/made.txt");
    ASSERT_TRUE(made.open(QIODevice::ReadWrite));
    EXPECT_EQ(made.write("made here"), 9);
    made.close();
    // Appending starts at the end.
    CZYNFile log(block, "/log.txt");
    ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Append));
    EXPECT_EQ(log.pos(), 6);
    EXPECT_EQ(log.write("second"), 6);
    log.close();
    // A missing file is not read.
    CZYNFile missing(block, "/none.txt");
    EXPECT_FALSE(missing.open(QIODevice::ReadOnly));
    EXPECT_NE(missing.GetLastError(), 0u);
    EXPECT_FALSE(missing.GetErrorString().isEmpty());
  }
  // One copy of the whole volume by mtools, then the files compared.
  const std::string out = dir.File("out");
  QDir().mkpath(Q(out));
  const auto r = testrig::RunTool({"mcopy", "-s", "-n", "-i", image, "::/*", out + "/"});
  ASSERT_TRUE(r.ok()) << r.err;
  const auto read = [&](const char* name) {
    QFile f(Q(out + "/" + name));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
  };
  EXPECT_EQ(read("keep.txt"), "keep me");
  EXPECT_EQ(read("made.txt"), "made here");
  EXPECT_EQ(read("log.txt"), "first;second");
  EXPECT_EQ(read("Docs/big.bin"), big);
  const auto check = testrig::RunTool({"fsck.fat", "-n", image});
  EXPECT_TRUE(check.ok()) << check.out << check.err;
}

}  // namespace
