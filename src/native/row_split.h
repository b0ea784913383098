// Static split of a row range over plain std::threads.
//
// Workers get contiguous, near-equal slices and are joined before returning; nobody
// spin-waits, so a loaded machine only makes the slowest slice late instead of stalling a
// whole OpenMP-style team.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kavrin {

// The number of workers to start for `requested` threads over `n_items` items:
// requested <= 0 means every hardware thread; never more workers than items, never fewer than one.
inline std::size_t worker_count(int requested, std::size_t n_items) {
    std::size_t threads = requested > 0 ? static_cast<std::size_t>(requested)
                                        : static_cast<std::size_t>(std::thread::hardware_concurrency());
    if (threads == 0) threads = 1;
    return std::max<std::size_t>(1, std::min(threads, n_items));
}

// As above, when a worker is only worth starting for at least `min_items` items: fewer
// than that run on the calling thread alone.
inline std::size_t worker_count(int requested, std::size_t n_items, std::size_t min_items) {
    return worker_count(requested, n_items / std::max<std::size_t>(1, min_items) + 1);
}

// Calls body(worker, begin, end) on `n_workers` contiguous slices of [0, n_items).
// The first worker runs on the calling thread. An exception of any worker is rethrown
// once all workers have finished.
template <typename Body>
void split_rows(std::size_t n_items, std::size_t n_workers, Body body) {
    if (n_items == 0) return;
    n_workers = std::max<std::size_t>(1, std::min(n_workers, n_items));
    const std::size_t base = n_items / n_workers, extra = n_items % n_workers;
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto guarded = [&](std::size_t worker, std::size_t begin, std::size_t end) {
        try {
            body(worker, begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n_workers - 1);
    std::size_t begin = 0;
    std::size_t first_end = base + (extra > 0 ? 1 : 0);
    begin = first_end;
    for (std::size_t worker = 1; worker < n_workers; ++worker) {
        const std::size_t end = begin + base + (worker < extra ? 1 : 0);
        threads.emplace_back(guarded, worker, begin, end);
        begin = end;
    }
    guarded(0, 0, first_end);
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kavrin
