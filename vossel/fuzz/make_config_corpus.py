#!/usr/bin/env python3
"""Seeds of vossel_config_fuzzer: config.ini files naming every key of the
settings table (vossel/SettingsKeys.cpp), read from the table itself, with
the values at the edges of each key's form:

  every-key-low.ini    flags off, numbers at and under their lower bound,
                       empty texts, each word's first choice, drive A,
                       a valid masked password
  every-key-high.ini   flags on, numbers past their upper bound and past 32
                       bits, texts longer than their limit, unknown words,
                       a lower-case drive, a masked password of odd length
  every-key-crlf.ini   CR LF line ends, tabs round the equals sign, keys
                       named twice (the last wins), unbalanced quotes

shipped-config.ini is vossel/config/config.ini as the program ships it.

Usage: make_config_corpus.py SETTINGS-KEYS.CPP OUT-FOLDER
"""
import os
import re
import sys


def keys(source):
    text = open(source).read()
    table = text[text.index('kKeys[] = {'):]
    out = []
    for m in re.finditer(r'(Flag|Bit|Number|Text|Word)\(\d+, "([^"]+)"([^\n]*)', table):
        form, name, rest = m.groups()
        args = [a.strip() for a in rest.strip(', )').split(',')]
        out.append((form, name, args))
    for m in re.finditer(r'\{\d+, "([^"]+)", ValueForm::k(Drive|Masked)', table):
        out.append((m.group(2), m.group(1), []))
    return out


def value(form, args, high):
    if form in ('Flag', 'Bit'):
        return 'on' if high else 'off'
    if form == 'Number':
        bounds = [a for a in args if re.fullmatch(r'-?\d+', a)]
        if high:
            return str(int(bounds[-1]) + 1) if 'kClamp' in ' '.join(args) else '99999999999'
        return str(int(bounds[-2]) - 1) if 'kClamp' in ' '.join(args) else '0'
    if form == 'Text':
        limit = next((int(a) for a in args[2:3] if a.isdigit()), 255)
        return '"%s"' % ('x' * (limit + 20)) if high else '""'
    if form == 'Word':
        return 'Unheard-of' if high else '?'
    if form == 'Drive':
        return '"z"' if high else '"A"'
    if form == 'Masked':
        return '"2D2E2"' if high else '"2D2E2F30"'
    raise ValueError(form)


def main():
    table = keys(sys.argv[1])
    out = sys.argv[2]
    words = dict(re.findall(r'(k\w+)\[\] = \{\{"(\w+)"', open(sys.argv[1]).read()))
    for high, name in ((False, 'every-key-low.ini'), (True, 'every-key-high.ini')):
        lines = []
        for form, key, args in table:
            v = value(form, args, high)
            if form == 'Word' and not high:
                v = words.get(args[1], 'None')
            lines.append('%s = %s' % (key, v))
        open(os.path.join(out, name), 'w').write('\n'.join(lines) + '\n')
    lines = []
    for i, (form, key, args) in enumerate(table):
        first = value(form, args, True)
        lines.append('%s\t=\t%s\t' % (key, first))
        if i % 3 == 0:
            lines.append('%s=%s' % (key, value(form, args, False).rstrip('"')))
    open(os.path.join(out, 'every-key-crlf.ini'), 'w', newline='').write('\r\n'.join(lines))


if __name__ == '__main__':
    main()
