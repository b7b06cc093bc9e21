#pragma once

// NumPy's NPY_ARRAY_ALIGNED, which pybind11 does not name: with it, a buffer at an odd address (a
// frame cut from a file's bytes with numpy.frombuffer) is copied, never read through a misaligned
// pointer.
inline constexpr int aligned_samples = 0x0100;
