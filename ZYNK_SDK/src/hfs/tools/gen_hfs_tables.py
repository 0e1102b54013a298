#!/usr/bin/env python3
"""Writes HfsTables.inc, the HFS+ name tables, from the Unicode Character
Database that Debian's unicode-data package installs.

The rules are the published ones of the HFS+ volume format:
- case folding (the catalog's name order): a character of the first Unicode
  releases (age 1.1 and 2.0) folds to its simple lower-case mapping unless it
  has a canonical decomposition (names are stored decomposed, so only the
  base letters need folding); NUL folds to 0xFFFF so that it sorts last; the
  ignorable format characters (U+200C-U+200F, U+202A-U+202E, U+206A-U+206F,
  U+FEFF) fold to 0 and are skipped by the comparison;
- decomposition: full canonical decomposition, except for the ranges
  U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF, which are left as they
  are; Hangul syllables are decomposed algorithmically (not tabled here);
- composition (names shown to the host): the two-unit canonical pairs of that
  decomposition, composition exclusions and singletons left out;
- canonical combining classes, to order runs of marks;
- for the text-encoding hint, which of the four East Asian Mac encodings
  (Japanese, Korean, traditional and simplified Chinese) hold each ideograph
  U+4E00-U+9FAF, from the Unihan mappings to their national character sets.

Usage: gen_hfs_tables.py [UCD folder] > HfsTables.inc
"""
import sys

ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"

data = {}
for line in open(ucd + "/UnicodeData.txt", encoding="utf-8"):
    f = line.rstrip("\n").split(";")
    cp = int(f[0], 16)
    if f[1].endswith("First>"):
        first = cp
        continue
    if f[1].endswith("Last>"):
        for c in range(first, cp + 1):
            data[c] = (int(f[3]), "", "")
        continue
    data[cp] = (int(f[3]), f[5], f[13])

age = {}
for line in open(ucd + "/DerivedAge.txt", encoding="utf-8"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    rng, ver = [x.strip() for x in line.split(";")]
    lo, _, hi = rng.partition("..")
    lo = int(lo, 16)
    hi = int(hi, 16) if hi else lo
    for c in range(lo, hi + 1):
        age[c] = ver

exclusions = set()
for line in open(ucd + "/CompositionExclusions.txt", encoding="utf-8"):
    line = line.split("#")[0].strip()
    if line:
        exclusions.add(int(line.split()[0], 16))


def canonical(cp):
    d = data.get(cp, (0, "", ""))[1]
    if not d or d.startswith("<"):
        return None
    return [int(x, 16) for x in d.split()]


def excluded_range(cp):
    return 0x2000 <= cp <= 0x2FFF or 0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FAFF


def full_decomposition(cp):
    if excluded_range(cp):
        return None
    d = canonical(cp)
    if d is None:
        return None
    out = []
    for c in d:
        sub = full_decomposition(c)
        out.extend(sub if sub else [c])
    return out


# ---- case folding
IGNORABLE = set(range(0x200C, 0x2010)) | set(range(0x202A, 0x202F)) | set(range(0x206A, 0x2070)) | {0xFEFF}
fold = list(range(0x10000))
fold[0] = 0xFFFF
for c in IGNORABLE:
    fold[c] = 0
for c in range(1, 0x10000):
    if c in IGNORABLE or c not in data:
        continue
    lower = data[c][2]
    if not lower or age.get(c) not in ("1.1", "2.0"):
        continue
    if canonical(c) is not None:
        continue
    lc = int(lower, 16)
    if lc <= 0xFFFF and age.get(lc) in ("1.1", "2.0"):
        fold[c] = lc

pages = []
page_index = []
for hi in range(256):
    page = tuple(fold[hi * 256:(hi + 1) * 256])
    if page == tuple(range(hi * 256, hi * 256 + 256)) and hi != 0:
        page_index.append(0xFFFF)  # identity page
        continue
    if page not in pages:
        pages.append(page)
    page_index.append(pages.index(page))

# ---- decomposition (BMP, not Hangul)
decomp = []
units = []
for c in range(0xC0, 0x10000):
    if 0xAC00 <= c < 0xD7A4:
        continue
    d = full_decomposition(c)
    if d and all(x <= 0xFFFF for x in d):
        decomp.append((c, len(units), len(d)))
        units.extend(d)

# ---- composition pairs
pairs = []
for c in range(0xC0, 0x10000):
    if c in exclusions or excluded_range(c) or 0xAC00 <= c < 0xD7A4:
        continue
    d = canonical(c)
    if d and len(d) == 2 and all(x <= 0xFFFF for x in d):
        pairs.append((d[0], d[1], c))
pairs.sort()

# ---- East Asian encodings of the ideographs U+4E00-U+9FAF: bit 1 in the
# Japanese character set (JIS X 0208), 2 Korean (KS X 1001), 4 traditional
# Chinese (Big Five), 8 simplified Chinese (GB 2312).
import bz2
cjk = [0] * (0x9FB0 - 0x4E00)
bits = {"kJis0": 1, "kKSC0": 2, "kBigFive": 4, "kGB0": 8}
for line in bz2.open(ucd + "/Unihan_OtherMappings.txt.bz2", "rt", encoding="utf-8"):
    if line.startswith("#") or not line.strip():
        continue
    cp, field, _ = line.split("\t", 2)
    c = int(cp[2:], 16)
    if field in bits and 0x4E00 <= c <= 0x9FAF:
        cjk[c - 0x4E00] |= bits[field]
cjk_bytes = [cjk[i] | (cjk[i + 1] << 4) for i in range(0, len(cjk), 2)]

# ---- combining classes
classes = [(c, data[c][0]) for c in range(0x10000) if c in data and data[c][0] != 0]


def emit_words(name, values, ctype="std::uint16_t", per=12):
    print("static const %s %s[] = {" % (ctype, name))
    for i in range(0, len(values), per):
        print("    " + ", ".join("0x%04X" % v for v in values[i:i + per]) + ",")
    print("};")


print("// Generated by ZYNK_SDK/src/hfs/tools/gen_hfs_tables.py from the Unicode")
print("// Character Database; do not edit.")
print("// Case folding: %d pages; decompositions: %d; compositions: %d; marks: %d" %
      (len(pages), len(decomp), len(pairs), len(classes)))
emit_words("kHfsFoldPageIndex", page_index)
emit_words("kHfsFoldPages", [v for p in pages for v in p])
print("struct t_HfsDecomp { std::uint16_t ch, start, count; };")
print("static const t_HfsDecomp kHfsDecomp[] = {")
for c, s, n in decomp:
    print("    {0x%04X, %d, %d}," % (c, s, n))
print("};")
emit_words("kHfsDecompUnits", units)
print("struct t_HfsCompose { std::uint16_t base, mark, composed; };")
print("static const t_HfsCompose kHfsCompose[] = {")
for b, m, c in pairs:
    print("    {0x%04X, 0x%04X, 0x%04X}," % (b, m, c))
print("};")
print("// One nibble per ideograph from U+4E00: the low one for an even code point.")
print("static const std::uint8_t kHfsCjkMasks[] = {")
for i in range(0, len(cjk_bytes), 16):
    print("    " + ", ".join("0x%02X" % v for v in cjk_bytes[i:i + 16]) + ",")
print("};")
print("struct t_HfsClass { std::uint16_t ch; std::uint8_t cls; };")
print("static const t_HfsClass kHfsClasses[] = {")
for c, k in classes:
    print("    {0x%04X, %d}," % (c, k))
print("};")
