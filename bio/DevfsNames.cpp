// Classic device names of devfs names, for comparing device paths written
// either way.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bio/Mounts.h"

namespace {

bool Begins(const std::string& s, const char* p) { return s.compare(0, std::char_traits<char>::length(p), p) == 0; }
bool Ends(const std::string& s, const char* p) {
  const std::size_t n = std::char_traits<char>::length(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}
std::string Last(const std::string& s) {
  const std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}
// The text after "part" in the last component ("" when it has none).
std::string AfterPart(const std::string& s) {
  const std::string last = Last(s);
  return Begins(last, "part") ? last.substr(4) : std::string();
}
bool HasPartComponent(const std::string& s) { return Begins(Last(s), "part") && s.find('/') != std::string::npos; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

struct Translation {
  const char* prefix;
  const char* format;  // null: the name has no classic form
};
const Translation kTable[] = {
    {"sound/", nullptr},       {"printers/", "lp%s"},   {"v4l/", nullptr},        {"parports/", "parport%s"},
    {"fb/", "fb%s"},           {"netlink/", nullptr},   {"loop/", "loop%s"},      {"floppy/", "fd%s"},
    {"cdroms/", nullptr},      {"scd", "sr%s"},         {"rd/", "ram%s"},         {"md/", "md%s"},
    {"vc/", "tty%s"},          {"misc/", nullptr},      {"isdn/", nullptr},       {"pg/", "pg%s"},
    {"i2c/", "i2c-%s"},        {"staliomem/", "staliomem%s"}, {"tts/E", "ttyE%s"}, {"cua/E", "cue%s"},
    {"tts/R", "ttyR%s"},       {"cua/R", "cur%s"},      {"ip2/", "ip2%s"},        {"tts/F", "ttyF%s"},
    {"cua/F", "cuf%s"},        {"tts/C", "ttyC%s"},     {"cua/C", "cub%s"},       {"usb/tts/", "ttyUSB%s"},
    {"tts/", "ttyS%s"},        {"cua/", "cua%s"},       {"input/js", "js%s"},
};

char IdeLetter(unsigned major, unsigned minor) {
  char c;
  switch (major) {
    case 3: c = 'a'; break;
    case 22: c = 'c'; break;
    case 33: c = 'e'; break;
    case 34: c = 'g'; break;
    case 56: c = 'i'; break;
    case 57: c = 'k'; break;
    case 88: c = 'm'; break;
    case 89: c = 'o'; break;
    case 90: c = 'q'; break;
    case 91: c = 's'; break;
    default: c = 'y'; break;
  }
  return minor >= 64 ? static_cast<char>(c + 1) : c;
}

std::string ScsiDiskName(unsigned major, unsigned minor, const std::string& suffix) {
  unsigned disk;
  if (major == 8) {
    disk = minor / 16;
  } else if (major >= 65 && major <= 71) {
    disk = (major - 64) * 16 + minor / 16;
  } else {
    return {};
  }
  if (disk <= 25) return Format("sd%c%s", 'a' + disk, suffix.c_str());
  return Format("sd%c%c%s", static_cast<char>('a' - 1 + disk / 26), static_cast<char>('a' + disk % 26), suffix.c_str());
}

}  // namespace

namespace bio {

std::string ClassicDevfsName(const std::string& n, unsigned x, unsigned y) {
  if (Begins(n, "rd/disc")) {
    if (Ends(n, "disc")) return Format("rd/c%ud%u", y / 256, (y / 8) % 32);
    if (Begins(Last(n), "part")) return Format("rd/c%ud%up%s", y / 256, (y / 8) % 32, AfterPart(n).c_str());
  }
  for (const Translation& t : kTable) {
    if (!Begins(n, t.prefix)) continue;
    if (!t.format) return {};
    return Format(t.format, n.c_str() + std::char_traits<char>::length(t.prefix));
  }
  if (Begins(n, "sbp/")) return Format("sbpcd%u", y);
  if (Begins(n, "scsi/")) {
    if (Ends(n, "generic")) return Format("sg%u", y);
    const std::string last = Last(n);
    if (Begins(last, "mt")) {
      const char mode = last.size() > 2 ? last[2] : '\0';
      std::string name = mode == 'n' || mode == '\0' ? Format("nst%u", y % 32) : Format("nst%u%c", y % 32, mode);
      if (!Ends(n, "n")) name.erase(0, 1);
      return name;
    }
    if (Ends(n, "cd")) return Format("scd%u", y);
    if (Ends(n, "disc") || HasPartComponent(n)) return ScsiDiskName(x, y, AfterPart(n));
    return {};
  }
  if (Begins(n, "ide/host")) {
    const std::string last = Last(n);
    if (Begins(last, "mt")) return Format("%sht%u", last.c_str() + 2, y % 128);
    if (Ends(n, "disc") || Ends(n, "cd") || Ends(n, "generic")) return Format("hd%c", IdeLetter(x, y));
    if (HasPartComponent(n)) return Format("hd%c%s", IdeLetter(x, y), AfterPart(n).c_str());
    return {};
  }
  for (const char* ctl : {"ida/", "cciss/"}) {
    if (!Begins(n, ctl)) continue;
    const std::string base = std::string(ctl, std::char_traits<char>::length(ctl) - 1);
    if (HasPartComponent(n)) return Format("%s/c%ud%up%s", base.c_str(), y / 256, (y / 16) % 16, AfterPart(n).c_str());
    if (n.find("disc") != std::string::npos) return Format("%s/c%ud%u", base.c_str(), y / 256, (y / 16) % 16);
    return {};
  }
  if (Begins(n, "vcc/")) {
    const std::string rest = n.substr(4);
    return rest == "0" ? std::string("vcs") : "vcs" + rest;
  }
  if (Begins(n, "pty/") && n.size() > 5) {
    const unsigned num = static_cast<unsigned>(std::strtoul(n.c_str() + 5, nullptr, 10));
    if (num >= 256) return {};
    return Format("%cty%c%c", Begins(n, "pty/m") ? 'p' : 't', "pqrstuvwxyzabcde"[num / 16], "0123456789abcdef"[num % 16]);
  }
  return {};
}

}  // namespace bio
