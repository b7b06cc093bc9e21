"""Times noisediff-gain on four 8192 x 8192 frames against one noisediff run on two of them, and
noisediff-ptc on 30 flat pairs of 2048 x 2048. Not a test: run it by hand, or from
bench/companions.sh.

    companions.py BUILD_DIR [DATA_DIR [ROUNDS]] [--rounds N] [--gain-only] [--gain COMMAND]...

The frames are a bias pair and a flat pair of Gaussian noise (read noise 3 ADU on 1000 ADU, flats
5000 ADU above it with shot noise for 2 e-/ADU), written once into DATA_DIR (by default
BUILD_DIR/bench/companions) as 16-bit PGM.

The two commands run alternately, noisediff then noisediff-gain, round after round, so that a
change in the machine's load falls on both; the figures are the medians of each, wall time and
CPU time (user and system, of the command alone), and their ratios. The page cache is warmed
before each run, so that every run reads from memory.

Fresh memory is a second condition. A virtual machine that hands its free memory back to its host
pays dearly for each page it touches for the first time since (2 to 4 ms a MiB here, where a page
freed a moment ago costs about 0.1 ms): a run then costs what the runs before it happened to free. The
ratio is therefore measured twice: with the memory as the run before left it (noisediff after
noisediff-gain finds all the pages it needs freed a moment ago, noisediff-gain after noisediff
only half), and with "warm pages", where the benchmark touches and frees 1 GiB before each run so
that every run finds fresh pages, as on a machine of its own. The peak resident set of each
command says how much memory it touched.

--gain COMMAND times another build of noisediff-gain beside the command, in the same rounds (a
script run by /usr/bin/python3, named by its folder), for a change that the command does not use
yet; it may be given more than once.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

try:
    import numpy as np
except ImportError:  # an interpreter without NumPy first on PATH: Debian's has it
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WARM_BYTES = 1 << 30


def arguments():
    p = argparse.ArgumentParser(description="Times the companion commands against noisediff.")
    p.add_argument("build", help="the build folder (its noisediff and python/)")
    p.add_argument("data", nargs="?", help="where the frames are written, once")
    p.add_argument("positional_rounds", nargs="?", type=int, metavar="ROUNDS")
    p.add_argument("--rounds", type=int, help="rounds of each measurement (default 5)")
    p.add_argument("--gain-only", action="store_true", help="leave noisediff-ptc out")
    p.add_argument("--gain", metavar="COMMAND", action="append", default=[],
                   help="another noisediff-gain to time beside the command (a Python script, "
                   "named by its folder); may be repeated")
    o = p.parse_args()
    o.build = os.path.abspath(o.build)
    o.data = os.path.abspath(o.data or os.path.join(o.build, "bench", "companions"))
    o.rounds = o.rounds or o.positional_rounds or 5
    return o


def write(path, width, height, level, sd, rng):
    """A frame of Gaussian noise, made a band of rows at a time: this process stays small, for a
    child's peak resident set starts from the peak of the process that started it."""
    if os.path.exists(path):
        return
    with open(path + ".part", "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (width, height))
        for top in range(0, height, 256):
            band = rng.normal(level, sd, (min(256, height - top), width))
            f.write(np.clip(np.rint(band), 0, 65535).astype(">u2").tobytes())
    os.replace(path + ".part", path)


def warm_cache(paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass


def warm_pages():
    """Touches and frees WARM_BYTES, so that the next process finds pages freed a moment ago; then
    resets this process's peak resident set, from which a child's starts."""
    pages = np.ones(WARM_BYTES, np.uint8)
    del pages
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class Run:
    def __init__(self, wall, cpu, peak):
        self.wall, self.cpu, self.peak = wall, cpu, peak


def run_once(command, paths, environment, pages):
    """One run: its wall time, its CPU time (user and system) and its peak resident set."""
    warm_cache(paths)
    if pages == "warm":
        warm_pages()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, env=environment)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("companions.py: %s ended with status %d" % (" ".join(command), child.returncode))
    return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0)


def alternate(commands, rounds, environment, pages):
    """The runs of each (command, paths), alternately, round after round."""
    runs = [[] for _ in commands]
    for _ in range(rounds):
        for i, (command, paths) in enumerate(commands):
            runs[i].append(run_once(command, paths, environment, pages))
    return runs


def median(runs, what):
    return statistics.median(getattr(r, what) for r in runs)


def gain_against_tool(o, environment, gains, big):
    tool = os.path.join(o.build, "noisediff")
    print("noisediff-gain on four 8192 x 8192 frames against noisediff on two; medians of %d "
          "alternate rounds" % o.rounds)
    for pages, words in (("as left", "memory as the run before left it"),
                         ("warm", "warm pages: 1 GiB touched and freed before each run")):
        commands = [([tool, big[2], big[3]], big[2:])] + [(g + big, big) for _, g in gains]
        one, *timed = alternate(commands, o.rounds, environment, pages)
        print("  %s" % words)
        print("    %-24s %.3f s wall, %.3f s CPU, peak %4.0f MiB" %
              ("noisediff", median(one, "wall"), median(one, "cpu"), median(one, "peak")))
        for (name, _), runs in zip(gains, timed):
            ratios = sorted(g.wall / t.wall for t, g in zip(one, runs))
            print("    %-24s %.3f s wall, %.3f s CPU, peak %4.0f MiB; ratio %.2f wall (each "
                  "round's %.2f to %.2f), %.2f CPU" %
                  (name, median(runs, "wall"), median(runs, "cpu"), median(runs, "peak"),
                   median(runs, "wall") / median(one, "wall"), ratios[0], ratios[-1],
                   median(runs, "cpu") / median(one, "cpu")))


def ptc(o, environment, rng):
    pairs = []
    for i in range(30):
        level = 1000 + 500 * (i + 1)
        paths = [os.path.join(o.data, "ptc_%02d_%d.pgm" % (i, k)) for k in (1, 2)]
        for p in paths:
            write(p, 2048, 2048, level, (9.0 + (level - 1000) / 2.0) ** 0.5, rng)
        pairs.append("%s\t%s\n" % tuple(paths))
    small_bias = [os.path.join(o.data, "ptc_bias_%d.pgm" % k) for k in (1, 2)]
    for p in small_bias:
        write(p, 2048, 2048, 1000, 3.0, rng)
    listed = os.path.join(o.data, "ptc.txt")
    with open(listed, "w") as f:
        f.writelines(pairs)
    command = [os.path.join(source, "bin", "noisediff-ptc"), "--bias", *small_bias,
               "--list", listed, "--out", os.path.join(o.data, "ptc")]
    all_small = small_bias + [p for line in pairs for p in line.split()]
    runs = alternate([(command, all_small), (command + ["--no-plot"], all_small)], o.rounds,
                     environment, "as left")
    for name, r in zip(("with the plot:", "--no-plot:"), runs):
        print("noisediff-ptc on 30 pairs of 2048 x 2048, %-14s %.3f s, CPU %.3f s" %
              (name, median(r, "wall"), median(r, "cpu")))


def main():
    o = arguments()
    environment = dict(os.environ, PYTHONPATH=os.path.join(o.build, "python"))
    os.makedirs(o.data, exist_ok=True)
    rng = np.random.default_rng(1)
    big = [os.path.join(o.data, "big_%s.pgm" % n) for n in ("bias_1", "bias_2", "flat_1", "flat_2")]
    for path, level in zip(big, (1000, 1000, 6000, 6000)):
        write(path, 8192, 8192, level, (9.0 + (level - 1000) / 2.0) ** 0.5, rng)
    gains = [("noisediff-gain", [os.path.join(source, "bin", "noisediff-gain")])]
    gains += [(os.path.basename(os.path.dirname(os.path.abspath(g))) or g,
               ["/usr/bin/python3", os.path.abspath(g)]) for g in o.gain]
    gain_against_tool(o, environment, gains, big)
    if not o.gain_only:
        ptc(o, environment, rng)


if __name__ == "__main__":
    main()
