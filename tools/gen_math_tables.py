#!/usr/bin/env python3
"""Writes src/_native_ostrel_src/math/math_tables.h, the constants of ostrel_math.

Run by hand (python3 tools/gen_math_tables.py [path-to-libm]); the header is
committed. Two kinds of numbers go into it:

* computed here in exact rational arithmetic: the 2^(j/N) table words, the
  relative error of each (the tails of exp's table), 1/ln 2 times a power of
  two, and the rounding shifts;
* measured: the polynomial coefficients, the log tables' 1/c and log2(c) and
  the hi/lo splits of ln 2 and 1/ln 2. These are design choices of the
  library whose results the embedding's golden hashes hold; they are read
  from the bytes of an x86-64 glibc libm file, each block found by its
  shape, and every computable entry found beside them is checked against
  the computed one.
"""
import math
import os
import struct
import subprocess
import sys
from fractions import Fraction
from decimal import Decimal, getcontext

getcontext().prec = 80

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'src', '_native_ostrel_src', 'math', 'math_tables.h')


def bits(d):
    return struct.unpack('<Q', struct.pack('<d', d))[0]


def dbl(u):
    return struct.unpack('<d', struct.pack('<Q', u & 0xFFFFFFFFFFFFFFFF))[0]


def round_to_double(q):
    """The double nearest the positive rational q, ties to even."""
    q = Fraction(q)
    assert q > 0
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    # q in [2^e, 2^(e+1)): 53 significant bits.
    scaled = q / Fraction(2) ** (e - 52)
    m = scaled.numerator // scaled.denominator
    rem = scaled - m
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and m % 2):
        m += 1
    return math.ldexp(float(m), e - 52)


def exp2_frac(j, n):
    """2^(j/n) to 70 digits (Decimal), exact enough to round and to take tails."""
    return Decimal(2) ** (Decimal(j) / Decimal(n))


def ln2():
    return Decimal(2).ln()


def to_fraction(dec):
    return Fraction(dec)


def exp2_words(n, shift):
    """Bits of 2^(j/n) rounded to double, less j << shift (the exponent the
    caller adds back from its integer part)."""
    return [(bits(round_to_double(to_fraction(exp2_frac(j, n)))) - (j << shift)) & 0xFFFFFFFFFFFFFFFF
            for j in range(n)]


def exp_tails(n):
    """2^(j/n) / H_j - 1 rounded to double, H_j the rounded table value."""
    out = []
    for j in range(n):
        h = Fraction(round_to_double(to_fraction(exp2_frac(j, n))))
        tail = to_fraction(exp2_frac(j, n)) / h - 1
        out.append(0.0 if tail == 0 else math.copysign(round_to_double(abs(tail)), tail))
    return out


class Lib:
    def __init__(self, path):
        self.data = open(path, 'rb').read()

    def d(self, o):
        return struct.unpack_from('<d', self.data, o)[0]

    def u(self, o):
        return struct.unpack_from('<Q', self.data, o)[0]

    def find(self, shape, span):
        hits = [o for o in range(0, len(self.data) - span, 8) if shape(o)]
        return hits


def near(v, want, rel=0.01):
    return abs(v - want) <= rel * abs(want)


def main():
    libm = sys.argv[1] if len(sys.argv) > 1 else '/lib/x86_64-linux-gnu/libm.so.6'
    lib = Lib(libm)
    try:
        version = subprocess.run(['ldd', '--version'], capture_output=True, text=True).stdout.splitlines()[0]
        version = version.replace('ldd ', '')
    except (OSError, IndexError):
        version = 'unknown C library version'
    inv_ln2 = 1 / math.log(2)

    # exp2 with 32 entries (expf, powf): the words, then shift/32, 2^r's
    # coefficients, 32/ln 2, the coefficients scaled for r in units of 1/32,
    # and the shift.
    w32 = exp2_words(32, 47)

    def shape32(o):
        if lib.u(o) != 0x3FF0000000000000:
            return False
        return all(lib.u(o + 8 * j) == w32[j] for j in range(32))
    at32 = lib.find(shape32, 400)
    assert len(at32) == 1, 'exp2/32 table: %d candidates' % len(at32)
    o = at32[0] + 256
    shift47 = lib.d(o)
    exp2f_poly = [lib.d(o + 8 * c) for c in (1, 2, 3)]
    invln2_32 = lib.d(o + 32)
    expf_poly = [lib.d(o + 40 + 8 * c) for c in range(3)]
    shift52 = lib.d(o + 64)
    assert shift47 == 1.5 * 2.0 ** 47 and shift52 == 1.5 * 2.0 ** 52
    assert invln2_32 == round_to_double(32 / to_fraction(ln2()))
    assert [near(c, w) for c, w in zip(exp2f_poly, (math.log(2) ** 3 / 6, math.log(2) ** 2 / 2, math.log(2)))] == [True] * 3
    assert expf_poly == [exp2f_poly[0] / 32 ** 3, exp2f_poly[1] / 32 ** 2, exp2f_poly[2] / 32]

    # exp with 128 entries: (tail, word) pairs after 128/ln 2, -ln2/128 as hi
    # and lo, four coefficients and the shift.
    w128 = exp2_words(128, 45)
    t128 = exp_tails(128)

    def shape128(o):
        if lib.u(o + 8) != 0x3FF0000000000000:
            return False
        return all(lib.u(o + 16 * j + 8) == w128[j] for j in range(128))
    at128 = lib.find(shape128, 2048 + 8)
    assert len(at128) == 1, 'exp/128 table: %d candidates' % len(at128)
    o = at128[0]
    tails_found = [lib.d(o + 16 * j) for j in range(128)]
    tails_off = [j for j in range(128) if bits(tails_found[j]) != bits(t128[j])]
    assert not tails_off, 'exp tails differ from the computed ones at %s' % tails_off
    head = o - 14 * 8
    invln2_128 = lib.d(head)
    negln2hi_128, negln2lo_128 = lib.d(head + 8), lib.d(head + 16)
    exp_poly = [lib.d(head + 24 + 8 * c) for c in range(4)]
    assert invln2_128 == round_to_double(128 / to_fraction(ln2()))
    assert lib.d(head + 56) == 1.5 * 2.0 ** 52
    assert near(-negln2hi_128, math.log(2) / 128, 1e-9) and abs(negln2lo_128) < 1e-13
    assert [near(c, w) for c, w in zip(exp_poly, (1 / 2, 1 / 6, 1 / 24, 1 / 120))] == [True] * 4

    # powf's log2: 16 (1/c, log2 c) pairs and five coefficients of
    # log2(1 + r), highest power first.
    def shape_log16(o):
        if not (1.3 < lib.d(o) < 1.5):
            return False
        for i in range(16):
            a, b = lib.d(o + 16 * i), lib.d(o + 16 * i + 8)
            centre = struct.unpack('<f', struct.pack('<I', 0x3F330000 + (i << 19) + (1 << 18)))[0]
            if not (abs(a * centre - 1) < 0.05 and abs(b + math.log2(a)) < 1e-6):
                return False
        c = [lib.d(o + 256 + 8 * k) for k in range(5)]
        return all(near(v, w) for v, w in zip(c, (inv_ln2 / 5, -inv_ln2 / 4, inv_ln2 / 3, -inv_ln2 / 2, inv_ln2)))
    atl16 = lib.find(shape_log16, 300)
    assert len(atl16) == 1, 'powf log2 table: %d candidates' % len(atl16)
    o = atl16[0]
    powf_invc = [lib.d(o + 16 * i) for i in range(16)]
    powf_logc = [lib.d(o + 16 * i + 8) for i in range(16)]
    powf_poly = [lib.d(o + 256 + 8 * k) for k in range(5)]

    # log2: 1/ln 2 as hi and lo, six coefficients for the table path and ten
    # for inputs near 1 (lowest power first, from r^2), then 64 pairs.
    def shape_log64(o):
        for i in range(64):
            a, b = lib.d(o + 16 * i), lib.d(o + 16 * i + 8)
            if not (0.5 < a < 2 and abs(b + math.log2(a)) < 1e-9):
                return False
        return near(lib.d(o - 18 * 8), inv_ln2, 1e-9)
    atl64 = lib.find(shape_log64, 1024)
    assert len(atl64) == 1, 'log2 table: %d candidates' % len(atl64)
    o = atl64[0]
    log2_invln2hi, log2_invln2lo = lib.d(o - 18 * 8), lib.d(o - 17 * 8)
    log2_poly = [lib.d(o - 16 * 8 + 8 * k) for k in range(6)]
    log2_poly1 = [lib.d(o - 10 * 8 + 8 * k) for k in range(10)]
    log2_invc = [lib.d(o + 16 * i) for i in range(64)]
    log2_logc = [lib.d(o + 16 * i + 8) for i in range(64)]
    assert bits(log2_invln2hi) & 0xFFFFF == 0 and abs(log2_invln2lo) < 1e-8
    assert near(log2_poly[0], -inv_ln2 / 2, 1e-6) and near(log2_poly1[0], -inv_ln2 / 2, 1e-9)

    src = 'read from %s of %s on x86-64' % (os.path.basename(os.path.realpath(libm)), version.strip())
    L = []
    L.append('// Generated by tools/gen_math_tables.py; do not edit. Rerun by hand.')
    L.append('//')
    L.append('// Computed in exact arithmetic: the 2^(j/N) words and tails, N/ln 2 and the')
    L.append('// shifts. Measured: everything marked so below, %s,' % src)
    L.append('// the library whose results the golden hashes hold.')
    L.append('#ifndef OSTREL_MATH_TABLES_H')
    L.append('#define OSTREL_MATH_TABLES_H')
    L.append('')
    L.append('#include <cstdint>')
    L.append('')
    L.append('namespace ostrel_math {')
    L.append('namespace tables {')
    L.append('')

    def hx(v):
        return float.hex(v) if v != 0 else ('-0x0p+0' if math.copysign(1, v) < 0 else '0x0p+0')

    def darr(name, vals, note, per=2, align=''):
        L.append('// %s' % note)
        L.append('%sconstexpr double %s[%d] = {' % (align, name, len(vals)))
        for i in range(0, len(vals), per):
            L.append('    ' + ' '.join('%s,' % hx(v) for v in vals[i:i + per]))
        L.append('};')
        L.append('')

    def uarr(name, vals, note, per=3, align=''):
        L.append('// %s' % note)
        L.append('%sconstexpr uint64_t %s[%d] = {' % (align, name, len(vals)))
        for i in range(0, len(vals), per):
            L.append('    ' + ' '.join('0x%016xULL,' % v for v in vals[i:i + per]))
        L.append('};')
        L.append('')

    def dconst(name, v, note):
        L.append('constexpr double %s = %s;  // %s' % (name, hx(v), note))

    al = 'alignas(64) '
    L.append('// ---- 2^(j/32): expf and powf ----')
    uarr('exp2_32', w32, 'Computed: bits of 2^(j/32) rounded to nearest, less j << 47.', align=al)
    dconst('shift_32', shift47, 'computed: 1.5 2^52 / 32, rounds to a multiple of 1/32')
    dconst('shift_52', shift52, 'computed: 1.5 2^52, rounds to an integer')
    dconst('invln2_32', invln2_32, 'computed: 32 / ln 2 rounded')
    darr('exp2_32_poly', exp2f_poly, 'Measured: 2^r - 1 ~ c0 r^3 + c1 r^2 + c2 r on |r| <= 1/64.', per=3)
    darr('expf_poly', expf_poly, 'Measured: the same for r in units of 1/32 (c0/32^3, c1/32^2, c2/32).', per=3)
    L.append('// ---- powf: log2 on 16 intervals ----')
    darr('powf_invc', powf_invc, 'Measured: 1/c, c near the centre of interval i of [0x1.66p-1, 0x1.66p+0).', align=al)
    darr('powf_logc', powf_logc, 'Measured: log2(c).', align=al)
    darr('powf_log_poly', powf_poly, 'Measured: log2(1 + r) ~ c0 r^5 + c1 r^4 + c2 r^3 + c3 r^2 + c4 r.', per=5)
    L.append('// ---- exp: 2^(j/128) ----')
    uarr('exp_tab', [w128[j] for j in range(128)], 'Computed: bits of 2^(j/128) rounded to nearest, less j << 45.')
    darr('exp_tail', t128, 'Computed: 2^(j/128) / the rounded value above - 1, rounded.')
    dconst('invln2_128', invln2_128, 'computed: 128 / ln 2 rounded')
    dconst('negln2hi_128', negln2hi_128, 'measured: -ln 2 / 128, high part')
    dconst('negln2lo_128', negln2lo_128, 'measured: -ln 2 / 128, low part')
    darr('exp_poly', exp_poly, 'Measured: e^r - 1 - r ~ c0 r^2 + c1 r^3 + c2 r^4 + c3 r^5.', per=4)
    L.append('// ---- log2: 64 intervals, and a polynomial near 1 ----')
    dconst('log2_invln2hi', log2_invln2hi, 'measured: 1 / ln 2, high part')
    dconst('log2_invln2lo', log2_invln2lo, 'measured: 1 / ln 2, low part')
    darr('log2_poly', log2_poly, 'Measured: log2(1 + r) - r/ln 2 ~ r^2 (c0 + c1 r + ... + c5 r^5).', per=3)
    darr('log2_poly1', log2_poly1, 'Measured: the same near 1, r^2 (c0 + ... + c9 r^9).', per=3)
    darr('log2_invc', log2_invc, 'Measured: 1/c, c near the centre of interval i from 0x1.6p-1.')
    darr('log2_logc', log2_logc, 'Measured: log2(c).')
    L.append('}  // namespace tables')
    L.append('}  // namespace ostrel_math')
    L.append('')
    L.append('#endif  // OSTREL_MATH_TABLES_H')
    with open(OUT, 'w') as f:
        f.write('\n'.join(L) + '\n')
    print('wrote', os.path.relpath(OUT), 'from', libm, '(%s)' % version)


if __name__ == '__main__':
    main()
