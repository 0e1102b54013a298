#include "engine/model/VObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<CVObject*> Children(const CVContainer& c) {
  std::vector<CVObject*> out;
  for (CVObject* o = c.GetFirstChild(); o; o = const_cast<CVContainer&>(c).GetNextChild(o)) out.push_back(o);
  return out;
}

TEST(VObject, IdentityAndKindTests) {
  CVObject a(kKindPartition), b(kKindHardDisk);
  EXPECT_EQ(a.Tag(), kVObjectTag);
  EXPECT_EQ(b.GetId(), a.GetId() + 1) << "ids come from one counter";
  EXPECT_EQ(a.GetPrototype(), &a);
  EXPECT_TRUE(IsPartitionObject(&a));
  EXPECT_FALSE(IsDiskObject(&a));
  EXPECT_TRUE(IsDiskObject(&b));
  EXPECT_EQ(CheckDiskObject(&a), 0x10011u);
  EXPECT_EQ(CheckDiskObject(&b), zerr::kSuccess);
  EXPECT_FALSE(IsVObject(nullptr));
  EXPECT_EQ(ResolveVObject(a.GetHandle()), &a);

  // A copy in another step takes the source's id and prototype.
  CVObject copy(kKindPartition);
  copy.SetId(a.GetId());
  copy.SetPrototype(a.GetPrototype());
  EXPECT_EQ(copy.GetId(), a.GetId());
  EXPECT_EQ(copy.GetPrototype(), &a);
}

TEST(VObject, DestroyedObjectIsNoLongerAModelObject) {
  auto* p = new CVObject(kKindFsObject);
  ZHandle h = p->GetHandle();
  const CVObject* addr = p;
  delete p;
  EXPECT_FALSE(IsVObject(addr));
  EXPECT_EQ(ResolveVObject(h), nullptr) << "stale handle must be refused";
  int notAnObject = 0;
  EXPECT_FALSE(IsVObject(reinterpret_cast<CVObject*>(&notAnObject)));
  EXPECT_EQ(ResolveVObject(CHandleTable::Instance().Add(&notAnObject, zkind::Make(zkind::kTest, 1))), nullptr)
      << "a handle of another domain is foreign";
}

TEST(VContainer, ListOperations) {
  CVContainer c(kKindList);
  CVObject a(kKindPartition), b(kKindPartition), d(kKindPartition), stranger(kKindPartition);
  ASSERT_EQ(c.AddChild(&a), zerr::kSuccess);
  EXPECT_EQ(c.GetFirstChild(), &a);
  EXPECT_EQ(c.GetLastChild(), &a);
  EXPECT_EQ(a.GetListLink(), &c);
  ASSERT_EQ(c.InsertChildAfter(&b, nullptr), zerr::kSuccess) << "after null means in front";
  EXPECT_EQ(Children(c), (std::vector<CVObject*>{&b, &a}));
  ASSERT_EQ(c.InsertChildBefore(&d, &a), zerr::kSuccess);
  EXPECT_EQ(Children(c), (std::vector<CVObject*>{&b, &d, &a}));
  EXPECT_EQ(c.GetChildIndex(&b), 0);
  EXPECT_EQ(c.GetChildIndex(&a), 2);
  EXPECT_EQ(c.GetChildIndex(&stranger), -1);
  EXPECT_EQ(c.GetChildAt(3), nullptr);
  EXPECT_EQ(c.GetChildAt(1), &d);
  EXPECT_EQ(c.GetPrevChild(nullptr), &a);
  EXPECT_EQ(c.GetPrevChild(&b), nullptr);

  // Failures leave the list as it was.
  EXPECT_EQ(c.InsertChildAfter(nullptr, &a), zerr::kBadParameter);
  EXPECT_EQ(c.InsertChildAfter(&stranger, &stranger), zerr::kBadParameter);
  EXPECT_EQ(c.InsertChildBefore(&stranger, &stranger), zerr::kBadParameter);
  EXPECT_EQ(c.RemoveChild(&stranger), zerr::kBadParameter);
  EXPECT_EQ(c.GetNextChild(&stranger), nullptr);
  EXPECT_EQ(c.GetLastError(), zerr::kBadParameter);
  EXPECT_EQ(c.GetChildCount(), 3u);

  EXPECT_EQ(c.RemoveChild(&d), zerr::kSuccess);
  EXPECT_EQ(d.GetListLink(), nullptr);
  EXPECT_EQ(Children(c), (std::vector<CVObject*>{&b, &a}));
  EXPECT_EQ(c.RemoveAllChildren(), 0u);
  EXPECT_EQ(c.GetFirstChild(), nullptr);
  EXPECT_TRUE(IsVObject(&a)) << "removal does not destroy";
}

TEST(VContainer, DeleteDestroysChildren) {
  CVContainer c(kKindList);
  auto* a = new CVObject(kKindPartition);
  auto* b = new CVObject(kKindPartition);
  c.AddChild(a);
  c.AddChild(b);
  EXPECT_EQ(c.DeleteChild(a), zerr::kSuccess);
  EXPECT_FALSE(IsVObject(a));
  EXPECT_EQ(c.DeleteAllChildren(), 0u);
  EXPECT_FALSE(IsVObject(b));
}

struct Buf {
  std::string bytes;
  ZRecordBuffer rb;
  ZHandle h;
  explicit Buf(std::string b) : bytes(std::move(b)), rb{bytes.data(), static_cast<std::uint32_t>(bytes.size())} {
    h = RegisterBuffer(&rb);
  }
  ~Buf() { UnregisterBuffer(h); }
};

TEST(VObject, PropertiesReportTheNeededSize) {
  CVObject o(kKindPartition);
  Buf text("my comment");
  PropertyRequest set{o.GetHandle(), text.h, 77, 10};
  ASSERT_EQ(o.SetPropertiesA(&set), zerr::kSuccess);

  Buf small(std::string(4, '\0'));
  PropertyRequest get{o.GetHandle(), small.h, 0, 4};
  EXPECT_EQ(o.GetPropertiesA(&get), zerr::kNoMemory);
  EXPECT_EQ(get.size, 10u);
  EXPECT_EQ(get.word, 77u);
  Buf big(std::string(10, '\0'));
  get = {o.GetHandle(), big.h, 0, 10};
  EXPECT_EQ(o.GetPropertiesA(&get), zerr::kSuccess);
  EXPECT_EQ(big.bytes, "my comment");
  EXPECT_EQ(get.word, 77u);

  // A capacity claimed beyond the registered buffer is never written.
  Buf liar(std::string(4, '\0'));
  get = {o.GetHandle(), liar.h, 0, 100};
  EXPECT_EQ(o.GetPropertiesA(&get), zerr::kNoMemory);
  EXPECT_EQ(liar.bytes, std::string(4, '\0'));
  get = {o.GetHandle(), 0xDEAD, 0, 100};
  EXPECT_EQ(o.GetPropertiesA(&get), zerr::kBadParameter) << "a foreign buffer handle";

  CVObject copy(kKindPartition);
  Buf second("second");
  PropertyRequest setB{o.GetHandle(), second.h, 5, 6};
  ASSERT_EQ(o.SetPropertiesB(&setB), zerr::kSuccess);
  ASSERT_EQ(copy.CopyProperties(&o), zerr::kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.PropertyA().Data()), copy.PropertyA().Length()),
            "my comment");
  EXPECT_EQ(copy.PropertyB().Word(), 5u);

  PropertyRequest empty{o.GetHandle(), 0, 0, 0};
  ASSERT_EQ(o.SetPropertiesA(&empty), zerr::kSuccess);
  get = {o.GetHandle(), big.h, 0, 10};
  EXPECT_EQ(o.GetPropertiesA(&get), zerr::kSuccess);
  EXPECT_EQ(get.size, 0u);
  EXPECT_EQ(o.SetPropertiesA(nullptr), zerr::kBadParameter);
}

TEST(VObject, FirstStepAndBaseOperations) {
  CVContainer step(kKindStep);
  CVObject pc(kKindPc);
  EXPECT_FALSE(pc.IsInFirstStep());
  pc.SetParent(&step);
  EXPECT_TRUE(pc.IsInFirstStep());
  SetStepHasPreviousHook([](const CVObject*) { return true; });
  EXPECT_FALSE(pc.IsInFirstStep());
  SetStepHasPreviousHook(nullptr);
  EXPECT_EQ(pc.Wipe(nullptr), zerr::kInvalidOpcode);
  EXPECT_EQ(pc.GetObjectHandle(nullptr), nullptr);
  EXPECT_EQ(pc.GetLastError(), zerr::kInvalidOpcode);
  EXPECT_FALSE(IsUnmountLockActive());
  EnterUnmountLock();
  EXPECT_TRUE(IsUnmountLockActive());
  LeaveUnmountLock();
}

}  // namespace
