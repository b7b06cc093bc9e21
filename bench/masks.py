"""Times difference_stats on a pair of 8192 x 8192 frames given plain, as masked arrays that mask
nothing, and with one masked column, and the peak memory each adds: a mask of nothing should cost
no more than the plain frames.

    PYTHONPATH=build/python /usr/bin/python3 bench/masks.py [ROUNDS]    # default 5 rounds"""
import resource
import statistics
import subprocess
import sys
import time

SIDE = 8192


def measure(kind: str, rounds: int) -> None:
    import numpy as np

    import noisediff

    rng = np.random.default_rng(1)
    first = rng.integers(0, 65536, (SIDE, SIDE), dtype=np.uint16)
    second = rng.integers(0, 65536, (SIDE, SIDE), dtype=np.uint16)
    if kind != "plain":
        mask = np.zeros(first.shape, bool)
        if kind == "one column":
            mask[:, 10] = True
        first = np.ma.masked_array(first, mask=mask)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        noisediff.difference_stats(first, second)
        times.append(time.perf_counter() - start)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print("%-14s %.3f s (median of %d), peak +%d MiB" %
          (kind, statistics.median(times), rounds, grown // 1024))


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if len(sys.argv) > 2:
        measure(sys.argv[2], rounds)
        return
    # Each kind in a process of its own, so that one's peak memory is not another's.
    for kind in ("plain", "mask of nothing", "one column"):
        subprocess.run([sys.executable, __file__, str(rounds), kind], check=True)


if __name__ == "__main__":
    main()
