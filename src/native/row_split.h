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
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// Calls body(worker, begin, end) on `n_workers` contiguous slices of [0, n_items), each
// worker but the first on a thread that `start(task)` starts (a std::thread running task());
// the first runs on the calling thread. An exception of any worker is rethrown once all
// workers have finished. When a thread cannot be started (a loaded machine may refuse one),
// the workers already started finish and are joined, and std::runtime_error says so.
template <typename Body, typename Start>
void split_rows_started_by(std::size_t n_items, std::size_t n_workers, Body body, Start start) {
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
    // Reserved first: once a thread runs, adding it to the vector must not fail.
    threads.reserve(n_workers - 1);
    std::size_t begin = 0;
    std::size_t first_end = base + (extra > 0 ? 1 : 0);
    begin = first_end;
    for (std::size_t worker = 1; worker < n_workers; ++worker) {
        const std::size_t end = begin + base + (worker < extra ? 1 : 0);
        try {
            threads.push_back(start([&guarded, worker, begin, end] { guarded(worker, begin, end); }));
        } catch (...) {
            // A joinable std::thread destroyed while this unwinds would abort the process, and the
            // started workers still use this frame: they finish first.
            for (auto& thread : threads) thread.join();
            std::string reason = "unknown error";
            try {
                throw;
            } catch (const std::exception& error) {
                reason = error.what();
            } catch (...) {
            }
            throw std::runtime_error("could not start thread " + std::to_string(worker + 1) + " of " +
                                     std::to_string(n_workers) + " (" + reason +
                                     "): the machine may be short of threads; run with fewer threads (n_jobs) "
                                     "or when it is less loaded");
        }
        begin = end;
    }
    guarded(0, 0, first_end);
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

template <typename Body>
void split_rows(std::size_t n_items, std::size_t n_workers, Body body) {
    split_rows_started_by(n_items, n_workers, body, [](auto task) { return std::thread(std::move(task)); });
}

}  // namespace kavrin
