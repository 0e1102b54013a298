// The model objects' default operations as the actions reach them: comment
// buffers, identity records and lookups of objects that do not implement them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

class ModelDefaultsTest : public EngineTest {
 protected:
  // A comment action with a caller buffer registered for the call.
  std::uint32_t Comment(std::int32_t action, std::uint32_t object, std::vector<std::uint8_t>* data,
                        std::uint32_t* word, std::uint32_t* size) {
    ZRecordBuffer buffer{data ? data->data() : nullptr, data ? static_cast<std::uint32_t>(data->size()) : 0};
    const ZHandle h = data ? RegisterBuffer(&buffer) : kNullHandle;
    std::uint8_t rec[16] = {};
    zbits::PutLE32(rec, object);
    zbits::PutLE32(rec + 4, h);
    zbits::PutLE32(rec + 8, *word);
    zbits::PutLE32(rec + 12, *size);
    const std::uint32_t r = stubAct(0, action, rec, sizeof rec);
    *word = zbits::GetLE32(rec + 8);
    *size = zbits::GetLE32(rec + 12);
    if (h) UnregisterBuffer(h);
    return r;
  }
};

}  // namespace

TEST_F(ModelDefaultsTest, CommentBuffers) {
  StartEngine();
  const std::uint32_t disk = HandleOf(0, 8, 0, 0, 0);
  ASSERT_NE(disk, 0u);
  std::uint32_t word = 0, size = 99;
  EXPECT_EQ(Comment(316, disk, nullptr, &word, &size), 0u);  // a fresh object: empty
  EXPECT_EQ(size, 0u);

  std::vector<std::uint8_t> text = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  word = 7;
  size = 10;
  ASSERT_EQ(Comment(314, disk, &text, &word, &size), 0u);
  word = 0;
  size = 0;
  EXPECT_EQ(Comment(316, disk, nullptr, &word, &size), 65562u);  // too small: the length it needs
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(word, 7u);
  std::vector<std::uint8_t> out(10, 0);
  size = 10;
  EXPECT_EQ(Comment(316, disk, &out, &word, &size), 0u);
  EXPECT_EQ(out, text);
  // Buffer B is separate from A.
  size = 0;
  EXPECT_EQ(Comment(317, disk, nullptr, &word, &size), 0u);
  EXPECT_EQ(size, 0u);
  // A set of zero bytes empties the buffer; a set with a length but no data is refused.
  size = 0;
  EXPECT_EQ(Comment(314, disk, nullptr, &word, &size), 0u);
  size = 5;
  EXPECT_EQ(Comment(316, disk, nullptr, &word, &size), 0u);
  EXPECT_EQ(size, 0u);
  size = 4;
  EXPECT_EQ(Comment(314, disk, nullptr, &word, &size), 69642u);
  // A handle that names no object.
  size = 0;
  EXPECT_EQ(Comment(316, 0x7FFFFF00u, nullptr, &word, &size), 69638u);
}

TEST_F(ModelDefaultsTest, IdentityOfObjectsWithoutOne) {
  StartEngine();
  std::uint8_t s[4] = {};
  ASSERT_EQ(stubAct(0, 258, s, 4), 0u);
  // A step answers no ObjectId: 65683 and the record is unchanged.
  std::vector<std::uint8_t> rec(160, 0xCD);
  zbits::PutLE32(rec.data() + 156, zbits::GetLE32(s));
  EXPECT_EQ(stubAct(0, 313, rec.data(), 160), 65683u);
  EXPECT_EQ(rec[0], 0xCD);
  // The computer and a disk do; the id finds the same objects again.
  const std::uint32_t disk = HandleOf(0, 8, 0, 0, 0);
  zbits::PutLE32(rec.data() + 156, disk);
  ASSERT_EQ(stubAct(0, 313, rec.data(), 160), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data()), 8u);
  zbits::PutLE32(rec.data() + 156, 0);
  ASSERT_EQ(stubAct(0, 302, rec.data(), 160), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data() + 156), disk);
  EXPECT_NE(HandleOf(0, 4, 0, 0, 0), 0u);
  EXPECT_EQ(HandleOf(0, 4, 0, 0, 0), HandleOf(0, 5, 0, 0, 0));

  // Only a step looks objects up by id; any other object answers null and
  // keeps 65683 as its last error.
  CVObject* d = ResolveVObject(disk);
  ObjectInfo id{};
  EXPECT_EQ(d->GetObjectHandle(&id), nullptr);
  EXPECT_EQ(d->GetLastError(), 65683u);
  // An id of a kind above 21, or none, finds nothing.
  zbits::PutLE32(rec.data(), 22);
  EXPECT_EQ(stubAct(0, 302, rec.data(), 160), 69638u);
}
