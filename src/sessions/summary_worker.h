// The summaries of one load of the session tree, read on a worker thread. After each load the tree
// hands the session files it has no summary for (from the summary index or the load before) to an
// xSummaryWork. Its thread reads them in the tree's order and then writes the summary index, so a
// find made afterwards answers from memory, and the next run starts with every summary even when
// this one is killed before it ends.
//
// Each file is read once, by whichever thread takes it first: the worker, or the user-interface
// thread when it needs a summary the worker has not reached yet (the worker then passes it by).
// When it needs the file the worker holds at that moment, the user-interface thread reads the
// next free one meanwhile; it waits for the worker only when none is left, and with `wait` false
// (a live search) not at all. The worker reads plain summaries only; a file
// that needs the settings store is left to the user-interface thread. It never sees the tree's
// items: it works on the keys and stamps the load listed, and results are taken by job number.
//
// The tree stops a work on reload without waiting for it (its index write is then left to the
// next work) and destroys it once its thread has ended. On exit the worker ends after the file in
// hand and writes the index with what was read, and the tree waits for it.
// Every member but the thread's own Run is for the user-interface thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sessions/summary_index.h"

struct xSummaryJob {
    std::u16string key;  // "会话/机房/核心.XML"
    xFileStamp stamp;    // as the load listed it
};

struct xSummaryResult {
    bool plain = false;    // false: only the settings store can read the file
    bool settled = false;  // may be kept across reloads and in the index
    std::u16string protocol;
    std::u16string message;  // the summary's "MSG"
};

class xSummaryWork {
public:
    // `known`: the settled summaries the load already holds, written into the index with the
    // results. `unwritten`: some of them are not in the index yet, so it is written even when
    // nothing new is read. `indexLock` serialises the index writes of one tree's works.
    xSummaryWork(std::u16string root, std::vector<xSummaryJob> jobs,
                 std::vector<std::pair<std::u16string, xIndexedSummary>> known, bool unwritten,
                 std::mutex& indexLock);
    ~xSummaryWork();
    xSummaryWork(const xSummaryWork&) = delete;
    xSummaryWork& operator=(const xSummaryWork&) = delete;

    // Starts the thread; without one (it cannot be made) every job is read when taken.
    void Start();
    size_t Size() const { return jobs_.size(); }
    const xSummaryJob& Job(size_t i) const { return jobs_[i]; }

    // The result of job `i`, read on this thread when nobody has read it yet. While the worker
    // reads it, this thread reads the next job nobody has taken meanwhile, then waits for job `i`
    // (only when there is no such job), or with `wait` false gives false.
    bool Take(size_t i, bool wait, xSummaryResult& out);
    // The result of job `i` when it has been read (false when not); nothing is read here.
    bool TakeIfDone(size_t i, xSummaryResult& out);

    // Asks the thread to end after the file in hand; returns at once. A stopped work writes no
    // index.
    void Stop() { stop_.store(true); }
    // Asks the thread to end after the file in hand and to write the index with what was read.
    void StopReading() { stopReading_.store(true); }
    // The thread has returned (or never ran): the results are no longer read by it.
    bool Ended() const { return ended_.load(std::memory_order_acquire); }
    // Every job was read and the index written (or nothing new needed writing).
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    // Settled summaries of this load are not all in the index yet.
    bool Unwritten() const { return !written_.load(std::memory_order_acquire) && (unwritten_ || fresh_.load()); }
    // Waits until the thread has ended (tests and headless callers).
    void Wait();

    // Tests: called on the worker with a job's number before it claims the job (`claimed` false)
    // and, when it has claimed it, before it reads the file (true), so a test can hold the worker
    // at a known place. Set it before the tree loads.
    static void SetHook(std::function<void(size_t job, bool claimed)> hook);

private:
    enum : int { kPending, kReading, kDone };
    void Run();
    void Read(size_t i);
    // Reads the first job after `i` that nobody has taken; false when there is none.
    bool ReadNextFree(size_t i);
    void WriteIndex();

    const std::u16string root_;
    const std::vector<xSummaryJob> jobs_;
    const std::vector<std::pair<std::u16string, xIndexedSummary>> known_;
    const bool unwritten_;
    std::mutex& indexLock_;
    std::unique_ptr<std::atomic<int>[]> states_;
    std::vector<xSummaryResult> results_;  // each written by its reader before the state is kDone
    std::function<void(size_t, bool)> hook_;
    size_t takenFrom_ = 0, takenTo_ = 0;  // ReadNextFree's memory (user-interface thread)
    std::atomic<bool> stop_{false};
    std::atomic<bool> fresh_{false};  // a settled summary was read
    std::atomic<bool> stopReading_{false};
    std::atomic<bool> written_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};
