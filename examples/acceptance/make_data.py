#!/usr/bin/env python3
"""Generates the data files of the acceptance tests (tests/acceptance_test.cpp).

Every file is a plain data file of the program: one record per line, the subject identifier,
the covariates (the last one the time) and the response. Each data set has its own fixed
seed, so the files are the same on every run:

    cd examples/acceptance && python3 make_data.py

writes single.dat, visits.dat, shuffled.dat, interact.dat and ties.dat beside this script.
README.md says what each file shows.
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, records):
    with open(os.path.join(HERE, name), "w") as f:
        for r in records:
            f.write(" ".join(r) + "\n")


def hinge(x, knot):
    return max(x - knot, 0.0)


def single():
    """150 subjects with one record each: a knot in x1, a linear x2, an x1*x3 interaction."""
    rng = random.Random(1101)
    records = []
    for s in range(1, 151):
        x1 = rng.uniform(0.0, 10.0)
        x2 = rng.uniform(-2.0, 2.0)
        x3 = rng.uniform(0.0, 1.0)
        t = rng.uniform(0.5, 4.0)
        y = (2.0 + 0.4 * x1 + 1.8 * hinge(x1, 6.0) + 0.9 * x2 + 0.5 * x1 * x3 + 0.2 * t
             + rng.gauss(0.0, 0.4))
        records.append(["%d" % (100 + s), "%.4f" % x1, "%.4f" % x2, "%.4f" % x3, "%.3f" % t,
                        "%.4f" % y])
    write("single.dat", records)


def visits():
    """60 subjects with 2 to 6 visits at positive times, in time order, with a random
    intercept, a random slope on time and measurement error. Returns the records by subject
    so that shuffled.dat can be made from the same values."""
    rng = random.Random(2202)
    subjects = []
    for s in range(1, 61):
        base = rng.uniform(20.0, 60.0)  # subject-level covariate
        n = rng.randint(2, 6)
        times = sorted(rng.uniform(0.2, 6.0) for _ in range(n))
        b0 = rng.gauss(0.0, 1.1)
        b1 = rng.gauss(0.0, 0.3)
        rows = []
        for t in times:
            x2 = rng.uniform(0.0, 5.0)  # noise covariate
            x3 = rng.uniform(-1.0, 3.0)
            y = (3.0 + 0.05 * base + 1.2 * t - 0.8 * hinge(t, 3.0) + 1.5 * hinge(x3, 1.0)
                 + b0 + b1 * t + rng.gauss(0.0, 0.5))
            rows.append(["%d" % s, "%.2f" % base, "%.3f" % x2, "%.3f" % x3, "%.3f" % t,
                         "%.3f" % y])
        subjects.append(rows)
    write("visits.dat", [r for rows in subjects for r in rows])
    return subjects


def shuffled(subjects):
    """The records of visits.dat with every subject's records out of time order."""
    rng = random.Random(3303)
    records = []
    for rows in subjects:
        order = list(range(len(rows)))
        while order == sorted(order):
            rng.shuffle(order)
        records.extend(rows[k] for k in order)
    write("shuffled.dat", records)


def interact():
    """80 subjects with 3 visits; the mean holds a two-factor product x1*x2 and a
    three-factor product x2*x3*(x1 - 0.4)+, plus a random intercept."""
    rng = random.Random(4404)
    records = []
    for s in range(1, 81):
        b0 = rng.gauss(0.0, 0.5)
        for v in range(1, 4):
            x1 = rng.uniform(0.0, 1.0)
            x2 = rng.uniform(0.0, 1.0)
            x3 = rng.uniform(0.0, 1.0)
            t = v + rng.uniform(-0.3, 0.3)
            y = (1.0 + 4.0 * x1 * x2 + 12.0 * x2 * x3 * hinge(x1, 0.4) + 0.3 * t + b0
                 + rng.gauss(0.0, 0.15))
            records.append(["%d" % s, "%.4f" % x1, "%.4f" % x2, "%.4f" % x3, "%.3f" % t,
                            "%.4f" % y])
    write("interact.dat", records)


def ties():
    """50 subjects seen at the times 1, 2, 3, 4 (shared across subjects): x1 takes the five
    values 0..4, x2 steps of 0.5; some subjects have two records at one time (written in a
    random order), subject 7 has all three records at time 2, and the identifier 5 comes
    back after 6 (a new subject)."""
    rng = random.Random(5505)
    records = []
    ident = list(range(1, 51))
    ident[6] = 5  # the seventh subject reuses the identifier of the fifth
    for s in range(1, 51):
        g = rng.randint(0, 4)
        b0 = rng.gauss(0.0, 0.8)
        if s == 7:
            times = [2, 2, 2]
        else:
            times = sorted(rng.sample([1, 2, 3, 4], rng.randint(2, 4)))
            if s % 4 == 0:
                times.append(rng.choice(times))  # a second record at one of the times
        rows = []
        for t in times:
            x2 = 0.5 * rng.randint(0, 8)
            x3 = rng.uniform(0.0, 1.0)
            y = (1.0 + 0.6 * g + 1.4 * hinge(x2, 2.0) + 0.5 * t + b0 + rng.gauss(0.0, 0.4))
            rows.append(["%d" % ident[s - 1], "%d" % g, "%.1f" % x2, "%.3f" % x3, "%d" % t,
                         "%.3f" % y])
        rng.shuffle(rows)
        records.extend(rows)
    write("ties.dat", records)


if __name__ == "__main__":
    single()
    shuffled(visits())
    interact()
    ties()
