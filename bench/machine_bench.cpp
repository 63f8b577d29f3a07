// bench/machine_bench.cpp: the machine's own rates, against which the knot search's cost per
// record is judged: one core streaming doubles from arrays that live in L2, in L3 and in memory,
// reading independent doubles at random places of an array that does not fit the caches (the
// gather of the knot search's per-search copies) and of one that fits L3, and the scalar
// arithmetic of a chain of multiply-adds as the search's loops are compiled (no contraction, no
// vectors across the sum). Counters: bytes_per_second or ns_per_read, flops.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// A sum over n doubles in sequence, in four running sums (so that the adds do not wait for
// each other and the loads set the pace).
void BM_StreamRead(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0)) / sizeof(double);
    std::vector<double> a(n, 1.0);
    for (auto _ : state) {
        double s0 = 0.0;
        double s1 = 0.0;
        double s2 = 0.0;
        double s3 = 0.0;
        for (std::size_t i = 0; i + 3 < n; i += 4) {
            s0 += a[i];
            s1 += a[i + 1];
            s2 += a[i + 2];
            s3 += a[i + 3];
        }
        benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(n * sizeof(double)));
}
// 256 KiB (L2), 8 MiB (L3), 512 MiB (memory).
BENCHMARK(BM_StreamRead)->Arg(256 << 10)->Arg(8 << 20)->Arg(512 << 20);

// Reads of doubles at random places, the places known in advance (read in sequence from an
// index array), as the knot search gathers each subject's values into the covariate's order.
void BM_RandomRead(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0)) / sizeof(double);
    const std::size_t reads = 1 << 22;
    std::vector<double> a(n, 1.0);
    std::vector<std::uint32_t> at(reads);
    std::uint64_t x = 88172645463325252ull;
    for (std::uint32_t& i : at) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        i = static_cast<std::uint32_t>(x % n);
    }
    for (auto _ : state) {
        double s = 0.0;
        for (const std::uint32_t i : at) {
            s += a[i];
        }
        benchmark::DoNotOptimize(s);
    }
    state.counters["ns_per_read"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(reads) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 8 MiB (L3) and 1 GiB (memory).
BENCHMARK(BM_RandomRead)->Arg(8 << 20)->Arg(1 << 30);

// Eight independent chains of a multiply and an add per step, the shape of the walk's and the
// projections' sums: their rate is the scalar arithmetic's.
void BM_ScalarMultiplyAdd(benchmark::State& state) {
    const int steps = 1 << 20;
    double s[8] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    const double m = 0.999999;
    for (auto _ : state) {
        for (int k = 0; k < steps; k++) {
            for (double& v : s) {
                v = v * m + 1e-9;
            }
        }
        benchmark::DoNotOptimize(s);
    }
    state.counters["flops"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * steps * 16.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScalarMultiplyAdd);

}  // namespace
