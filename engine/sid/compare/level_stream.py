#!/usr/bin/env python3
"""The comparison stream's player with resonant filter sections at four signal levels: a 55 Hz
sawtooth through the low-pass at resonance 15, at sustain 15, 10, 6 and 3, over registers 0 to
0x300, each level beside the same sawtooth unfiltered. On the 6581 the filter opens with the
level (the integrators' FETs sit near threshold at low registers and conduct far more on a large
swing), which a stream played at one level cannot show. Band-pass sections at registers 0x80,
0x100 and 0x180 over the resonance settings, at sustain 15 and 3, show how far the resonance
opens it too. SID_COMPARE_BANDS=1 prints each section's band levels; the filter's gain is a
section's bands less those of its "unfiltered" section at the same sustain.

    level_stream.py OUT.sid OUT.txt
    sidplayfp -q -wREF.wav --residfp -mof -tSECONDS OUT.sid
    SID_COMPARE_BANDS=1 sid_chip_compare DATABASE 18 OUT.txt REF.wav [SECOND.wav]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_stream as m  # noqa: E402


def sections():
    out = []
    for sustain in (0xF, 0xA, 0x6, 0x3):
        saw = m.freq_writes(0, m.reg_for_hz(55.0)) + [(5, 0), (6, sustain << 4), (4, 0x21)]
        out.append((f"unfiltered sustain {sustain}", {0: [(24, 0x0F)] + saw}))
        for fc in (0x000, 0x080, 0x100, 0x180, 0x200, 0x300):
            out.append((f"low-pass {fc:#05x} res 15 sustain {sustain}",
                        {0: m.cutoff_writes(fc) + [(23, 0xF1), (24, 0x1F)] + saw}))
        if sustain not in (0xF, 0x3):
            continue
        for fc in (0x080, 0x100, 0x180):
            for res in (0, 4, 8, 12, 15):
                out.append((f"band-pass {fc:#05x} res {res} sustain {sustain}",
                            {0: m.cutoff_writes(fc) + [(23, (res << 4) | 1), (24, 0x2F)] + saw}))
    return out


if __name__ == "__main__":
    m.sections = sections
    m.__doc__ = __doc__
    m.main()
