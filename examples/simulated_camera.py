#!/usr/bin/python3
"""A simulated camera of known truth that writes a measurement set for noisediff-emva: a
descriptor and its images (PNG, TIFF or PGM), and truth.json with the figures the set should
give.

The camera: photons -> electrons (quantum efficiency, photo-response non-uniformity PRNU with
row, column and pixel parts, shot noise), plus dark current (uniform) and its shot noise; a
non-linearity (a gentle one, 0.3 % at the full well, and near saturation a strong one that
compresses the charge smoothly from 80 % of the full well up to it); then a fixed dark-signal non-uniformity DSNU (row, column and pixel parts),
Gaussian read noise, the system gain K, an offset, rounding to DN and clipping to the
converter's range (8, 12 or 16 bits).

The well (--well): "soft" as above, never quite full; "hard", a well that fills at the full
well (no strong compression before it), the read noise added after it, so that the saturated
points keep the read noise; "quiet", a hard well with the read noise arising in the pixel and
clipped with the charge, but for QUIET_NOISE_DN after it, so that the saturated points keep
little more than the quantisation noise. With 12 and 16 bits the well fills before the
converter's end (8 bits: the converter ends first).

Two kinds of set: "exposure" (fixed light, the exposure time varies, a dark point at each
exposure) and "light" (fixed exposure, the photons vary, one dark point). Each has a bright stack
near half of saturation and a dark stack at the same exposure.

Usage: simulated_camera.py FOLDER [--kind exposure|light] [--bits 8|12|16] [--format png|tiff|pgm|mixed]
       [--width W] [--height H] [--points N] [--stack L] [--seed S] [--backslash]
       [--well soft|hard|quiet] [--reach R]
"""
import argparse
import json
import math
import os

import numpy as np

from noisediff.capture.simulator import BEND, WELLS, Simulator, spatial_truth  # noqa: F401 (BEND: the tests read it here)

# Per converter: system gain K (DN/e-), full well (e-), read noise (e-), offset (DN).
CONVERTERS = {
    8: {"K": 0.05, "full_well": 5000.0, "read_noise": 12.0, "offset": 10.0},
    12: {"K": 0.2, "full_well": 20000.0, "read_noise": 8.0, "offset": 50.0},
    16: {"K": 1.0, "full_well": 60000.0, "read_noise": 5.0, "offset": 500.0},
}
ETA = 0.6                 # quantum efficiency
DARK_CURRENT = 200.0      # e-/s, uniform
LONGEST_S = 0.5           # the exposure kind's longest exposure
REACH = 1.2               # the brightest point's charge, as a share of the full well
LIGHT_EXPOSURE_NS = 10_000_000


class Camera(Simulator):
    """The simulated camera of one converter (CONVERTERS), its patterns of the default parts."""

    def __init__(self, bits, width, height, seed, well="soft"):
        c = CONVERTERS[bits]
        super().__init__(bits=bits, width=width, height=height, K=c["K"], full_well=c["full_well"],
                         read_noise=c["read_noise"], offset=c["offset"], eta=ETA,
                         dark_current=DARK_CURRENT, seed=seed, well=well)


def write_image(path, frame, bits, fmt):
    data = frame.astype(np.uint8) if bits <= 8 else frame
    if fmt == "png":
        from PIL import Image
        Image.fromarray(data).save(path)
    elif fmt == "tiff":
        import tifffile
        tifffile.imwrite(path, data)
    else:
        maxval = (1 << bits) - 1
        header = b"P5\n%d %d\n%d\n" % (frame.shape[1], frame.shape[0], maxval)
        raw = data.astype(">u2").tobytes() if maxval > 255 else data.astype(np.uint8).tobytes()
        with open(path, "wb") as stream:
            stream.write(header + raw)


def simulate(folder, kind="exposure", bits=12, width=320, height=240, points=24, stack=16, fmt="png",
             seed=1, backslash=False, well="soft", reach=REACH):
    """Writes the set into folder (descriptor set.txt, images under images/, truth.json) and
    returns the truth. The bright points are equally spaced up to REACH times the full well."""
    camera = Camera(bits, width, height, seed, well)
    os.makedirs(os.path.join(folder, "images"), exist_ok=True)
    formats = ["png", "tiff", "pgm"]
    p_top = reach * camera.full_well / ETA  # past saturation
    photon_levels = [p_top * (i + 1) / points for i in range(points)]
    p_half = 0.5 * camera.full_well / ETA
    if kind == "exposure":
        rate = p_top / (LONGEST_S * 1e9)  # photons per ns
        exposures = [int(round(p / rate)) for p in photon_levels]
        photon_levels = [e * rate for e in exposures]
        stack_exposure = int(round(p_half / rate))
        stack_photons = stack_exposure * rate
    else:
        exposures = [LIGHT_EXPOSURE_NS] * points
        stack_exposure, stack_photons = LIGHT_EXPOSURE_NS, p_half
    # As the descriptor writes them.
    photon_levels = [float("%.6f" % p) for p in photon_levels]
    stack_photons = float("%.6f" % stack_photons)
    lines = ["# A simulated camera of known truth (examples/simulated_camera.py)",
             "v 4.0", "n %d %d %d" % (bits, width, height)]
    count = [0]

    def images(photons, exposure, frames, tag):
        names = []
        for _ in range(frames):
            this = formats[count[0] % 3] if fmt == "mixed" else fmt
            name = "%s_%04d.%s" % (tag, count[0], {"png": "png", "tiff": "tif", "pgm": "pgm"}[this])
            count[0] += 1
            write_image(os.path.join(folder, "images", name), camera.frame(photons, exposure), bits, this)
            names.append(("images\\" if backslash else "images/") + name)
        return ["i " + n for n in names]

    dark_done = set()
    for p, t in zip(photon_levels, exposures):
        if t not in dark_done:
            lines.append("d %d" % t)
            lines += images(0.0, t, 2, "dark")
            dark_done.add(t)
        lines.append("b %d %.6f" % (t, p))
        lines += images(p, t, 2, "bright")
    lines.append("# the stacks, near half of saturation")
    lines.append("b %d %.6f" % (stack_exposure, stack_photons))
    lines += images(stack_photons, stack_exposure, stack, "bstack")
    lines.append("d %d" % stack_exposure)
    lines += images(0.0, stack_exposure, stack, "dstack")
    with open(os.path.join(folder, "set.txt"), "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")

    K = camera.K
    # The read noise: a quiet well's in the pixel and the little after the well, together.
    sd = math.hypot(camera.read_noise, camera.after_well_noise()) if well == "quiet" else camera.read_noise
    dark_exposures = sorted(set(exposures) | {stack_exposure})
    t_dark = 0.0 if len(dark_exposures) >= 3 else min(dark_exposures) * 1e-9
    sigma_e2 = sd * sd + DARK_CURRENT * t_dark
    expected = [camera.expected_pair(p, t) for p, t in zip(photon_levels, exposures)]
    expected_dark = {t: camera.expected_pair(0.0, t) for t in dark_exposures}
    truth = {
        "kind": kind, "bits": bits, "width": width, "height": height, "stack": stack,
        "gain_K": K, "gain_inverse": 1 / K, "quantum_efficiency": 100 * ETA, "responsivity": ETA * K,
        "dark_noise_dn": math.sqrt(K * K * sigma_e2 + 1 / 12), "dark_noise_e": math.sqrt(sigma_e2),
        "dark_current_e_per_s": DARK_CURRENT, "dark_current_dn_per_s": DARK_CURRENT * K,
        "stack_temporal_variance_dark_dn2": K * K * (sd * sd + DARK_CURRENT * stack_exposure * 1e-9) + 1 / 12,
        "stack_temporal_variance_bright_dn2":
            K * K * (sd * sd + DARK_CURRENT * stack_exposure * 1e-9 + ETA * stack_photons * float(np.mean(1 + camera.prnu)))
            + 1 / 12,
        "photons": photon_levels, "exposures_ns": exposures,
        "expected_mu_y": [m for m, _ in expected], "expected_var_y": [v for _, v in expected],
        "expected_dark": {str(t): list(v) for t, v in expected_dark.items()},
    }
    truth.update(spatial_truth(camera, stack_photons, stack_exposure))
    truth["sensitivity_threshold_photons"] = (truth["dark_noise_dn"] / K + 0.5) / ETA
    # Saturation: the point of the largest expected variance, and the figures from it.
    top = max(range(points), key=lambda i: (expected[i][1], photon_levels[i]))
    truth["saturation_photons"] = photon_levels[top]
    truth["saturation_capacity_e"] = ETA * photon_levels[top]
    truth["snr_max"] = math.sqrt(truth["saturation_capacity_e"])
    truth["dynamic_range"] = photon_levels[top] / truth["sensitivity_threshold_photons"]
    truth["well"] = well
    with open(os.path.join(folder, "truth.json"), "w") as out:
        json.dump(truth, out, indent=1, sort_keys=True)
    return truth


def main():
    parser = argparse.ArgumentParser(description="Writes a simulated camera's measurement set.")
    parser.add_argument("folder")
    parser.add_argument("--kind", choices=("exposure", "light"), default="exposure")
    parser.add_argument("--bits", type=int, choices=sorted(CONVERTERS), default=12)
    parser.add_argument("--format", choices=("png", "tiff", "pgm", "mixed"), default="png")
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--points", type=int, default=24)
    parser.add_argument("--stack", type=int, default=16)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--backslash", action="store_true", help="write the image paths with \\")
    parser.add_argument("--well", choices=WELLS, default="soft",
                        help="a soft well, or a hard one whose saturated points keep the read noise "
                        "(hard) or little more than the quantisation noise (quiet)")
    parser.add_argument("--reach", type=float, default=REACH,
                        help="the brightest point's charge as a share of the full well (default %g)" % REACH)
    args = parser.parse_args()
    simulate(args.folder, args.kind, args.bits, args.width, args.height, args.points, args.stack, args.format,
             args.seed, args.backslash, args.well, args.reach)
    print("Wrote %s" % os.path.join(args.folder, "set.txt"))


if __name__ == "__main__":
    main()
