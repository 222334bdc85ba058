// The benchmarks measure the build that users get from `make` and `make install`.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

TEST(BuildType, MakeInstallAndBenchShareTheReleaseBuild)
{
    kt::TempDir dir;
    // Nothing here creates this directory; its path is passed as BUILD and must come back
    // unchanged in the printed commands.
    const std::string build = dir.file("b");
    const std::string configure = "cmake -S . -B " + build + " -DCMAKE_BUILD_TYPE=Release";
    // The empty string adds no target, so make takes its default goal, as a plain `make` does.
    for (const char* target : {"", "install", "bench"}) {
        SCOPED_TRACE(std::string("make ") + target);
        std::string out;
        // A dry run: the commands are printed, none is run.
        ASSERT_EQ(kt::run_command("make -s -n -C " + kt::source_dir() + " " + target +
                                      " BUILD=" + build + " 2>&1", &out), 0) << out;
        // The match is literal: reordering or respelling the flags in the makefile's cmake command
        // fails all three targets.
        EXPECT_NE(out.find(configure), std::string::npos) << out;
        // The benchmark script must be given the same directory that was configured, or it would
        // measure another build.
        if (std::string(target) == "bench") {
            EXPECT_NE(out.find("run-benchmarks " + build), std::string::npos) << out;
        }
    }
}

TEST(BuildType, BenchmarksRefuseAnotherBuildType)
{
    struct Case {
        const char* cache; // CMakeCache.txt line, or none
        int status;
        const char* says;
    };
    // An empty build type and a missing cache file must end alike: status 2 and 'unknown' in the
    // message.
    const Case cases[] = {
        {"CMAKE_BUILD_TYPE:STRING=Release", 0, "build type: Release"},
        {"CMAKE_BUILD_TYPE:STRING=RelWithDebInfo", 2, "'RelWithDebInfo' build, not the Release"},
        {"CMAKE_BUILD_TYPE:STRING=", 2, "'unknown' build"},
        {nullptr, 2, "'unknown' build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache ? c.cache : "no cache");
        kt::TempDir dir;
        // For the nullptr case the directory stays without a cache file.
        if (c.cache)
            kt::write_file(dir.file("CMakeCache.txt"), std::string("# cache\n") + c.cache + "\n");
        std::string out;
        int rc = kt::run_command("bash " + kt::source_dir() + "/scripts/run-benchmarks " +
                                     dir.path + " 2>&1", &out);
        EXPECT_EQ(rc, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

} // namespace
