// The native tool and the Windows tool under wine, run in loops at the same time on one log, as
// on a share that both kinds of machine use: they see each other's lock and append at the end
// the system keeps, so no line is lost or torn.
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

const char LOG[] = "tolmarik.txt";

// Long paths, so that a line written over another's would show.
std::string image_name(const std::string& build, int i) {
    return build + "-" + std::string(180, 'x') + "-" + std::to_string(i) + ".bin";
}

TEST(MixedBuilds, TakeTurnsOnOneLog) {
    const int WINDOWS_RUNS = 80;
    const int MOST_NATIVE_RUNS = 2000;
    scratch_dir dir;
    for (int i = 0; i < WINDOWS_RUNS; ++i)
        write_file(dir / image_name("windows", i), sample_image());
    for (int i = 0; i < MOST_NATIVE_RUNS; ++i)
        write_file(dir / image_name("native", i), sample_image());

    // Native runs, quick as they are, go on for as long as the Windows runs take.
    std::atomic<bool> windows_done{false};
    std::atomic<int> native_runs{0};
    std::vector<std::thread> loops;
    for (int worker = 0; worker < 2; ++worker)
        loops.emplace_back([&] {
            run_options options;
            options.tool = TOLMARIK_NATIVE_BIN;
            while (!windows_done) {
                const int i = native_runs++;
                if (i >= MOST_NATIVE_RUNS) {
                    native_runs = MOST_NATIVE_RUNS;
                    break;
                }
                run_tool({image_name("native", i), "y"}, dir.path(), options);
            }
        });
    std::vector<std::thread> windows_loops;
    for (int worker = 0; worker < 2; ++worker)
        windows_loops.emplace_back([&, worker] {
            run_options options;
            options.tool = TOLMARIK_WINDOWS_BIN;
            options.runner = TOLMARIK_WINDOWS_RUNNER;
            for (int i = worker; i < WINDOWS_RUNS; i += 2)
                run_tool({image_name("windows", i), "y"}, dir.path(), options);
        });
    for (auto& loop : windows_loops)
        loop.join();
    windows_done = true;
    for (auto& loop : loops)
        loop.join();

    std::map<bytes, int> expected;
    for (int i = 0; i < WINDOWS_RUNS; ++i)
        expected[image_name("windows", i) + " - 130627_00_00_02 [6]\r\n"] = 1;
    for (int i = 0; i < native_runs; ++i)
        expected[image_name("native", i) + " - 130627_00_00_02 [6]\r\n"] = 1;
    const bytes log = read_file(dir / LOG);
    std::map<bytes, int> lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, bytes::npos) << "the log ends inside a line";
        ++lines[log.substr(start, end + 2 - start)];
        start = end + 2;
    }
    EXPECT_EQ(lines.size(), expected.size()) << native_runs << " native runs";
    EXPECT_TRUE(lines == expected) << "lines lost, torn or doubled";
}

} // namespace
