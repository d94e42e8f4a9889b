// The size from which the host form of dbuff_setall stores around the caches
// (declared in host_runtime/korcuarray_dops_lanes.hpp): by default eight
// times the largest cache the system lists.
#include "korcuarray_dops.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace vedariv::host_runtime {
namespace {

// The largest cache sysfs lists for CPU 0, in bytes; 0 if it lists none.
long long largest_cache_bytes() {
    long long largest = 0;
    for (int index = 0; index < 16; ++index) {
        const std::string path = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) break;
        long long size = 0;
        char unit = 0;
        const int got = std::fscanf(f, "%lld%c", &size, &unit);
        std::fclose(f);
        if (got < 1 || size <= 0) continue;
        if (got == 2 && (unit == 'K' || unit == 'k')) size <<= 10;
        if (got == 2 && unit == 'M') size <<= 20;
        if (got == 2 && unit == 'G') size <<= 30;
        largest = std::max(largest, size);
    }
    return largest;
}

// Plain stores stay ahead well past the listed cache: a system may list one
// last-level cache of several (a virtual machine spread over dies), and
// cores that see whole lines stored need not read them first. A fill of
// 200 MB was faster with plain stores, one of 400 MB with streaming ones, on
// a Zen 5 that lists a 32 MiB L3.
constexpr long long cache_multiple = 8;

long long default_streaming_store_bytes() {
    static const long long bytes = [] {
        const long long cache = largest_cache_bytes();
        return cache_multiple * (cache > 0 ? cache : 32LL << 20);
    }();
    return bytes;
}

std::atomic<long long> streaming_bytes{-1};

}  // namespace

void set_streaming_store_bytes(long long bytes) { streaming_bytes.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed); }

long long streaming_store_bytes() {
    const long long set = streaming_bytes.load(std::memory_order_relaxed);
    return set >= 0 ? set : default_streaming_store_bytes();
}

}  // namespace vedariv::host_runtime
