// bench_report: what the benchmark programs share. A reporter that shows the run in
// the form --benchmark_format asks for (console, json or csv) while it keeps every
// case's figures for the program's own summary, and the CPU time of the process.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bench {

// One case's figures: of its single run, or of the median of its repetitions.
struct case_figures {
    double real = 0; // time per iteration in the case's unit
    double cpu = 0;
    std::map<std::string, double> counters;
};

// Forwards everything to the display reporter that --benchmark_format chose, and keeps
// each case's figures by its name without the arguments benchmark adds ("/min_time:..",
// "/real_time", "/manual_time").
struct collector : benchmark::BenchmarkReporter {
    std::unique_ptr<benchmark::BenchmarkReporter> display{benchmark::CreateDefaultDisplayReporter()};
    std::map<std::string, case_figures> cases;
    std::set<std::string> medians;

    static std::string base_name(const Run& r)
    {
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty())
            name += "/" + r.run_name.args;
        return name;
    }
    bool ReportContext(const Context& c) override { return display->ReportContext(c); }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const std::string name = base_name(r);
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // the first repetition stands for the case until its median comes
            if (median || (r.run_type == Run::RT_Iteration && !medians.count(name) &&
                           !cases.count(name))) {
                case_figures& f = cases[name];
                f.real = r.GetAdjustedRealTime();
                f.cpu = r.GetAdjustedCPUTime();
                for (const auto& [k, v] : r.counters)
                    f.counters[k] = v.value;
                if (median)
                    medians.insert(name);
            }
        }
        display->ReportRuns(runs);
    }
    void Finalize() override { display->Finalize(); }

    const case_figures* find(const std::string& name) const
    {
        auto it = cases.find(name);
        return it == cases.end() ? nullptr : &it->second;
    }
    // Where the program's summary goes: below the table on the console; beside json or
    // csv on standard error, so that standard output stays what the format promises.
    FILE* summary() const
    {
        return dynamic_cast<benchmark::ConsoleReporter*>(display.get()) ? stdout : stderr;
    }
};

// CPU seconds (user and system) of this process, all its threads included.
inline double process_cpu_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// CPU seconds of the children this process has waited for.
inline double children_cpu_seconds()
{
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

} // namespace bench
