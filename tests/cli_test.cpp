/*
 * Runs the noisediff program as a process and checks its exit status, stdout and stderr as whole
 * texts. The fixture writes one good pair of frames and a set of files that each fail at a
 * different stage, and the tests hand their paths to `run_tool` and pass the outcome to
 * `expect_run`. Expected stdout is put together from one `reading` line per file whose header was
 * accepted, followed by the results, so it also shows how far the tool got before it stopped.
 * Later tests send stdout and stderr into one file, or give the tool a stdout that cannot be
 * written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The leading line feed is part of the expected text. The help text begins without it, so the help
// test spells its first line out again.
const std::string usage = "\nUsage:  noisediff <PGM File 1> <PGM File 2>\n";
const std::string cannot_open = "\nAll input files could not be open.\n";
const std::string not_compatible = "\nFiles are not compatible.\n";

// GoogleTest builds a new fixture for each test, so files that one test adds are not seen by
// another. Members are initialised in the order of declaration: `dir` and the sample vectors must
// stay above the strings whose initialisers use them.
class Tool : public testing::Test {
protected:
    temp_dir dir;
    // Against `noise_b` the differences from the offset of 1000 are 10, -10, 3, -3, 0, 1, 20, -20,
    // 5, -5, 0 and -2. They sum to -1, so the mean is 1000 - 1/12 = 999.916667. Their squares sum
    // to 1073, and sqrt((1073 - 1/12) / 11) / sqrt(2) = 6.983476. Changing a sample in either
    // vector changes the results expected in several tests.
    const std::vector<std::uint16_t> noise_a{1010, 990, 1003, 997, 1000, 1001,
                                             1020, 980, 1005, 995, 1000, 1000};
    const std::vector<std::uint16_t> noise_b{1000, 1000, 1000, 1000, 1000, 1000,
                                             1000, 1000, 1000, 1000, 1000, 1002};
    std::string a = dir.file("a.pgm", pgm_frame(4, 3, 65535, noise_a));
    std::string b = dir.file("b.pgm", pgm_frame(4, 3, 65535, noise_b));
    // Only the file is absent, its folder exists.
    std::string missing = dir.path + "/missing.pgm";
    // Frames that fail at each step: the magic, a header number, the size, the raster, the match.
    std::string p6 = dir.file("colour.ppm", "P6\n4 3\n255\n" + std::string(36, '\x10'));
    // Without the comment line this would be a good 4 x 3 frame, so that line alone makes the
    // reader refuse it.
    std::string comment = dir.file("comment.pgm", "P5\n# camera 2\n4 3\n65535\n" + big_endian(noise_b));
    // One column over the limit of 8192, and with no raster at all.
    std::string big = dir.file("big.pgm", "P5\n8193 1\n65535\n");
    // The header takes 13 bytes (3 + 4 + 6). The 21 bytes kept after it are ten whole samples and
    // half of the eleventh.
    std::string cut = dir.file("cut.pgm", pgm_frame(4, 3, 65535, noise_a).substr(0, 13 + 21));
    // Differs from `a` in maxval only.
    std::string shallow = dir.file("shallow.pgm", pgm_frame(4, 3, 255, noise_a));
};

TEST_F(Tool, FewerThanTwoPathsPrintsUsage) {
    expect_run(run_tool({}), 1, "", usage);
    expect_run(run_tool({a}), 1, "", usage);
    // Usage, not the message about opening, is expected here: the number of paths is checked
    // before any path is tried.
    expect_run(run_tool({missing}), 1, "", usage);
}

TEST_F(Tool, VersionAndHelpAloneGoToStandardOutput) {
    expect_run(run_tool({"--version"}), 0, "noisediff " NOISEDIFF_VERSION "\n", "");
    const process_result help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(help.out.rfind("Usage:  noisediff <PGM File 1> <PGM File 2>\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("temporal noise"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("man noisediff"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("noisediff.html"), std::string::npos) << help.out;
}

// An option counts only when it is the sole argument and is spelled exactly. Beside other
// arguments it is taken as a path, which names no file; alone and misspelled it is one path too
// few.
TEST_F(Tool, EveryOtherCallWithTheOptionsIsAsBefore) {
    struct call {
        std::vector<std::string> args;
        std::string err;
    };
    for (const call& c :
         {call{{"--version", "x"}, cannot_open}, call{{"--help", "--version"}, cannot_open},
          call{{"--version", a, b}, cannot_open}, call{{a, "--help"}, cannot_open}, call{{"-v"}, usage},
          call{{"-h"}, usage}, call{{"--Version"}, usage}, call{{"--version="}, usage},
          call{{"--help "}, usage}, call{{"version"}, usage}, call{{""}, usage}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        expect_run(run_tool(c.args), 1, "", c.err);
    }
}

TEST_F(Tool, MeasuresAPair) {
    const std::string both = reading(a, 4, 3, 65535) + reading(b, 4, 3, 65535);
    const std::string results = "Mean = 999.916667\nStandard deviation = 6.983476\n";
    expect_run(run_tool({a, b}), 0, both + results, "");
    // Arguments past the second path are ignored, even one that names no file.
    expect_run(run_tool({a, b, missing, "--flag"}), 0, both + results, "");
}

TEST_F(Tool, SameFileTwiceHasNoNoise) {
    expect_run(run_tool({a, a}), 0,
               reading(a, 4, 3, 65535) + reading(a, 4, 3, 65535) +
                   "Mean = 1000.000000\nStandard deviation = 0.000000\n",
               "");
}

// The differences are 1002 and 1000, so the mean is 1001. The squares sum to 2, the divisor is N -
// 1 = 1, and sqrt(2) / sqrt(2) = 1.
TEST_F(Tool, OneByTwoPairHasDeviationOne) {
    const std::string p = dir.file("p.pgm", pgm_frame(1, 2, 65535, {2, 0}));
    const std::string q = dir.file("q.pgm", pgm_frame(1, 2, 65535, {0, 0}));
    expect_run(run_tool({p, q}), 0,
               reading(p, 1, 2, 65535) + reading(q, 1, 2, 65535) +
                   "Mean = 1001.000000\nStandard deviation = 1.000000\n",
               "");
}

TEST_F(Tool, EveryStepIsRoundedToDouble) {
    // The deviation is 3/128 by exact arithmetic. Rounded to double at every step, the result
    // falls just below it; kept in extended precision (x87), it prints 0.023438.
    std::vector<std::uint16_t> hot(8192, 0);
    // The squared deviations sum to 9 - 9/8192, which over 8191 is 9/8192; halved under the root
    // that gives 3/128 = 0.0234375. This lies exactly between two six-digit results, so an error
    // in the last bit decides which one is printed.
    hot[0] = 3;
    const std::string p = dir.file("hot.pgm", pgm_frame(8192, 1, 65535, hot));
    const std::string q =
        dir.file("zero.pgm", pgm_frame(8192, 1, 65535, std::vector<std::uint16_t>(8192, 0)));
    expect_run(run_tool({p, q}), 0,
               reading(p, 8192, 1, 65535) + reading(q, 8192, 1, 65535) +
                   "Mean = 1000.000366\nStandard deviation = 0.023437\n",
               "");
}

// One pixel makes the divisor N - 1 zero, and 0/0 is NaN; no pixels make the mean 0/0 as well. The
// text must be `nan` without a sign, though some C libraries print `-nan` when the sign bit is
// set.
TEST_F(Tool, UndefinedResultsPrintAsNan) {
    const std::string one = dir.file("one.pgm", pgm_frame(1, 1, 65535, {9}));
    const std::string empty = dir.file("empty.pgm", pgm_frame(0, 4, 65535, {}));
    expect_run(run_tool({one, one}), 0,
               reading(one, 1, 1, 65535) + reading(one, 1, 1, 65535) +
                   "Mean = 1000.000000\nStandard deviation = nan\n",
               "");
    expect_run(
        run_tool({empty, empty}), 0,
        reading(empty, 0, 4, 65535) + reading(empty, 0, 4, 65535) + "Mean = nan\nStandard deviation = nan\n",
        "");
}

TEST_F(Tool, EitherFileMissingOpensNothing) {
    expect_run(run_tool({missing, b}), 1, "", cannot_open);
    // Even with a good first file no "Reading" line is expected, so both files must be opened
    // before either is read.
    expect_run(run_tool({a, missing}), 1, "", cannot_open);
    expect_run(run_tool({missing, missing}), 1, "", cannot_open);
}

TEST_F(Tool, MismatchedFramesAreNotCompatible) {
    // These two hold 12 samples like `a`, so comparing only the number of samples would accept
    // them.
    const std::string tall = dir.file("tall.pgm", pgm_frame(3, 4, 65535, noise_a));
    const std::string wide = dir.file("wide.pgm", pgm_frame(12, 1, 65535, noise_a));
    // One dimension differs and the other agrees, and the first samples are those of `a`: a test
    // that looked at one dimension only would measure 12 samples that both buffers hold.
    std::vector<std::uint16_t> longer = noise_a;
    // The 18 samples fill 6 x 3 exactly and are more than the 16 that 4 x 4 needs.
    longer.insert(longer.end(), 6, 1000);
    const std::string taller = dir.file("taller.pgm", pgm_frame(4, 4, 65535, longer));
    const std::string wider = dir.file("wider.pgm", pgm_frame(6, 3, 65535, longer));
    for (const auto& [other, width, height, maxval] : {std::tuple{tall, 3, 4, 65535},
                                                       {shallow, 4, 3, 255},
                                                       {wide, 12, 1, 65535},
                                                       {taller, 4, 4, 65535},
                                                       {wider, 6, 3, 65535}}) {
        SCOPED_TRACE(other);
        // Both files have their full line on stdout: frames are compared only after the second
        // header is read.
        expect_run(run_tool({a, other}), 1, reading(a, 4, 3, 65535) + reading(other, width, height, maxval),
                   not_compatible);
    }
}

// The dimensions are printed only once the header has been read, so stdout ends at the arrow, and
// the second file gets no line.
TEST_F(Tool, BadFirstFileStopsBeforeTheSecond) {
    expect_run(run_tool({p6, b}), 1, "Reading " + p6 + " ->", error_reading(p6));
}

TEST_F(Tool, BadSecondFileIsNamed) {
    expect_run(run_tool({a, comment}), 1, reading(a, 4, 3, 65535) + "Reading " + comment + " ->",
               error_reading(comment));
}

TEST_F(Tool, TruncatedRasterNamesTheSample) {
    // Ten whole samples arrive, so the one that fails has index 10: column 10 % 4 = 2 and row 10 /
    // 4 = 2, the column being printed first.
    expect_run(run_tool({cut, b}), 1, reading(cut, 4, 3, 65535), "Read 0 items- 2 2\n" + error_reading(cut));
    expect_run(run_tool({a, cut}), 1, reading(a, 4, 3, 65535) + reading(cut, 4, 3, 65535),
               "Read 0 items- 2 2\n" + error_reading(cut));
}

TEST_F(Tool, OversizedFrameShowsItsHeaderFirst) {
    // No "Read 0 items" line is expected although the raster is missing, so the size must be
    // refused before any sample is read.
    expect_run(run_tool({big, a}), 1, reading(big, 8193, 1, 65535), error_reading(big));
}

TEST_F(Tool, PathsArePrintedAsGiven) {
    // A path used as a printf format would have its percent signs interpreted. The bad file below
    // checks the same for the error message.
    const std::string odd = dir.file("frames of 100% dark/%s %d %n.pgm", pgm_frame(4, 3, 65535, noise_b));
    expect_run(run_tool({a, odd}), 0,
               reading(a, 4, 3, 65535) + reading(odd, 4, 3, 65535) +
                   "Mean = 999.916667\nStandard deviation = 6.983476\n",
               "");
    const std::string bad = dir.file("frames of 100% dark/%s bad.pgm", "P2\n");
    expect_run(run_tool({bad, a}), 1, "Reading " + bad + " ->", error_reading(bad));
}

// Each message completes the line that stdout has pending, so stdout must reach its file before
// the message does: with both streams in one file, as `2>&1` or a terminal shows them, everything
// stands in the order in which it was printed. (When stdout itself cannot be written, nothing of
// it arrives to be out of order.)
TEST_F(Tool, MessagesFollowTheOutputTheyComplete) {
    const std::string first_ok = reading(a, 4, 3, 65535);
    struct ordering {
        std::vector<std::string> args;
        int status;
        std::string both;
    };
    for (const ordering& o :
         {ordering{{}, 1, usage},
          {{missing, b}, 1, cannot_open},
          {{p6, b}, 1, "Reading " + p6 + " ->" + error_reading(p6)},
          {{a, comment}, 1, first_ok + "Reading " + comment + " ->" + error_reading(comment)},
          {{big, a}, 1, reading(big, 8193, 1, 65535) + error_reading(big)},
          {{cut, b}, 1, reading(cut, 4, 3, 65535) + "Read 0 items- 2 2\n" + error_reading(cut)},
          {{a, cut}, 1, first_ok + reading(cut, 4, 3, 65535) + "Read 0 items- 2 2\n" + error_reading(cut)},
          {{a, shallow}, 1, first_ok + reading(shallow, 4, 3, 255) + not_compatible},
          {{a, b},
           0,
           first_ok + reading(b, 4, 3, 65535) + "Mean = 999.916667\nStandard deviation = 6.983476\n"}}) {
        SCOPED_TRACE(testing::PrintToString(o.args));
        // With both streams in one file all the text is compared as stdout, and the expected
        // stderr is empty.
        expect_run(run_tool_one_stream(o.args), o.status, o.both, "");
    }
}

TEST_F(Tool, NonAsciiPathsArePrintedAsGiven) {
    // UTF-8 for "bias", an i with an acute accent; "dark" in Japanese; a euro sign.
    const std::string odd =
        dir.file("bi\xC3\xA1s \xE6\x9A\x97 \xE2\x82\xAC.pgm", pgm_frame(4, 3, 65535, noise_b));
    expect_run(run_tool({a, odd}), 0,
               reading(a, 4, 3, 65535) + reading(odd, 4, 3, 65535) +
                   "Mean = 999.916667\nStandard deviation = 6.983476\n",
               "");
}

TEST_F(Tool, WildcardsAreNotExpanded) {
    // A start-up that expanded the pattern would hand the tool a.pgm and b.pgm.
    expect_run(run_tool({dir.path + "/*.pgm", b}), 1, "", cannot_open);
}

TEST_F(Tool, ResultsThatCannotBeWrittenAreAFailure) {
    // Both frames are good, so the failed write is the only reason for status 1.
    expect_run(run_tool_read_only_stdout({a, b}), 1, "", "\nError writing results\n");
    // So are the version and the help.
    expect_run(run_tool_read_only_stdout({"--version"}), 1, "", "\nError writing results\n");
    expect_run(run_tool_read_only_stdout({"--help"}), 1, "", "\nError writing results\n");
}

TEST_F(Tool, ResultsOnAFullDeviceAreAFailure) {
    // Unlike a read-only stdout, this device opens for writing and then refuses the data for lack
    // of space. With buffered output such an error may appear only at the flush.
    if (full_device == nullptr) {
        GTEST_SKIP() << "no /dev/full on this system: the read-only stdout above is its unwritable file";
    }
    expect_run(run_tool({a, b}, full_device), 1, "", "\nError writing results\n");
}

}  // namespace
