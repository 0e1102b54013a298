// ormsby: defragments an unmounted NTFS volume through the driver, and
// answers the driver's questions and reports on the terminal.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "ZYNK_SDK/src/ZYNK.h"
#include "common/Packed.h"
#include "tools/ntfs/Paths.h"
#include "tools/ntfs/Framework.h"

using namespace ntools;

namespace {

constexpr std::uint32_t kDfrg = 0x44465247, kBadb = 0x42414442, kMove = 0x4D4F5645, kCanc = 0x43414E43;
constexpr std::uint32_t kReportEntries = 160;

void Usage(const char* program) {
  std::fprintf(stderr, "Defragments NTFS volume\n");
  std::fprintf(stderr,
               "Usage: %s [options] device\n"
               "  -t+               Creation time increasing.\n"
               "  -t-               Creation time decreasing.\n"
               "  -s+               File size increasing.\n"
               "  -s-               File size decreasing.\n"
               "  -d+               Directory first.\n"
               "  -d-               Directory last.\n"
               "  -l+               Start cluster increasing.\n"
               "  -l-               Start cluster decreasing.\n"
               "  -r                Read only mode (no on-disk defragging).\n"
               "  --help            Display this help\n"
               "  --trace           Turn on ZYNK trace\n"
               "  --verbose         Explain what is being done\n"
               "  --version         Show version and exit\n",
               program);
  std::fprintf(stderr, "E.g. %s /dev/hdb1\n", program);
}

void PrintReport(const std::uint8_t* r) {
  // The per-file records follow the fixed part; each names its own size,
  // and a size that would run backwards or past any sane bound ends the list.
  std::uint32_t at = kReportEntries, number = 0;
  if (zbits::GetLE32(r + at) != 0) {
    std::fprintf(stderr, "\nDefrag report\n  #,   Frag, Size (Kb), Name\n");
    for (std::uint32_t size = zbits::GetLE32(r + at); size >= 18 && size <= 18 + 0x10000 && number < 0x1000000;
         at += size, size = zbits::GetLE32(r + at), ++number) {
      const std::uint32_t length = std::min<std::uint32_t>(zbits::GetLE16(r + at + 16), size - 18);
      std::fprintf(stderr, "%3lu, %6u, %llu \"%.*s\"\n", static_cast<unsigned long>(number), zbits::GetLE32(r + at + 4),
                   static_cast<unsigned long long>((zbits::GetLE64(r + at + 8) + 1023) / 1024), int(length),
                   reinterpret_cast<const char*>(r + at + 18));
    }
  }
  const std::uint64_t bytes = zbits::GetLE64(r), used = zbits::GetLE64(r + 8);
  std::printf("Bytes per volume    : %llu\nUsed bytes          : %llu (%llu%%)\nFree space fragments: %u\n"
              "Biggest free block  : %llu Mb\nTotal files         : %u\nFragmented files    : %u\n"
              "Total folders       : %u\nFragmented folders  : %u\nTotal MFT records   : %llu\n"
              "Used MFT records    : %u\nFragments per MFT   : %u\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(used),
              static_cast<unsigned long long>(bytes != 0 ? used * 100 / bytes : 0), zbits::GetLE32(r + 32),
              static_cast<unsigned long long>(zbits::GetLE64(r + 16) / 1048576), zbits::GetLE32(r + 112),
              zbits::GetLE32(r + 116), zbits::GetLE32(r + 120), zbits::GetLE32(r + 124),
              static_cast<unsigned long long>(zbits::GetLE64(r + 128) / 1024), zbits::GetLE32(r + 136),
              zbits::GetLE32(r + 140));
  std::fflush(stdout);
}

int DefragSyncRequest(ZYNK::IMessage* message, std::uint32_t code, void* data) {
  auto* m = static_cast<CZYNK_Message*>(message);
  const auto* d = static_cast<const std::uint8_t*>(data);
  switch (code) {
    case kMove: return 0;
    case kCanc: SetCancelEnabled(data != nullptr); return 0;
    case kBadb: {
      // {u16 name length, byte, directory flag, name}: the driver's record.
      const int length = d != nullptr ? int(zbits::GetLE16(d)) : 0;
      const bool yes = m->Ask(4, "%s %.*s cannot be defragmented because of bad blocks. Continue?\n",
                              d != nullptr && d[3] != 0 ? "Dir" : "File", length,
                              d != nullptr ? reinterpret_cast<const char*>(d + 4) : "") == ZYNK::MSG_ANSWER_YES;
      return yes ? 1 : 0;
    }
    case kDfrg:
      if (d == nullptr) return 0;
      // The figures start lines of their own, not the progress line's.
      m->BreakLine();
      PrintReport(d);
      if (zbits::GetLE32(d + 144) == 0) return m->Ask(4, "Continue?") == ZYNK::MSG_ANSWER_YES ? 1 : 0;
      std::printf("Mapped clusters     : %u\nRemapped clusters   : %u\n", zbits::GetLE32(d + 148),
                  zbits::GetLE32(d + 152));
      return 1;
    default: std::printf("Unknown request: 0x%x\n", code); return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_MESSAGES, "");
  std::setlocale(LC_CTYPE, "");
  const char* device = nullptr;
  std::uint32_t ordering = 0;
  bool readOnly = false, verbose = false;
  if (argc < 2) {
    Usage(argv[0]);
    return -1;
  }
  // Each pair's bits: increasing (or first), decreasing (or last).
  struct Pair {
    char letter;
    std::uint32_t plus, minus;
  };
  constexpr Pair kPairs[] = {{'t', 0x01, 0x02}, {'s', 0x04, 0x08}, {'d', 0x10, 0x20}, {'l', 0x40, 0x80}};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') {
      if (device == nullptr) device = a;
      continue;
    }
    bool known = true;
    if (std::strcmp(a, "--help") == 0) {
      Usage(argv[0]);
      return -1;
    } else if (std::strcmp(a, "--trace") == 0) {
      EnableTrace();
    } else if (std::strcmp(a, "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(a, "--version") == 0) {
      std::fprintf(stderr, "ormsby 1.0\nVandrel Software\n\n");
      return 1;
    } else if (std::strcmp(a, "-r") == 0) {
      readOnly = true;
    } else {
      known = false;
      for (const Pair& p : kPairs) {
        if (a[1] == p.letter && (a[2] == '+' || a[2] == '-')) {
          known = true;
          const std::uint32_t bit = a[2] == '+' ? p.plus : p.minus;
          // The increasing one wins when both are given.
          if (bit == p.plus) ordering = (ordering & ~p.minus) | p.plus;
          else if ((ordering & p.plus) == 0) ordering |= p.minus;
        }
      }
    }
    if (!known) {
      std::fprintf(stderr, "Error in argument: \"%s\"\n", a);
      Usage(argv[0]);
      return -1;
    }
  }
  if (const int refused = CheckDevice(device, verbose, "Operation impossible")) return refused;
  RegisterTrace();
  CZYNK_RWBlock* block = nullptr;
  CZYNK_Message* message = nullptr;
  std::uint32_t rc = OpenBlockDevice(device, readOnly, &block, nullptr);
  if (rc == 0) {
    std::uint8_t options[32];
    const std::uint32_t words[8] = {32, 0x40000001, ordering, 50, kDfrg, kBadb, kMove, kCanc};
    for (int i = 0; i < 8; ++i) zbits::PutLE32(options + 4 * i, words[i]);
    message = GetMessageService(DefragSyncRequest);
    rc = ZYNK::CZYNK::DefragFs(ZYNK::ZYNK_FS_NTFS, GetMemoryManager(), block, GetStringsService(), GetTimeService(),
                               message, reinterpret_cast<const ZYNK::ZYNK_FS_DEFRAG*>(options), nullptr, 0, nullptr,
                               nullptr);
    delete block;
  }
  // A question nobody could answer took its careful answer: the run
  // stopped there, which is no success.
  if ((rc == 0 || rc == ZYNK::ZYNK_ERR_CANCELLED) && message != nullptr && message->InputEnded()) {
    std::fprintf(stderr, "No answer: the input has ended\n");
    rc = ZYNK::ZYNK_ERR_CANCELLED;
  }
  if (rc == 0) {
    std::fprintf(stderr, "OK\n");
    return 0;
  }
  if (rc == ZYNK::ZYNK_ERR_CANCELLED) {
    std::fprintf(stderr, "Operation was cancelled\n");
  } else {
    ReportError(rc);
  }
  return ExitStatusOf(rc);
}
