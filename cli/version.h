#pragma once

// "noisediff <release>", the release of the build (packaging/version.cpp.in).
extern const char noisediff_release[];
