#!/usr/bin/python3
"""The capture's speed and memory, from the simulated source at 2048 x 2048 Mono16.

    PYTHONPATH=build/python bench/capture.py [--size 2048] [--folder DIR]

Time: the capture's own time per frame (checking the frame as it arrives and handing it to the
writer, in the capture's thread; its exact sum and its record, in the writer's) against the time
of writing the frame to disk: its samples put in the file's byte order (PGM's, most significant
first) and writer.write_all (a hidden file written whole, then renamed). Both are printed, the
byte order's part apart. The camera's exposure and readout are not counted: after its
probe the camera sends frames made once, as fast as they are asked for, so the writer is the
bottleneck and the capture's thread waits on it; that wait is not the capture's own time either.
The claim: own time at most 10 % of writing.

Memory: the peak of the Python heap (tracemalloc, which sees NumPy's arrays) after the probe
(the simulator's own arrays are the camera's), over a series with stacks of 4 and one with
stacks of 40: bounded by a few frames, whatever the series' length.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import tracemalloc

from noisediff import writer
from noisediff.capture import files, run as capturing
from noisediff.capture.camera import Grabbed
from noisediff.capture.sources import sim


class Camera(sim.SimCamera):
    """The simulated camera, whose frames after the probe are copies of a pool made once."""

    def __init__(self, size, timing=None):
        super().__init__(sim.parse("width=%d,height=%d,bits=16,gain_K=1,full_well_e=60000,"
                                   "read_noise_e=5,offset_dn=500" % (size, size)))
        self.pool = {}
        self.probing = True
        self.timing = timing

    def grab(self, count):
        if self.probing:
            yield from super().grab(count)
            return
        for n in range(count):
            self.taken += 1
            # A new array each frame, as a camera's driver hands over.
            grabbed = Grabbed(self.pool[self.dark][self.taken % 4].copy(), self.exposure_s, self.gain,
                              self.keys["temperature_c"], time.time(), self.taken)
            sent = time.perf_counter()
            yield grabbed
            if self.timing is not None:
                self.timing["main"].append(time.perf_counter() - sent)


def timed_writer(timing):
    """FrameWriter, timed: the wait to hand a frame over, its whole write, and writer.write_all."""
    real_write_all = writer.write_all

    def write_all(outputs, **options):
        start = time.perf_counter()
        try:
            return real_write_all(outputs, **options)
        finally:
            if threading.current_thread().name == "noisediff-frame-writer":
                timing["disk"].append(time.perf_counter() - start)

    class Timed(capturing.FrameWriter):
        def put(self, *item):
            start = time.perf_counter()
            super().put(*item)
            timing["wait"].append(time.perf_counter() - start)

        def _write(self, *item):
            start = time.perf_counter()
            super()._write(*item)
            timing["write"].append(time.perf_counter() - start)

    real_pgm = files.pgm_writer

    def pgm_writer(*args):
        start = time.perf_counter()
        try:
            return real_pgm(*args)
        finally:
            timing["encode"].append(time.perf_counter() - start)

    return write_all, Timed, pgm_writer


def series(size, folder, stack, timing=None, memory=False):
    camera = Camera(size, timing)
    real = capturing._probed_plan

    def probed_plan(*args, **options):
        made = real(*args, **options)
        for dark in (True, False):
            camera.set_dark(dark)
            camera.pool[dark] = [frame.frame for frame in sim.SimCamera.grab(camera, 4)]
        camera.probing = False
        # The simulator's own arrays (its patterns, a frame's draws) are the camera's, not the
        # capture's: the peak counts from here.
        if tracemalloc.is_tracing():
            tracemalloc.reset_peak()
            camera.held = tracemalloc.get_traced_memory()[0]
        return made
    capturing._probed_plan = probed_plan
    try:
        captured = capturing.capture(camera, folder, stack=stack, sheet=False, terminal=False)
        return (captured, camera) if memory else captured
    finally:
        capturing._probed_plan = real


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--folder", help="where the frames go (default: a temporary folder)")
    args = parser.parse_args()
    base = args.folder or tempfile.mkdtemp(prefix="noisediff-bench-capture-")
    os.makedirs(base, exist_ok=True)
    try:
        timing = {"main": [], "wait": [], "write": [], "disk": [], "encode": []}
        write_all, timed, pgm_writer = timed_writer(timing)
        real = writer.write_all, capturing.FrameWriter, files.pgm_writer
        writer.write_all, capturing.FrameWriter, files.pgm_writer = write_all, timed, pgm_writer
        try:
            captured = series(args.size, os.path.join(base, "time"), 4, timing)
        finally:
            writer.write_all, capturing.FrameWriter, files.pgm_writer = real
        frames = len(timing["disk"])
        # The capture's thread: from the frame's arrival to the next frame asked for, less the
        # wait on the writer; the writer's: its whole write less the file's byte order and the
        # disk's part.
        median = statistics.median
        main = median([m - w for m, w in zip(timing["main"], timing["wait"])])
        writers = median([w - d - e for w, d, e in zip(timing["write"], timing["disk"],
                                                         timing["encode"])])
        own = main + writers
        encode, disk = median(timing["encode"]), median(timing["disk"])
        print("%d x %d Mono16, %d frames of %d bytes" % (args.size, args.size, frames,
                                                          captured.records[0].size))
        print("capture's own time per frame: %.2f ms (its thread %.2f ms, the writer's %.2f ms)"
              % (own * 1e3, main * 1e3, writers * 1e3))
        print("writing a frame to disk:      %.2f ms (byte order %.2f ms, the file %.2f ms)"
              % ((encode + disk) * 1e3, encode * 1e3, disk * 1e3))
        print("own / writing:                %.1f %% (at most 10 %%; %.1f %% of the file's part "
              "alone)" % (100 * own / (encode + disk), 100 * own / disk))
        shutil.rmtree(os.path.join(base, "time"))
        peaks = []
        for stack in (4, 40):
            folder = os.path.join(base, "memory-%d" % stack)
            tracemalloc.start()
            captured, camera = series(args.size, folder, stack, memory=True)
            peaks.append((len(captured.records), tracemalloc.get_traced_memory()[1] - camera.held))
            tracemalloc.stop()
            shutil.rmtree(folder)
        frame = args.size * args.size * 2
        for count, peak in peaks:
            print("peak memory over %d frames: %.0f MB (%.1f frames) beyond the camera's" % (
                count, peak / 1e6, peak / frame))
        return 0 if own <= 0.1 * (encode + disk) else 1
    finally:
        if not args.folder:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
