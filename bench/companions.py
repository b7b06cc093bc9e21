"""Times noisediff-gain on four 8192 x 8192 frames against one noisediff run on two of them, and
noisediff-ptc on 30 flat pairs of 2048 x 2048. Not a test: run it by hand, from bench/companions.sh.

    companions.py BUILD_DIR DATA_DIR [ROUNDS]

The frames are a bias pair and a flat pair of Gaussian noise (read noise 3 ADU on 1000 ADU, flats
5000 ADU above it with shot noise for 2 e-/ADU), written once into DATA_DIR as 16-bit PGM.
The page cache is warmed before each run, so that every run reads from memory; the commands run
in turn, round by round, so that a change in the machine's load falls on both. noisediff-gain
reads its frames side by side, in threads: the CPU time says what that hides.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

build, data = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tool = os.path.join(build, "noisediff")
environment = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))


def write(path, width, height, level, sd, rng):
    if os.path.exists(path):
        return
    samples = np.clip(np.rint(rng.normal(level, sd, (height, width))), 0, 65535).astype(">u2")
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (width, height) + samples.tobytes())


def warm(paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass


def run_once(command, paths):
    """(wall seconds, CPU seconds of user and system) of one run."""
    warm(paths)
    before = os.times()
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=environment)
    wall = time.perf_counter() - start
    after = os.times()
    return wall, (after.children_user - before.children_user) + (
        after.children_system - before.children_system)


def timed(*commands):
    """The medians of wall and CPU time of each (command, paths), run in turn, round by round."""
    runs = [[] for _ in commands]
    for _ in range(rounds):
        for i, (command, paths) in enumerate(commands):
            runs[i].append(run_once(command, paths))
    return [(statistics.median(w for w, _ in r), statistics.median(c for _, c in r)) for r in runs]


os.makedirs(data, exist_ok=True)
rng = np.random.default_rng(1)
big = [os.path.join(data, "big_%s.pgm" % n) for n in ("bias_1", "bias_2", "flat_1", "flat_2")]
for path, level in zip(big, (1000, 1000, 6000, 6000)):
    write(path, 8192, 8192, level, (9.0 + (level - 1000) / 2.0) ** 0.5, rng)
gain_command = [sys.executable, os.path.join(source, "bin", "noisediff-gain"), *big]
(one, one_cpu), (gain, gain_cpu) = timed(([tool, big[2], big[3]], big[2:]), (gain_command, big))
print("medians of %d rounds, wall time and CPU time (user and system)" % rounds)
print("noisediff on two 8192 x 8192 frames:        %.3f s, CPU %.3f s" % (one, one_cpu))
print("noisediff-gain on four 8192 x 8192 frames:  %.3f s, CPU %.3f s" % (gain, gain_cpu))
print("ratio:                                      %.2f, CPU %.2f" % (gain / one, gain_cpu / one_cpu))

pairs = []
for i in range(30):
    level = 1000 + 500 * (i + 1)
    paths = [os.path.join(data, "ptc_%02d_%d.pgm" % (i, k)) for k in (1, 2)]
    for p in paths:
        write(p, 2048, 2048, level, (9.0 + (level - 1000) / 2.0) ** 0.5, rng)
    pairs.append("%s\t%s\n" % tuple(paths))
small_bias = [os.path.join(data, "ptc_bias_%d.pgm" % k) for k in (1, 2)]
for p in small_bias:
    write(p, 2048, 2048, 1000, 3.0, rng)
listed = os.path.join(data, "ptc.txt")
with open(listed, "w") as f:
    f.writelines(pairs)
ptc_command = [sys.executable, os.path.join(source, "bin", "noisediff-ptc"), "--bias", *small_bias,
               "--list", listed, "--out", os.path.join(data, "ptc")]
all_small = small_bias + [p for line in pairs for p in line.split()]
results = timed((ptc_command, all_small), (ptc_command + ["--no-plot"], all_small))
for name, (t, cpu) in zip(("with the plot:", "--no-plot:"), results):
    print("noisediff-ptc on 30 pairs of 2048 x 2048, %-14s %.3f s, CPU %.3f s" % (name, t, cpu))
