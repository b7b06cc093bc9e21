#pragma once

// Runs noisediff on argv[1] and argv[2]: reads both files, prints their dimensions and the two
// results on stdout, a message on stderr for any failure. Returns the exit status, 0 or 1.
// Arguments after the second path are ignored. The one-argument calls `--version` and `--help`
// print the release or the help on stdout instead.
int run_driver(int argc, char* argv[]);
