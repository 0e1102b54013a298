// Time helpers: our calendar against gmtime(), the log time stamp, durations.
#include <ctime>
#include <random>

#include "bio/TimeUtil.h"
#include "bio/tests/BioTestEnv.h"

namespace {

using biotest::BioTest;

TEST(Time, CalendarMatchesGmtimeBeforeAndAfter2038) {
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> times = {0, 68169600 /* 1972-02-29 */, 951782400 /* 2000-02-29 */, 2147483647,
                                     2147483648LL, 4107542400LL /* 2100-03-01 */, 4102444799LL, 253402300799LL};
  for (int i = 0; i < 20000; ++i) times.push_back(static_cast<std::int64_t>(rng() % 253402300800ULL));
  for (std::int64_t t : times) {
    const time_t tt = static_cast<time_t>(t);
    std::tm ref{};
    ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
    const BrokenDownTime* b = GmTimeOf(&t);
    ASSERT_NE(b, nullptr) << t;
    ASSERT_EQ(b->year, ref.tm_year) << t;
    ASSERT_EQ(b->mon, ref.tm_mon) << t;
    ASSERT_EQ(b->mday, ref.tm_mday) << t;
    ASSERT_EQ(b->yday, ref.tm_yday) << t;
    ASSERT_EQ(b->wday, ref.tm_wday) << t;
    ASSERT_EQ(b->hour, ref.tm_hour) << t;
    ASSERT_EQ(b->min, ref.tm_min) << t;
    ASSERT_EQ(b->sec, ref.tm_sec) << t;
    ASSERT_EQ(b->isdst, 0);
  }
  const std::int64_t neg = -1, far = 253402300800LL;
  EXPECT_EQ(GmTimeOf(&neg), nullptr);
  EXPECT_EQ(GmTimeOf(&far), nullptr);
  EXPECT_EQ(GmTimeOf(nullptr), nullptr);
}

TEST_F(BioTest, LogTimeStampAndDateBytes) {
  char buf[kLogTimeSize];
  const struct {
    std::int64_t t;
    const char* text;
  } cases[] = {{68212800, "29.02.1972 12:00:00 (GM)"}, {2147483648LL, "19.01.2038 03:14:08 (GM)"},
               {4107542400LL, "01.03.2100 00:00:00 (GM)"}};
  for (const auto& c : cases) {
    clock.seconds = c.t;
    FormatLogTime(buf);
    EXPECT_STREQ(buf, c.text);
  }
  std::uint8_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  clock.seconds = 2147483648LL;
  GetCurrentDateTime(&y, &mo, &d, &h, &mi, &s);
  EXPECT_EQ(y, 138);
  EXPECT_EQ(mo, 1);
  EXPECT_EQ(d, 19);
  EXPECT_EQ(s, 8);
  clock.fail = true;
  std::memset(buf, 'x', sizeof buf);
  FormatLogTime(buf);
  EXPECT_STREQ(buf, "");  // never a buffer left unwritten
  EXPECT_EQ(GetTimeSeconds(), 0);
  EXPECT_EQ(GetTimeHs(), 0u);
}

TEST(Time, DurationsAndRemainingTime) {
  int h = -1, m = -1, s = -1;
  SplitDuration(90000, &h, &m, &s);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(s, 0);
  h = -1;
  SplitDuration(-5, &h, &m, &s);
  EXPECT_EQ(h, -1);
  int e[3], r[3];
  EXPECT_EQ(CalcElapsedAndRemaining(0, 90, 50.0f, &e[0], &e[1], &e[2], &r[0], &r[1], &r[2]), 0);
  EXPECT_EQ(e[0], 0);
  EXPECT_EQ(e[1], 1);
  EXPECT_EQ(e[2], 30);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 30);
  CalcElapsedAndRemaining(0, 90, 0.0f, &e[0], &e[1], &e[2], &r[0], &r[1], &r[2]);
  EXPECT_EQ(e[2], 0);
  EXPECT_EQ(r[2], 0);
}

TEST(Time, NtfsLayoutDefaultsAndSmallHelpers) {
  std::uint8_t rec[kFsJobParamsSize] = {};
  zbits::PutLE32(rec + 20, 4000);
  zbits::PutLE32(rec + 72, 35);
  EXPECT_EQ(SetNtfsLayoutDefaults(rec), 0);
  EXPECT_EQ(zbits::GetLE32(rec + 76), 16u);
  EXPECT_EQ(zbits::GetLE32(rec + 72), 1000u - 3u);
  EXPECT_EQ(zbits::GetLE16(rec + 70), 16u);
  EXPECT_EQ(zbits::GetLE32(rec + 36), 16u);
  EXPECT_EQ(rec[81], 1);
  EXPECT_EQ(rec[80], 128);
  EXPECT_EQ(rec[40], 1);
  EXPECT_EQ(SetNtfsLayoutDefaults(nullptr), 18);

  testrig::TempDir tmp;
  ASSERT_EQ(symlink("target-name", tmp.File("l").c_str()), 0);
  char small[7];
  EXPECT_EQ(ReadLink(tmp.File("l").c_str(), small, sizeof small), 6);
  EXPECT_STREQ(small, "target");
  int* p = new int(3);
  EXPECT_EQ(DeleteAndNull(p), 0);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
