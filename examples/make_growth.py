#!/usr/bin/env python3
"""Generates examples/growth.dat: a small longitudinal study for the demo.

100 children, 2 to 6 visits each at positive ages (years after enrolment). Columns: subject
identifier, birth weight (kg), treatment group (0 or 1), daily dose (mg), age (the time), and
the measured height gain (cm). The mean has a knot in the dose and a change of slope in age;
each child has its own random intercept and random slope on age, plus measurement error.
A few children's visits are written out of time order, as happens in merged files.

The seed is fixed, so the file is the same on every run: python3 make_growth.py > growth.dat
"""
import random

rng = random.Random(20261222)

lines = []
for child in range(1, 101):
    weight = rng.uniform(2.4, 4.4)
    group = rng.randint(0, 1)
    dose = rng.uniform(0.0, 10.0)
    visits = rng.randint(2, 6)
    ages = sorted(rng.uniform(0.25, 5.0) for _ in range(visits))
    intercept = rng.gauss(0.0, 1.2)
    slope = rng.gauss(0.0, 0.35)
    records = []
    for age in ages:
        mean = (4.0 + 0.9 * weight + 1.6 * group + 0.7 * max(dose - 4.0, 0.0)
                + 3.2 * age - 1.4 * max(age - 2.5, 0.0))
        y = mean + intercept + slope * age + rng.gauss(0.0, 0.6)
        records.append("%d %.3f %d %.2f %.3f %.3f" % (child, weight, group, dose, age, y))
    if child % 9 == 0:
        rng.shuffle(records)
    lines.extend(records)

print("\n".join(lines))
