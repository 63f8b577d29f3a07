#!/usr/bin/env python3
"""Writes a synthetic study for the whole-program benchmarks.

usage: make_study.py N_OBS VISITS [SEED [TIMES]] > study.dat

N_OBS observations in subjects of VISITS visits each (VISITS = 1 gives independent records),
five covariates: x1..x4 uniform on [0, 1] and the time (visit number plus jitter). The mean has
knots in x1 and x2, an interaction x1*x3 and a time trend; each subject has a random intercept
and a random slope on time.
"""
import random
import sys

n_obs = int(sys.argv[1])
visits = int(sys.argv[2])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
fixed = len(sys.argv) > 4 and sys.argv[4] == "fixed"
if len(sys.argv) > 4 and sys.argv[4] not in ("fixed", "random"):
    sys.exit("TIMES must be fixed or random")
out = sys.stdout
lines = []
subjects = n_obs // visits
for s in range(1, subjects + 1):
    a = rng.gauss(0.0, 0.8)
    b = rng.gauss(0.0, 0.2)
    for v in range(1, visits + 1):
        x1, x2, x3, x4 = rng.random(), rng.random(), rng.random(), rng.random()
        jitter = rng.random()
        t = float(v) if fixed else v + 0.5 * jitter
        y = (1.0 + 2.0 * max(x1 - 0.4, 0.0) - 3.0 * x2 + 1.5 * max(x2 - 0.7, 0.0)
             + 2.0 * x1 * x3 + 0.3 * t + a + b * t + rng.gauss(0.0, 0.5))
        lines.append("%d %.5f %.5f %.5f %.5f %.4f %.5f" % (s, x1, x2, x3, x4, t, y))
    if len(lines) >= 10000:
        out.write("\n".join(lines) + "\n")
        lines = []
if lines:
    out.write("\n".join(lines) + "\n")
