// Scan threads with small stacks, POSIX threads for the size of their stacks.
#include "volume/scan_threads.h"

#include <pthread.h>

#include <cstddef>
#include <vector>

namespace {

// Runs a job over a range of indices on several threads at once. One record an index is built
// first, from 1 up; each then gets a thread, while the caller takes index 0 and those whose thread
// did not start, and joins last.
struct Work {
    const std::function<void(std::int64_t)>* job;
    std::int64_t t;
};

void* runWork(void* work) {
    const Work* w = static_cast<const Work*>(work);
    (*w->job)(w->t);
    return nullptr;
}

constexpr std::size_t scanStack = std::size_t(1) << 20;

} // namespace

void runOnThreads(std::int64_t count, const std::function<void(std::int64_t)>& job) {
    std::vector<Work> work;
    for (std::int64_t t = 1; t < count; ++t) {
        work.push_back(Work{&job, t});
    }
    std::vector<pthread_t> started;
    std::vector<std::int64_t> leftOver;
    pthread_attr_t attributes;
    const bool small = pthread_attr_init(&attributes) == 0;
    if (small) {
        pthread_attr_setstacksize(&attributes, scanStack);
    }
    // The threads hold pointers into `work`, so it must not grow from here on and must outlive the
    // joins below.
    for (Work& w : work) {
        pthread_t thread;
        if (pthread_create(&thread, small ? &attributes : nullptr, runWork, &w) == 0) {
            started.push_back(thread);
        } else {
            leftOver.push_back(w.t);
        }
    }
    if (small) {
        pthread_attr_destroy(&attributes);
    }
    job(0);
    for (const std::int64_t t : leftOver) {
        job(t);
    }
    for (const pthread_t thread : started) {
        pthread_join(thread, nullptr);
    }
}
