// The shared library exports the message interface by plain names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

const char* const kExports[] = {
    "GetResHandle",       "LoadCustomStrings",  "LoadTranslator",      "UnLoadTranslator",
    "getActCodeComment",  "getActParamComment", "getArchiveTypeName",  "getDosMenuItemByID",
    "getDosMenuItemID",   "getDosMenuItemText", "getErrorDescription", "getFSTypeName",
    "getFTypeName",       "getLanguageID",      "getLanguageLocale",   "getLanguageName",
    "getMessage",         "getResLang",         "getResMessage",       "getResourceMessage",
    "getScriptError",     "getTimeZones",       "getTranslation",      "setErrorDescription",
};

TEST(SharedLibrary, ExportsTheTwentyFourFunctions) {
  void* lib = dlopen(VOSSEL_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  using GetMessageFn = const char* (*)(std::uint32_t);
  auto get = reinterpret_cast<GetMessageFn>(dlsym(lib, "getMessage"));
  ASSERT_NE(get, nullptr);
  EXPECT_STREQ(get(96), "All operations have been finished");
  // Not closed: the prepared texts live for the process, as callers expect.
}

TEST(SharedLibrary, NmListsThemAsDefinedFunctions) {
  const std::string cmd = std::string("nm -D --defined-only ") + VOSSEL_SHARED_PATH + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> functions;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char addr[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, type, name) == 3 && std::string(type) == "T") functions.insert(name);
  }
  const int rc = pclose(p);
  if (rc != 0 && functions.empty()) GTEST_SKIP() << "nm is not available";
  for (const char* name : kExports) EXPECT_EQ(functions.count(name), 1u) << name;
}

}  // namespace
