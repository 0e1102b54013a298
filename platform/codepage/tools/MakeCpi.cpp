// Writes the code-page information files of the recovery program from the
// C library's iconv tables, at build time:
//
//   zynk-makecpi FOLDER CODEPAGE=NAME[,NAME...] ...
//
// For each code page, FOLDER/<code page>.CPI gets the names (the languages
// the code page serves, as the regional settings dialog lists them), the
// decoding of every byte and, for a double-byte code page, of every pair
// that begins with a lead byte, and the encoding of every UTF-16 value that
// iconv encodes. Values iconv does not convert decode as "?" and have no code.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/codepage/CpiRecords.h"

namespace {

constexpr std::uint16_t kUnmapped = '?';
// Code points this far apart still share one reverse range (the gap is
// filled with "no code"); farther apart they start a new one.
constexpr std::uint32_t kRangeGap = 8;

class Converter {
 public:
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (Ok()) iconv_close(m_cd);
  }
  bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  // The output of converting the bytes, or false when iconv refuses them
  // (errno EINVAL: they are the start of a longer sequence).
  bool Convert(const std::string& in, std::string* out, int* error) {
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    char buffer[16];
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    const std::size_t r = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
    *error = r == static_cast<std::size_t>(-1) ? errno : 0;
    if (r == static_cast<std::size_t>(-1) || srcLeft != 0) return false;
    // Flush a shift state, if the converter keeps one.
    if (iconv(m_cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1)) return false;
    out->assign(buffer, sizeof buffer - dstLeft);
    return true;
  }

 private:
  iconv_t m_cd;
};

void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// The one UTF-16 unit the bytes decode to, or kUnmapped.
std::uint16_t Decode(Converter& c, const std::string& bytes, int* error) {
  std::string out;
  if (!c.Convert(bytes, &out, error) || out.size() != 2) return kUnmapped;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(out[0]) | static_cast<std::uint8_t>(out[1]) << 8);
}

// A byte table: first, last, then the values from first to last.
std::vector<std::uint8_t> ByteTable(const std::map<int, std::uint16_t>& values) {
  std::vector<std::uint8_t> t;
  if (values.empty()) {
    t = {0, 0};
    Put16(t, kUnmapped);
    return t;
  }
  const int first = values.begin()->first, last = values.rbegin()->first;
  t.push_back(static_cast<std::uint8_t>(first));
  t.push_back(static_cast<std::uint8_t>(last));
  for (int b = first; b <= last; ++b) {
    const auto it = values.find(b);
    Put16(t, it == values.end() ? kUnmapped : it->second);
  }
  return t;
}

bool WriteCodePage(const std::string& folder, int codePage, const std::vector<std::string>& names) {
  const std::string name = "CP" + std::to_string(codePage);
  Converter decoder("UTF-16LE", name.c_str()), encoder(name.c_str(), "UTF-16LE");
  if (!decoder.Ok() || !encoder.Ok()) {
    std::fprintf(stderr, "iconv has no %s\n", name.c_str());
    return false;
  }
  // Decoding: single bytes, and pairs after every byte that iconv takes as
  // the start of a longer sequence.
  std::map<int, std::uint16_t> singles;
  std::map<int, std::map<int, std::uint16_t>> pairs;
  for (int b = 1; b < 256; ++b) {
    int error = 0;
    const std::uint16_t v = Decode(decoder, std::string(1, static_cast<char>(b)), &error);
    if (v != kUnmapped || error == EILSEQ) {
      if (v != kUnmapped) singles[b] = v;
      continue;
    }
    if (error != EINVAL) continue;
    std::map<int, std::uint16_t>& second = pairs[b];
    for (int c = 1; c < 256; ++c) {
      const std::string pair{static_cast<char>(b), static_cast<char>(c)};
      const std::uint16_t w = Decode(decoder, pair, &error);
      if (w != kUnmapped) second[c] = w;
    }
  }
  singles[0] = 0;
  const bool doubleByte = !pairs.empty();
  // Encoding: what iconv makes of every UTF-16 value outside the surrogates.
  std::map<std::uint32_t, std::uint16_t> codes;
  for (std::uint32_t u = 1; u < 0x10000; ++u) {
    if (u >= 0xD800 && u < 0xE000) continue;
    const std::string unit{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    std::string out;
    int error = 0;
    if (!encoder.Convert(unit, &out, &error)) continue;
    if (out.size() == 1 && out[0] != 0) codes[u] = static_cast<std::uint8_t>(out[0]);
    if (doubleByte && out.size() == 2)
      codes[u] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(out[0]) << 8 | static_cast<std::uint8_t>(out[1]));
  }
  if (codes.empty()) return false;

  std::vector<std::uint8_t> nameList;
  for (const std::string& n : names) {
    nameList.insert(nameList.end(), n.begin(), n.end());
    nameList.push_back(0);
  }
  nameList.push_back(0);
  std::vector<std::uint8_t> byteTable = ByteTable(singles);

  std::vector<std::uint8_t> leadTable;
  if (doubleByte) {
    for (const auto& [lead, second] : pairs) leadTable.push_back(static_cast<std::uint8_t>(lead));
    leadTable.push_back(0);
    const std::size_t offsets = leadTable.size();
    leadTable.resize(offsets + 4 * pairs.size());
    std::size_t i = 0;
    for (const auto& [lead, second] : pairs) {
      const std::uint32_t at = static_cast<std::uint32_t>(leadTable.size());
      zbits::PutLE32(&leadTable[offsets + 4 * i++], at);
      const std::vector<std::uint8_t> sub = ByteTable(second);
      leadTable.insert(leadTable.end(), sub.begin(), sub.end());
    }
  }

  // Reverse ranges over the sorted code points.
  std::vector<CpiRange> ranges;
  std::vector<std::uint16_t> data;
  for (auto it = codes.begin(); it != codes.end();) {
    CpiRange r{};
    r.first = static_cast<std::uint16_t>(it->first);
    r.index = static_cast<std::uint16_t>(data.size());
    if (data.size() > 0xFFFF) return false;
    std::uint32_t last = it->first;
    data.push_back(it->second);
    for (++it; it != codes.end() && it->first - last <= kRangeGap; ++it) {
      for (std::uint32_t gap = last + 1; gap < it->first; ++gap) data.push_back(0);
      data.push_back(it->second);
      last = it->first;
    }
    r.last = static_cast<std::uint16_t>(last);
    ranges.push_back(r);
  }
  std::vector<std::uint8_t> reverse;
  for (const CpiRange& r : ranges) {
    Put16(reverse, r.first);
    Put16(reverse, r.last);
    Put16(reverse, r.index);
  }
  for (std::uint16_t d : data) {
    if (doubleByte)
      Put16(reverse, d);
    else
      reverse.push_back(static_cast<std::uint8_t>(d));
  }

  CpiHeader h{};
  std::snprintf(h.signature, sizeof h.signature, "Code page %d information for file names\r\n\x1a", codePage);
  h.codePage = static_cast<std::uint16_t>(codePage);
  h.doubleByte = doubleByte ? 1 : 0;
  h.version = kCpiVersion;
  std::uint32_t at = sizeof h;
  h.namesOffset = at;
  h.namesSize = static_cast<std::uint32_t>(nameList.size());
  at += h.namesSize;
  h.byteTableOffset = at;
  h.byteTableSize = static_cast<std::uint32_t>(byteTable.size());
  at += h.byteTableSize;
  h.leadCount = static_cast<std::uint8_t>(pairs.size());
  h.leadOffset = doubleByte ? at : 0;
  h.leadSize = static_cast<std::uint32_t>(leadTable.size());
  at += h.leadSize;
  h.rangeCount = static_cast<std::uint16_t>(ranges.size());
  h.reverseOffset = at;
  h.reverseSize = static_cast<std::uint32_t>(reverse.size());

  const std::string path = folder + "/" + std::to_string(codePage) + ".CPI";
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    std::perror(temporary.c_str());
    return false;
  }
  bool ok = std::fwrite(&h, sizeof h, 1, f) == 1;
  for (const std::vector<std::uint8_t>* part : {&nameList, &byteTable, &leadTable, &reverse})
    if (!part->empty()) ok = ok && std::fwrite(part->data(), part->size(), 1, f) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER CODEPAGE=NAME[,NAME...] ...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const int codePage = std::atoi(arg.substr(0, eq).c_str());
    std::vector<std::string> names;
    for (std::size_t from = eq == std::string::npos ? arg.size() : eq + 1; from < arg.size();) {
      std::size_t comma = arg.find(',', from);
      if (comma == std::string::npos) comma = arg.size();
      names.push_back(arg.substr(from, comma - from));
      from = comma + 1;
    }
    if (codePage <= 0 || codePage > 0xFFFF || names.empty() || !WriteCodePage(argv[1], codePage, names)) {
      std::fprintf(stderr, "%s: code page %s not written\n", argv[0], argv[i]);
      return 1;
    }
  }
  return 0;
}
