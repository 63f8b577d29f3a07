#!/usr/bin/env python3
"""Writes a data set of one record per subject with a Friedman-type mean, for the benchmarks
against earth.

usage: make_friedman.py N_OBS COVARIATES [SEED] [DECIMALS] > data.dat

Every record is its own subject (identifiers 1..N_OBS), COVARIATES (at least 5) uniform on
[0, 1], the last of them standing for the time, and the response
    10 sin(pi x1 x2) + 20 (x3 - 0.5)^2 + 10 x4 + 5 x5 + N(0, 1)
(Friedman's first test function); covariates beyond the fifth are noise. The mean has enough
structure that a forward step of degree 2 runs to its 21 terms.

DECIMALS (default 5) is the number of decimals the covariates are written with, and so sets how
many distinct values each has: about 10^DECIMALS, or N_OBS when that is fewer (6 decimals at 10^6
records: about 632,000; 2 decimals: 101). The response keeps 5 decimals.
"""
import math
import random
import sys

n_obs = int(sys.argv[1])
covariates = int(sys.argv[2])
if covariates < 5:
    sys.exit("COVARIATES must be at least 5")
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
decimals = int(sys.argv[4]) if len(sys.argv) > 4 else 5
fmt = "%%.%df" % decimals
out = sys.stdout
lines = []
for s in range(1, n_obs + 1):
    x = [rng.random() for _ in range(covariates)]
    y = (10.0 * math.sin(math.pi * x[0] * x[1]) + 20.0 * (x[2] - 0.5) ** 2 + 10.0 * x[3]
         + 5.0 * x[4] + rng.gauss(0.0, 1.0))
    lines.append("%d %s %.5f" % (s, " ".join(fmt % v for v in x), y))
    if len(lines) >= 10000:
        out.write("\n".join(lines) + "\n")
        lines = []
if lines:
    out.write("\n".join(lines) + "\n")
