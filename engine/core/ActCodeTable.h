#pragma once
// The engine's single list of the actions it knows: code, name, flags word
// (low 16 bits: the action's answer value) and the word's default. Changed
// answer values persist in the settings as "code:value," pairs.
#include <cstdint>

using ActCode = std::int32_t;

class CActCode final {
 public:
  CActCode(ActCode code, const char* name, std::uint32_t flags)
      : m_code(code), m_name(name), m_flags(flags), m_default(flags) {}

  virtual ActCode GetCode() const { return m_code; }
  virtual std::uint32_t GetFlags() const { return m_flags; }
  virtual std::uint32_t GetDefault() const { return m_default; }
  virtual void SetValue(int value) {
    m_flags = (m_flags & 0xFFFF0000u) | (static_cast<std::uint32_t>(value) & 0xFFFFu);
  }
  virtual const char* GetName() const { return m_name; }
  // The message module's comment, else "actcode %x (name unknown)" in one
  // buffer shared by all rows (valid until the next fallback comment).
  virtual const char* GetComment() const;
  virtual int TestBit16() const { return (m_flags >> 16) & 1; }
  virtual int TestBit17() const { return (m_flags >> 17) & 1; }
  virtual int TestBit0() const { return m_flags & 1; }

 private:
  // Rows are deleted by their table only, with a plain delete.
  ~CActCode() = default;
  friend class CActCodeTable;

  ActCode m_code;
  const char* m_name;
  std::uint32_t m_flags;
  std::uint32_t m_default;
};

class CActCodeTable {
 public:
  static constexpr std::uint32_t kCapacity = 512;
  // Answer texts are scanned this far.
  static constexpr std::uint32_t kParseLimit = 255;

  CActCodeTable();
  CActCodeTable(const CActCodeTable&) = delete;
  CActCodeTable& operator=(const CActCodeTable&) = delete;

  virtual std::uint32_t GetCount() const { return m_count; }
  virtual std::uint32_t GetCapacity() const { return kCapacity; }
  virtual void Add(ActCode code, const char* name, std::uint32_t flags);
  // The first row of the code, else the sentinel (never null).
  virtual CActCode* Get(ActCode code) const;
  virtual CActCode* GetAt(std::uint32_t index) const { return index < m_count ? m_rows[index] : nullptr; }
  virtual void ParseAnswers(const char* text);
  // A new text the caller frees with delete[].
  virtual char* FormatAnswers() const;
  virtual ~CActCodeTable();

  CActCode* Find(ActCode code) const;

 private:
  std::uint32_t m_count = 0;
  CActCode* m_rows[kCapacity] = {};
};

// The process-wide table; built on first use unless noCreate.
CActCodeTable* GetActCodeTable(bool noCreate);
void FreeActCodeTable();
// The handle under which action 536 hands the table out (registered on first use).
std::uint32_t ActCodeTableHandle();
CActCodeTable* ResolveActCodeTable(std::uint32_t handle);
