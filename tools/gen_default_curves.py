#!/usr/bin/env python3
"""Prints the curve data of the built-in segmented-LUT default tables
(the kEotfOutputs*, kDegammaOutputs*, ... arrays of src/stages/tavo/tavo_default_tables.cc).
Usage: tools/gen_default_curves.py > curves.inc, then replace those arrays."""
import math

def srgb_eotf(v): return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
def bt709_inv_oetf(v): return v / 4.5 if v < 0.081 else ((v + 0.099) / 1.099) ** (1 / 0.45)
M1, M2, C1, C2, C3 = 2610 / 16384, 2523 / 4096 * 128, 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
def pq_eotf(v):
    p = v ** (1 / M2)
    return (max(p - C1, 0.0) / (C2 - C3 * p)) ** (1 / M1)
HA, HB, HC = 0.17883277, 0.28466892, 0.55991073
def hlg_inv_oetf(v): return v * v / 3 if v <= 0.5 else (math.exp((v - HC) / HA) + HB) / 12
def srgb_oetf(v): return 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055

EOTF = {0: srgb_eotf, 1: lambda v: v, 2: srgb_eotf, 3: bt709_inv_oetf,
        4: lambda v: v ** 2.2, 5: lambda v: v ** 2.6, 6: lambda v: v ** 2.8, 7: pq_eotf,
        8: hlg_inv_oetf, 9: lambda v: pq_eotf(v) ** (1 / 2.2),
        10: lambda v: hlg_inv_oetf(v) ** (1 / 2.2), 11: lambda v: srgb_eotf(v) ** (1 / 2.2)}
DEGAMMA = {1: lambda v: v, 2: srgb_eotf, 4: lambda v: v ** 2.2}
OETF = {1: lambda v: v, 2: srgb_oetf, 4: lambda v: v ** (1 / 2.2),
        11: lambda v: srgb_oetf(v ** 2.2)}
REGAMMA = {1: lambda v: v, 4: lambda v: v ** (1 / 2.2)}

def positions(points, steps, x_range):
    out, start = [0], 0
    ends = points + [x_range]
    for end, step in zip(ends, steps):
        x = start + step
        while x <= end:
            out.append(x)
            x += step
        start = end
    return out

def outputs(f, xs, x_range, y_bits):
    y_max = (1 << y_bits) - 1
    scale = float(1 << y_bits)
    ys = [min(y_max, max(0, int(math.floor(f(x / x_range) * scale + 0.5)))) for x in xs]
    ys[-1] = y_max
    return ys

def emit(name, values, per_line=8):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append('    ' + ', '.join(str(v) for v in values[i:i + per_line]) + ',')
    return 'constexpr std::array<uint32_t, %d> %s = {\n%s\n};\n' % (len(values), name, '\n'.join(lines))

out = []
tables = [
    ('kEotf', EOTF, [], [32], 4096, 24, 129),
    ('kDegamma', DEGAMMA, [34, 44, 144, 416, 768], [1, 2, 4, 8, 16, 32], 1024, 14, 129),
    ('kOetf', OETF, [16, 64, 256, 1024, 4096, 16384, 65536, 262144, 4194304],
     [4, 16, 64, 256, 1024, 4096, 16384, 65536, 262144, 524288], 1 << 24, 24, 65),
    ('kRegamma', REGAMMA, [6, 20, 80, 304, 992, 2752, 5760, 9984, 14848],
     [1, 2, 4, 8, 16, 32, 64, 128, 256, 512], 16384, 14, 257),
]
for prefix, curves, points, steps, x_range, y_bits, n in tables:
    xs = positions(points, steps, x_range)
    assert len(xs) == n, (prefix, len(xs))
    for code, f in sorted(curves.items()):
        out.append(emit('%sOutputs%d' % (prefix, code), outputs(f, xs, x_range, y_bits)))
print('\n'.join(out))
