#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>

#include "platform/win32/System.h"

namespace {

TEST(Win32System, CodePageLanguageAndTimeZoneFromTheEnvironment) {
  const struct {
    const char* value;
    UINT cp;
  } pages[] = {{"866", 866}, {"0", 437}, {"70000", 437}, {"x1", 437}, {"", 437}};
  for (const auto& p : pages) {
    ::setenv("ZWIN32_OEMCP", p.value, 1);
    EXPECT_EQ(GetOEMCP(), p.cp) << p.value;
  }
  const struct {
    const char* lang;
    const char* name;
  } languages[] = {{"ru_RU.UTF-8", "Russian"}, {"de_DE", "German"}, {"C", "English"}, {"xx_YY", "English"}};
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  for (const auto& l : languages) {
    ::setenv("LANG", l.lang, 1);
    char name[32];
    EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, name, sizeof name),
              static_cast<int>(std::strlen(l.name)) + 1);
    EXPECT_STREQ(name, l.name);
  }
  char tiny[3];
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, tiny, sizeof tiny), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  const struct {
    const char* tz;
    LONG bias;
  } zones[] = {{"UTC", 0}, {"<+03>-3", -180}, {"<-0530>5:30", 330}};
  for (const auto& z : zones) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    TIME_ZONE_INFORMATION info{};
    EXPECT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
    EXPECT_EQ(info.Bias, z.bias) << z.tz;
  }
  EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
  int delay = -1;
  EXPECT_TRUE(SystemParametersInfoA(SPI_GETKEYBOARDDELAY, 0, &delay, 0));
  EXPECT_EQ(delay, 1);
  EXPECT_FALSE(SystemParametersInfoA(0x1234, 0, &delay, 0));
}

}  // namespace
