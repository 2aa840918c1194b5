#!/usr/bin/env python3
"""The largest differences between the numbers of two answers to the same requests, pair by pair.

Every <tag>value</tag> of both answers is read in order; the texts that are no number must agree. A magnitude
followed by its phase (<I>…</I><phaseI>…</phaseI>) is compared as one phasor, so that the phase of a value
that is round-off does not count on its own. Each difference is given relative to the value, and relative to
the quantity's scale: the largest magnitude of that tag (element tags without their Id) in the first answer.
Usage: bench/answer_difference.py BEFORE_1 AFTER_1 [BEFORE_2 AFTER_2 ...]
"""
import cmath
import collections
import re
import sys

NUMBER = re.compile(r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?|[-+]?(?:inf|nan)")
PAIR = re.compile(r"<([^<>/]+)>([^<>]*)</\1>")


def quantities(text):
    out = []
    for m in PAIR.finditer(text):
        tag, body = m.group(1), m.group(2)
        values = [complex(float(x)) for x in NUMBER.findall(body)]
        phase = re.match(r"^(sc-)?phase(.+)$", tag)
        if phase and out and len(values) == 1:
            base = (phase.group(1) or "") + phase.group(2)
            last_tag, last_body, last_values, joined = out[-1]
            if last_tag == base and len(last_values) == 1 and not joined:
                out[-1] = (base, last_body + " ∠ " + body, [cmath.rect(last_values[0].real, values[0].real)], True)
                continue
        out.append((tag, body, values, False))
    return out


def quantity(tag):
    return re.sub(r"\d+$", "", tag)


def main(paths):
    if len(paths) < 2 or len(paths) % 2:
        sys.exit(__doc__)
    worst_point = (0.0, None)
    worst_scale = (0.0, None)
    compared = differing = 0
    for before, after in zip(paths[0::2], paths[1::2]):
        a, b = quantities(open(before).read()), quantities(open(after).read())
        if len(a) != len(b):
            sys.exit(f"{before} / {after}: {len(a)} and {len(b)} tags")
        scale = collections.defaultdict(float)
        for tag, _, values, _ in a:
            for z in values:
                if cmath.isfinite(z):
                    scale[quantity(tag)] = max(scale[quantity(tag)], abs(z))
        for (ta, sa, va, _), (tb, sb, vb, _) in zip(a, b):
            if ta != tb or len(va) != len(vb) or (not va and sa != sb):
                sys.exit(f"{before} / {after}: <{ta}>{sa} against <{tb}>{sb}")
            for x, y in zip(va, vb):
                compared += 1
                if x == y or (cmath.isnan(x) and cmath.isnan(y)):
                    continue
                differing += 1
                d = abs(x - y)
                s = scale[quantity(ta)]
                case = f"{after}: <{ta}> {sa} against {sb} (scale {s:.3g})"
                worst_point = max(worst_point, (d / max(abs(x), abs(y)), case), key=lambda w: w[0])
                worst_scale = max(worst_scale, (d / s if s > 0 else float("inf"), case), key=lambda w: w[0])
    print(f"{compared} quantities compared, {differing} differ")
    print(f"largest relative to the value: {worst_point[0]:.3g}  {worst_point[1] or ''}")
    print(f"largest relative to the quantity's scale: {worst_scale[0]:.3g}  {worst_scale[1] or ''}")


if __name__ == "__main__":
    main(sys.argv[1:])
