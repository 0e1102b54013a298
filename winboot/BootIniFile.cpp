/*
 * Holds the INI text as one string and works on it by offset: the parsing helpers turn a line into
 * key and value positions, the section walk hands these out in an iterator, and the edits put new
 * text there. Text comes in through Load and is edited after that through Replace, which keeps it
 * within the capacity and sets the modified flag. An iterator fits the text only until another
 * edit shifts it; the edits that take one bring it up to date. Save writes to where the text was
 * read from, the host path or the partition's volume.
 */
#include "winboot/BootIniFile.h"

#include <strings.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/model/PartitionBase.h"
#include "winboot/HostFiles.h"
#include "winboot/WinVolume.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

bool SameNoCase(const std::string& text, std::size_t at, std::size_t length, const std::string& name) {
  return length == name.size() && strncasecmp(text.data() + at, name.data(), length) == 0;
}

std::size_t LineEnd(const std::string& t, std::size_t at, std::size_t end) {
  while (at < end && !IsLineEnd(t[at])) ++at;
  return at;
}
// Past the line end at `at` (CR LF, CR or LF).
std::size_t AfterLineEnd(const std::string& t, std::size_t at, std::size_t end) {
  // CR LF counts as one line end. At `end` the offset comes back unchanged, which lets the loops
  // that call LineEnd and then this one finish.
  if (at < end && t[at] == '\r') ++at;
  if (at < end && t[at] == '\n') ++at;
  return at;
}
std::size_t SkipBlanks(const std::string& t, std::size_t at, std::size_t end) {
  while (at < end && IsBlank(t[at])) ++at;
  return at;
}

// The key line that starts at `at`, or false for blank, comment and other lines.
bool ParseLine(const std::string& t, std::size_t at, std::size_t end, BootIniIterator* it) {
  // For " timeout = 30 " the key starts at 1 and is 7 long, the value starts at 11 and is 2 long.
  // The section fields of the iterator are not touched here; NextKeyValue fills them.
  const std::size_t lineEnd = LineEnd(t, at, end);
  const std::size_t s = SkipBlanks(t, at, lineEnd);
  if (s == lineEnd || t[s] == ';' || t[s] == '#') return false;
  const std::size_t eq = t.find('=', s);
  // The search runs over the whole text, so a sign past this line belongs to a later one. The
  // first sign splits the line; the one in a value such as "XP" /noexecute=optin stays in the
  // value.
  if (eq == std::string::npos || eq >= lineEnd) return false;
  std::size_t keyEnd = eq;
  while (keyEnd > s && IsBlank(t[keyEnd - 1])) --keyEnd;
  if (keyEnd == s) return false;
  const std::size_t v = SkipBlanks(t, eq + 1, lineEnd);
  std::size_t valueEnd = lineEnd;
  while (valueEnd > v && IsBlank(t[valueEnd - 1])) --valueEnd;
  it->lineStart = at;
  it->keyStart = s;
  it->keyLength = keyEnd - s;
  it->valueStart = v;
  it->valueLength = valueEnd - v;
  it->nextLine = AfterLineEnd(t, lineEnd, end);
  return true;
}

}  // namespace

bool FindKeyInSection(const std::string& text, std::size_t body, std::size_t length, const std::string& key,
                      BootIniIterator* found) {
  const std::size_t end = std::min(text.size(), body + length);
  for (std::size_t at = body; at < end;) {
    BootIniIterator line;
    if (ParseLine(text, at, end, &line) && SameNoCase(text, line.keyStart, line.keyLength, key)) {
      *found = line;
      return true;
    }
    at = AfterLineEnd(text, LineEnd(text, at, end), end);
  }
  return false;
}

bool EndsWithNewline(const std::string& text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    if (c == '\n') return true;
    if (!IsSpace(c)) return false;
  }
  return false;
}

// White space at the end is cut first: "a=1" with two LF becomes "a=1" and one CR LF, and a text
// of blanks alone becomes one CR LF. m_modified stays false, so this tidying by itself does not
// count as a change.
int BootIniFile::Load(std::string text) {
  if (text.size() > kCapacity) return 1;
  std::size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  const bool cut = end < text.size();
  text.resize(end);
  // Whatever the file ended with, a cut end becomes one CR LF: a lone CR
  // or LF at the end is no line end the loader reads as one.
  if (cut && text.size() + 2 <= kCapacity) text += "\r\n";
  m_text = std::move(text);
  m_modified = false;
  m_open = true;
  return 0;
}

int BootIniFile::Open(CPartitionBase* partition) {
  Close();
  if (!partition) return 1;
  // OpenHostFile stores the path and m_partition stays null, so Save later writes the host file
  // and not the volume.
  if (partition->HasMountEntry()) {
    const std::string path = FindHostFileNoCase(partition->GetMountPath(), "BOOT.INI");
    return path.empty() ? 1 : OpenHostFile(path);
  }
  std::unique_ptr<IWinVolume> volume = OpenWinVolume(partition);
  std::vector<std::uint8_t> data;
  if (!volume || volume->ReadAll("/BOOT.INI", kCapacity, &data) != zerr::kSuccess) return 1;
  if (Load(std::string(data.begin(), data.end())) != 0) return 1;
  m_partition = partition;
  return 0;
}

int BootIniFile::OpenHostFile(const std::string& path) {
  Close();
  std::string text;
  if (ReadHostFile(path, kCapacity, &text) != zerr::kSuccess || Load(std::move(text)) != 0) return 1;
  m_hostPath = path;
  return 0;
}

int BootIniFile::OpenText(const std::string& text) {
  Close();
  return Load(text);
}

// Text from OpenText has neither path nor partition and ends in kInvalidOpcode. The modified flag
// is cleared only after a successful write, so a failed save still shows as pending.
EngineError BootIniFile::Save() {
  if (!m_open) return zerr::kBadParameter;
  if (m_hostPath.empty()) {
    if (!m_partition) return zerr::kInvalidOpcode;
    // The driver writes the volume; without one the file cannot be saved.
    std::unique_ptr<IWinVolume> volume = OpenWritableWinVolume(m_partition);
    if (!volume) return zerr::kInvalidOpcode;
    ZRETURN_IF_ERROR(volume->ReplaceFile("/BOOT.INI", m_text.data(), m_text.size()));
    m_modified = false;
    return zerr::kSuccess;
  }
  ZRETURN_IF_ERROR(ReplaceHostFile(m_hostPath, m_text.data(), m_text.size()));
  m_modified = false;
  return zerr::kSuccess;
}

void BootIniFile::Close() {
  m_text.clear();
  m_hostPath.clear();
  m_partition = nullptr;
  m_modified = false;
  m_open = false;
}

// In "[a]" CR LF "k=1" CR LF "[b]" section a has start 0, body 3 and length 10. The length counts
// from the bracket, so the body itself is start + length - body long. Of two sections with one
// name the first is taken.
bool BootIniFile::FindSection(const std::string& name, std::size_t* start, std::size_t* body,
                              std::size_t* length) const {
  const std::string& t = m_text;
  const std::size_t end = t.size();
  for (std::size_t at = 0; at < end; at = AfterLineEnd(t, LineEnd(t, at, end), end)) {
    const std::size_t s = SkipBlanks(t, at, end);
    if (s >= end || t[s] != '[') continue;
    const std::size_t lineEnd = LineEnd(t, s, end);
    const std::size_t close = t.find(']', s);
    if (close == std::string::npos || close > lineEnd || !SameNoCase(t, s + 1, close - s - 1, name)) continue;
    std::size_t next = AfterLineEnd(t, lineEnd, end);
    while (next < end) {
      const std::size_t n = SkipBlanks(t, next, end);
      if (n < end && t[n] == '[') break;
      next = AfterLineEnd(t, LineEnd(t, next, end), end);
    }
    *start = s;
    *body = close + 1;
    *length = next - s;
    return true;
  }
  *start = *body = *length = 0;
  return false;
}

// The section is looked up again at each step, so the walk survives edits made through the
// iterator between steps. A nextLine of 0 means a new walk; a real position is never 0, as the
// header stands before it.
int BootIniFile::NextKeyValue(const std::string& section, BootIniIterator* it) const {
  std::size_t start = 0, body = 0, length = 0;
  if (FindSection(section, &start, &body, &length)) {
    const std::size_t end = start + length;
    // The rest of the header line holds no key.
    std::size_t at = it->nextLine ? it->nextLine : AfterLineEnd(m_text, LineEnd(m_text, body, end), end);
    while (at < end) {
      BootIniIterator line;
      if (ParseLine(m_text, at, end, &line)) {
        line.sectionStart = start;
        line.bodyStart = body;
        line.sectionLength = length;
        *it = line;
        return 0;
      }
      at = AfterLineEnd(m_text, LineEnd(m_text, at, end), end);
    }
  }
  *it = {};
  return 1;
}

std::string BootIniFile::GetValue(const std::string& section, const std::string& key, std::size_t size,
                                  const std::string& fallback) const {
  if (size == 0) return {};
  std::size_t start = 0, body = 0, length = 0;
  BootIniIterator line;
  std::string value = fallback;
  if (FindSection(section, &start, &body, &length) &&
      FindKeyInSection(m_text, body, start + length - body, key, &line))
    value = Value(line);
  if (value.size() > size - 1) value.resize(size - 1);
  return value;
}

int BootIniFile::Replace(std::size_t at, std::size_t length, const std::string& with) {
  // The order of the tests matters: once `at` and `length` are known to lie inside the text, the
  // subtractions cannot wrap.
  if (at > m_text.size() || length > m_text.size() - at || m_text.size() - length + with.size() > kCapacity)
    return 1;
  m_text.replace(at, length, with);
  m_modified = true;
  return 0;
}

// An existing line is replaced up to its line end, so options behind the old value are lost unless
// the caller passes them again. A missing section is added at the end of the text, set off by a
// blank line.
int BootIniFile::SetKeyValue(const std::string& section, const std::string& key, const std::string& value,
                             const char* trailing) {
  std::string line = key + "=" + value;
  if (trailing) line += std::string(" ") + trailing;
  std::size_t start = 0, body = 0, length = 0;
  if (!FindSection(section, &start, &body, &length)) {
    std::string add;
    if (!m_text.empty()) add = EndsWithNewline(m_text) ? "\r\n" : "\r\n\r\n";
    add += "[" + section + "]\r\n" + line + "\r\n";
    return Replace(m_text.size(), 0, add);
  }
  const std::size_t end = start + length;
  BootIniIterator found;
  if (FindKeyInSection(m_text, body, end - body, key, &found))
    return Replace(found.lineStart, LineEnd(m_text, found.lineStart, end) - found.lineStart, line);
  // After the section's last line that is not blank (the header at least).
  std::size_t lastEnd = LineEnd(m_text, start, end);
  for (std::size_t at = AfterLineEnd(m_text, lastEnd, end); at < end;) {
    const std::size_t e = LineEnd(m_text, at, end);
    if (SkipBlanks(m_text, at, e) < e) lastEnd = e;
    at = AfterLineEnd(m_text, e, end);
  }
  // When a blank line parts "x=1" from the next header, the new line goes right behind x=1.
  // `insert` equals `lastEnd` only where the text stops without a line end, and then a CR LF has
  // to come first.
  const std::size_t insert = AfterLineEnd(m_text, lastEnd, m_text.size());
  return Replace(insert, 0, (insert == lastEnd ? "\r\n" : "") + line + "\r\n");
}

int BootIniFile::ReplaceValue(BootIniIterator* it, const std::string& text) {
  // A key length of 0 marks an iterator without a current line: not started, at the section's end,
  // or just deleted.
  if (!it->keyLength) return 1;
  if (Replace(it->valueStart, it->valueLength, text)) return 1;
  // Line start and key lie before the edit and keep their places. sectionLength goes stale, which
  // NextKeyValue does not mind, as it never reads it.
  it->nextLine = it->nextLine + text.size() - it->valueLength;
  it->valueLength = text.size();
  return 0;
}

int BootIniFile::ReplaceKey(BootIniIterator* it, const std::string& text) {
  if (!it->keyLength) return 1;
  if (Replace(it->keyStart, it->keyLength, text)) return 1;
  const std::size_t grown = text.size() - it->keyLength;  // wraps for a shorter key, as unsigned arithmetic does
  it->valueStart += grown;
  it->nextLine += grown;
  it->keyLength = text.size();
  return 0;
}

int BootIniFile::DeleteLine(BootIniIterator* it) {
  if (!it->keyLength) return 1;
  if (Replace(it->lineStart, it->nextLine - it->lineStart, "")) return 1;
  // The following line has slid to where this one began, so the walk must go on there or it would
  // skip text.
  it->nextLine = it->lineStart;
  it->keyLength = it->valueLength = 0;
  return 0;
}
