"""Where noisediff-gain's time goes on four frames: each step of its work timed alone, one thread,
next to one noisediff run on two of the frames. Not a test: run it by hand.

    gain_steps.py BUILD_DIR B1 B2 F1 F2 [--rounds N]

The steps are those the command makes of its frames, written out here with the module's calls so
that the script does not depend on how the command's code is laid out: Python's start-up and
imports (each a process of its own), reading (the core's read_pgm), the passes over each frame
(its top and bits in use, its sum, the counts at its top, made where the top may be a clip level),
the two pairs' difference statistics, the pattern and part-gain subsets and the thread pool; and
beside them the one-pass frame_summary and count_samples that replace the passes. Each figure is
the median of the rounds, in seconds; the first read of each frame is also given apart, for it is
the one that touches fresh memory.
"""
import argparse
import math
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

PATTERN_SAMPLES = 1 << 18


def arguments():
    p = argparse.ArgumentParser(description="Times each step of noisediff-gain's work.")
    p.add_argument("build")
    p.add_argument("frames", nargs=4, metavar="FRAME", help="B1 B2 F1 F2")
    p.add_argument("--rounds", type=int, default=5)
    return p.parse_args()


def timed(call, rounds):
    """(median wall, median CPU) of `rounds` calls, and the last call's result."""
    walls, cpus, result = [], [], None
    for _ in range(rounds):
        w, c = time.perf_counter(), time.process_time()
        result = call()
        walls.append(time.perf_counter() - w)
        cpus.append(time.process_time() - c)
    return statistics.median(walls), statistics.median(cpus), result


def process(command, environment, rounds):
    """(median wall, median CPU) of a command run `rounds` times."""
    walls, cpus = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, env=environment)
        _, status, usage = os.wait4(child.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("gain_steps.py: %s failed" % " ".join(command))
        walls.append(time.perf_counter() - start)
        cpus.append(usage.ru_utime + usage.ru_stime)
    return statistics.median(walls), statistics.median(cpus)


def stride(view):
    h, w = view.shape
    return max(1, int(math.ceil(math.sqrt(h * w / PATTERN_SAMPLES))))


def main():
    o = arguments()
    sys.path.insert(0, os.path.join(os.path.abspath(o.build), "python"))
    from noisediff import _core
    from noisediff.statistics import count_samples, frame_summary
    environment = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(o.build), "python"))
    python = "/usr/bin/python3"
    rows = []

    def row(what, wall, cpu, count=1):
        rows.append((what, wall, cpu, count))

    for p in o.frames:  # the page cache, as the benchmark warms it
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass
    tool = os.path.join(os.path.abspath(o.build), "noisediff")
    row("noisediff F1 F2 (the whole run)", *process([tool, o.frames[2], o.frames[3]], environment,
                                                     o.rounds))
    start = [("interpreter (python3 -c pass)", "pass"),
             ("  + import numpy", "import numpy"),
             ("  + concurrent.futures, argparse", "import numpy, concurrent.futures, argparse"),
             ("  + import noisediff (package, core)",
              "import numpy, concurrent.futures, argparse, noisediff")]
    for what, code in start:
        row(what, *process([python, "-c", code], environment, o.rounds))

    first = []
    for p in o.frames:
        w, c = time.perf_counter(), time.process_time()
        _core.read_pgm(p, max_dimension=32768)
        first.append((time.perf_counter() - w, time.process_time() - c))
    row("read_pgm, first read of each frame", sum(f[0] for f in first), sum(f[1] for f in first), 4)
    frames = []
    walls = cpus = 0.0
    for p in o.frames:
        w, c, (samples, _) = timed(lambda p=p: _core.read_pgm(p, max_dimension=32768), o.rounds)
        frames.append(samples)
        walls, cpus = walls + w, cpus + c
    row("read_pgm, read again (memory reused)", walls, cpus, 4)

    def each(what, call):
        total_w = total_c = 0.0
        for f in frames:
            w, c, _ = timed(lambda f=f: call(f), o.rounds)
            total_w, total_c = total_w + w, total_c + c
        row(what, total_w, total_c, 4)

    each("frame.max()", lambda f: int(f.reshape(-1).max()))
    each("numpy.bitwise_or.reduce", lambda f: int(np.bitwise_or.reduce(f.reshape(-1))))
    each("core.frame_sum", _core.frame_sum)
    each("count_nonzero(view == top), when made", lambda f: np.count_nonzero(f == 1015))
    each("count_nonzero(view == top - step), when made", lambda f: np.count_nonzero(f == 1014))
    each("pattern subset count (view[::s, ::s] == top)",
         lambda f: np.count_nonzero(f[::stride(f), ::stride(f)] == 1015))
    each("frame_summary (sum, top, bottom, bits, count at top)", frame_summary)
    each("count_samples(view, top - step, top - step)", lambda f: count_samples(f, 1014, 1014))
    for name, (a, b) in (("bias", frames[:2]), ("flat", frames[2:])):
        row("difference_stats, %s pair" % name, *timed(lambda: _core.difference_stats(a, b),
                                                       o.rounds)[:2])

    def pattern():
        s = stride(frames[0])
        picks = [f[::s, ::s].astype(np.float64) for f in frames]
        signal = (picks[2] + picks[3] - picks[0] - picks[1]) / 2.0
        bh, bw = signal.shape[0] // 4, signal.shape[1] // 4
        return signal.var(), signal[:4 * bh, :4 * bw].reshape(4, bh, 4, bw).mean(axis=(1, 3))
    row("signal pattern (strided subsets of the four)", *timed(pattern, o.rounds)[:2])

    def parts():
        h, w = frames[0].shape
        cuts = [lambda v: v[:, :w // 2], lambda v: v[:, w // 2:], lambda v: v[:h // 2, :],
                lambda v: v[h // 2:, :]] + [lambda v, dy=dy, dx=dx: v[dy::2, dx::2]
                                            for dy, dx in ((0, 0), (0, 1), (1, 0), (1, 1))]
        for cut in cuts:
            views = [cut(f) for f in frames]
            step = max(1, int(math.ceil(views[0].size / PATTERN_SAMPLES)))
            views = [v[::step, :] for v in views]
            [_core.frame_sum(v) for v in views]
            _core.difference_stats(*views[2:])
            _core.difference_stats(*views[:2])
    row("part gains (8 parts: 4 sums, 2 statistics each)", *timed(parts, o.rounds)[:2])

    def pool():
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as p:
            return [f.result() for f in [p.submit(int) for _ in range(4)]]
    row("thread pool: start, four calls, stop", *timed(pool, o.rounds)[:2])

    print("%-55s %9s %9s" % ("step (medians of %d rounds)" % o.rounds, "wall s", "CPU s"))
    for what, wall, cpu, count in rows:
        print("%-55s %9.3f %9.3f%s" % (what, wall, cpu, "  (4 frames)" if count == 4 else ""))


if __name__ == "__main__":
    main()
