// SPDX-License-Identifier: MIT
// What one report costs on tables of several sizes, and what its parts
// cost: the count walk, the walks alone and the decoding of the last
// device. At the end, the targets are checked on the medians of this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dimm.hpp"
#include "exact_buffer.hpp"
#include "plain_copy.hpp"
#include "report.hpp"
#include "table_builder.hpp"

using namespace quorvel;

namespace {

struct machine {
    const char* name;
    qtest::bytes table;
};

const std::vector<machine>& machines()
{
    static const std::vector<machine> m{
        {"desktop4", qtest::desktop_4slot()},
        {"server48", qtest::server_2socket(24, 8)},
        {"vm128", qtest::vm_128slot()},
        {"limit", qtest::report_limit()},
    };
    return m;
}

char g_out[k_json_size];

void set_bytes(benchmark::State& st, const qtest::bytes& b)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void report(benchmark::State& st, const machine* m)
{
    const qtest::exact_table t(m->table);
    const tbl_view v = t.view();
    for (auto _ : st)
        benchmark::DoNotOptimize(write_report(g_out, 4096, &v));
    set_bytes(st, m->table);
}

void report_plain_search(benchmark::State& st, const machine* m)
{
    const qtest::exact_table t(m->table);
    for (auto _ : st)
        benchmark::DoNotOptimize(bench_plain::report(t.block.get(), t.len, g_out));
    set_bytes(st, m->table);
}

void count_walk(benchmark::State& st, const machine* m)
{
    const qtest::exact_table t(m->table);
    for (auto _ : st)
        benchmark::DoNotOptimize(for_each_dimm(t.view(), -1, nullptr));
    set_bytes(st, m->table);
}

// The walks a report makes (one to count, one up to each device, the same
// steps as the decoder's) without decoding or formatting anything.
void walks_alone(benchmark::State& st, const machine* m)
{
    const qtest::exact_table t(m->table);
    for (auto _ : st) {
        const int32_t devices = count_devices(t.view());
        for (int32_t i = 0; i < devices; ++i) {
            tbl_cursor c = tbl_begin(t.view());
            smbios_struct s;
            int32_t device = 0;
            int32_t populated = 0;
            while (tbl_next(c, s)) {
                if (!is_memory_device(s))
                    continue;
                const int32_t size = dimm_size_mb(s);
                if (device == i)
                    break;
                populated += size > 0;
                ++device;
            }
            benchmark::DoNotOptimize(s);
            benchmark::DoNotOptimize(populated);
        }
    }
    set_bytes(st, m->table);
}

void decode_last(benchmark::State& st, const machine* m)
{
    const qtest::exact_table t(m->table);
    const int32_t last = count_devices(t.view()) - 1;
    dimm_info d;
    for (auto _ : st) {
        benchmark::DoNotOptimize(for_each_dimm(t.view(), last, &d));
        benchmark::ClobberMemory();
    }
    set_bytes(st, m->table);
}

// Keeps the median of every benchmark for the target checks.
class median_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median_ns;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.aggregate_name == "median")
                median_ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

bool check(const char* what, double value, double limit)
{
    const bool ok = value <= limit;
    std::printf("%-70s %6.3f (at most %.2f) %s\n", what, value, limit, ok ? "holds" : "FAILS");
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    for (const machine& m : machines()) {
        const std::string n = m.name;
        benchmark::RegisterBenchmark(("report/" + n).c_str(), report, &m);
        benchmark::RegisterBenchmark(("count_walk/" + n).c_str(), count_walk, &m);
        benchmark::RegisterBenchmark(("decode_last/" + n).c_str(), decode_last, &m);
        benchmark::RegisterBenchmark(("walks_alone/" + n).c_str(), walks_alone, &m);
        benchmark::RegisterBenchmark(("report_plain_search/" + n).c_str(), report_plain_search, &m);
    }
    std::vector<char*> args(argv, argv + argc);
    // Repetitions interleaved at random, so that a noisy moment on the
    // machine does not fall on one benchmark alone.
    std::string reps = "--benchmark_repetitions=9";
    std::string only = "--benchmark_report_aggregates_only=true";
    std::string mix = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {reps.data(), only.data(), mix.data()});
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    median_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    auto ns = [&](const char* name) { return rep.median_ns.count(name) ? rep.median_ns[name] : 0.0; };
    if (ns("report/vm128") == 0.0)
        return 0;  // a filtered run: no targets to check
    std::printf("\ntargets on the 128-slot table (medians of this run):\n");
    bool ok = check("report time / report with a byte-at-a-time search",
                    ns("report/vm128") / ns("report_plain_search/vm128"), 0.50);
    ok &= check("report time / its walks alone", ns("report/vm128") / ns("walks_alone/vm128"), 1.15);
    return ok ? 0 : 1;
}
