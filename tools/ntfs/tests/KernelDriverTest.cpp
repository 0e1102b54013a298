// The back end for volumes that the kernel driver mounted, run in the test
// process against a stand-in for the driver's control codes: a plain
// directory whose files carry their NTFS extras (times, object record,
// stream list and the named streams) in the stand-in's memory, keyed by
// inode so that hard links share them as they do on NTFS. A tree of
// meta-files copied in and back out again must come back byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "tests/fixtures/Fixtures.h"
#include "tools/ntfs/Framework.h"
#include "tools/ntfs/XCopy.h"

namespace {

using namespace ntools;
using Bytes = std::vector<std::uint8_t>;

struct Extras {
  Bytes times = Bytes(32, 0);
  Bytes info, list;
  std::map<std::string, Bytes> streams;  // by type and UTF-16 name
};

struct StandIn {
  std::string root;
  std::map<ino_t, Extras> objects;
  std::map<std::uint32_t, int> calls;
};
StandIn* g_standIn = nullptr;

Extras* OfFd(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? &g_standIn->objects[st.st_ino] : nullptr;
}

// Path records: {u32 string type, u32 0, u64 address of the path inside
// the volume}.
Extras* OfPathRecord(const DriverIoctlRecord& r) {
  if (r.inputSize < 16) return nullptr;
  const auto* in = static_cast<const std::uint8_t*>(r.input);
  if (zbits::GetLE32(in) != 1 || zbits::GetLE32(in + 4) != 0) return nullptr;
  const char* inner = reinterpret_cast<const char*>(std::uintptr_t(zbits::GetLE64(in + 8)));
  struct stat st{};
  const std::string path = g_standIn->root + inner;
  return ::stat(path.c_str(), &st) == 0 ? &g_standIn->objects[st.st_ino] : nullptr;
}

std::string StreamKey(std::uint32_t type, const std::uint8_t* name, std::uint32_t nameBytes) {
  return std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(name), nameBytes);
}

int Fail(int error) {
  errno = error;
  return -1;
}

// Whole records to the caller, or their first eight bytes and EOVERFLOW
// when the answer is too small (the object record states its length at 4).
int Answer(const Bytes& data, const DriverIoctlRecord& r) {
  if (data.size() > r.outputSize) {
    if (r.outputSize >= 8) std::memcpy(r.output, data.data(), 8);
    if (r.returned != nullptr) *r.returned = r.outputSize >= 8 ? 8 : 0;
    return Fail(EOVERFLOW);
  }
  if (!data.empty()) std::memcpy(r.output, data.data(), data.size());
  if (r.returned != nullptr) *r.returned = std::uint32_t(data.size());
  return 0;
}

int Emulate(int fd, const DriverIoctlRecord& r) {
  ++g_standIn->calls[r.code];
  const auto* in = static_cast<const std::uint8_t*>(r.input);
  switch (r.code) {
    case 72: {  // times by path
      Extras* x = OfPathRecord(r);
      if (x == nullptr || r.outputSize < 32) return Fail(EINVAL);
      return Answer(x->times, r);
    }
    case 74: {  // set times by path
      Extras* x = OfPathRecord(r);
      if (x == nullptr || r.inputSize != 48) return Fail(EINVAL);
      x->times.assign(in + 16, in + 48);
      return 0;
    }
    case 69: {  // object record
      Extras* x = OfFd(fd);
      if (x == nullptr) return Fail(EBADF);
      if (x->info.empty()) {
        x->info.assign(kObjectInfoLeast, 0);
        zbits::PutLE32(x->info.data() + kObjectInfoLengthAt, kObjectInfoLeast);
        zbits::PutLE16(x->info.data() + kObjectInfoLinksAt, 1);
      }
      return Answer(x->info, r);
    }
    case 71: {  // store the object record
      Extras* x = OfFd(fd);
      if (x == nullptr || r.inputSize < 8 + kObjectInfoLeast) return Fail(EINVAL);
      const std::uint32_t length = zbits::GetLE32(in + 8 + kObjectInfoLengthAt);
      if (length < kObjectInfoLeast || length > r.inputSize - 8) return Fail(EINVAL);
      x->info.assign(in + 8, in + 8 + length);
      return 0;
    }
    case 121: {  // stream list
      Extras* x = OfFd(fd);
      if (x == nullptr) return Fail(EBADF);
      return Answer(x->list, r);
    }
    case 123: {  // store the stream list
      Extras* x = OfFd(fd);
      if (x == nullptr || r.inputSize < 8 || !CheckStreamList(in + 8, r.inputSize - 8)) return Fail(EINVAL);
      x->list.assign(in + 8, in + r.inputSize);
      return 0;
    }
    case 129: {  // create a stream: type at 8, name length at 12, name from 20
      Extras* x = OfFd(fd);
      if (x == nullptr || r.inputSize < 20 || r.inputSize != 20u + zbits::GetLE16(in + 12)) return Fail(EINVAL);
      x->streams[StreamKey(zbits::GetLE32(in + 8), in + 20, zbits::GetLE16(in + 12))].clear();
      return 0;
    }
    case 125:
    case 127:
    case 133: {  // read, write, size: offset at 8, type 16, name length 20, data offset 22, name from 32
      Extras* x = OfFd(fd);
      if (x == nullptr || r.inputSize < kStreamHead) return Fail(EINVAL);
      const std::uint32_t nameBytes = zbits::GetLE16(in + 20);
      if (r.inputSize < kStreamHead + nameBytes) return Fail(EINVAL);
      const std::uint64_t offset = zbits::GetLE64(in + 8);
      Bytes& data = x->streams[StreamKey(zbits::GetLE32(in + 16), in + kStreamHead, nameBytes)];
      if (r.code == 133) {
        data.resize(offset);
        return 0;
      }
      if (r.code == 125) {  // whole units: what lies past the data reads as zeros
        auto* out = static_cast<std::uint8_t*>(r.output);
        std::memset(out, 0, r.outputSize);
        if (offset < data.size()) {
          const std::size_t n = std::min<std::size_t>(r.outputSize, data.size() - offset);
          std::memcpy(out, data.data() + offset, n);
        }
        *r.returned = r.outputSize;
        return 0;
      }
      const std::uint32_t at = zbits::GetLE16(in + 22);
      if (at < kStreamHead + nameBytes || at > r.inputSize || r.outputSize < 4) return Fail(EINVAL);
      const std::uint32_t n = r.inputSize - at;
      if (data.size() < offset + n) data.resize(offset + n);
      std::memcpy(data.data() + offset, in + at, n);
      zbits::PutLE32(static_cast<std::uint8_t*>(r.output), n);
      *r.returned = 4;
      return 0;
    }
    case 77: {  // is a meta-file: none of these are
      if (r.outputSize < 4) return Fail(EINVAL);
      zbits::PutLE32(static_cast<std::uint8_t*>(r.output), 0);
      *r.returned = 4;
      return 0;
    }
    default:
      return Fail(ENOTTY);
  }
}

TEST(KernelDriverTest, MetaFilesGoThroughAMountedVolumeAndBackUnchanged) {
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const std::string source = testrig::SharedImage("ntfs-tools-tree");
  ASSERT_FALSE(source.empty());
  testrig::TempDir dir;
  const std::string save = dir.File("save"), again = dir.File("again"), mount = dir.File("mnt");
  testrig::RunResult r = testrig::RunTool({std::string(NTFS_TOOLS_DIR) + "/brenmo", "-r", source + "/", save});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);

  StandIn standIn;
  standIn.root = mount;
  g_standIn = &standIn;
  SetDriverIoctlHandler(Emulate);
  CopyOptions options;
  options.flags = kCopyRecursive;
  std::uint32_t rc = 0;
  {
    XCopyFile from;
    XCopyDrv to;
    ASSERT_TRUE(to.Open(mount.c_str()));
    rc = from.Copy(save.c_str(), &to, mount.c_str(), options, GetMessageService(nullptr));
  }
  EXPECT_EQ(rc, 0u);
  {
    XCopyDrv from;
    XCopyFile to;
    ASSERT_TRUE(from.Open(mount.c_str()));
    rc = from.Copy(mount.c_str(), &to, again.c_str(), options, GetMessageService(nullptr));
  }
  SetDriverIoctlHandler(nullptr);
  g_standIn = nullptr;
  EXPECT_EQ(rc, 0u);
  // Named streams went through the stream codes, not the data path.
  EXPECT_GT(standIn.calls[129], 0);
  EXPECT_GT(standIn.calls[127], 0);
  EXPECT_GT(standIn.calls[125], 0);
  EXPECT_GT(standIn.calls[74], 0);

  // The same tree of meta-files, header, records, streams and data alike,
  // and the hard links still links.
  r = testrig::RunTool({"diff", "-r", save, again});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = testrig::RunTool({"stat", "-c", "%h", again + "/links/first.txt"});
  EXPECT_EQ(r.out, "3\n") << r.err;
  // Through the mounted volume the unnamed stream is the file itself: the
  // tail of its meta-file.
  const std::string plain = testrig::ReadFile(mount + "/docs/readme.txt");
  const std::string meta = testrig::ReadFile(save + "/docs/readme.txt");
  ASSERT_FALSE(plain.empty());
  ASSERT_GT(meta.size(), plain.size() + 64);
  EXPECT_EQ(meta.substr(meta.size() - plain.size()), plain);
}

}  // namespace
