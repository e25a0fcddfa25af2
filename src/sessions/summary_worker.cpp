#include "sessions/summary_worker.h"

#include <system_error>

#include "sessions/session_summary.h"

namespace {

std::function<void(size_t, bool)>& Hook() {
    static std::function<void(size_t, bool)> hook;
    return hook;
}

}  // namespace

void xSummaryWork::SetHook(std::function<void(size_t, bool)> hook) { Hook() = std::move(hook); }

xSummaryWork::xSummaryWork(std::u16string root, std::vector<xSummaryJob> jobs,
                           std::vector<std::pair<std::u16string, xIndexedSummary>> known, bool unwritten,
                           std::mutex& indexLock)
    : root_(std::move(root)),
      jobs_(std::move(jobs)),
      known_(std::move(known)),
      unwritten_(unwritten),
      indexLock_(indexLock),
      states_(new std::atomic<int>[jobs_.size()]),
      results_(jobs_.size()),
      hook_(Hook()) {
    for (size_t i = 0; i < jobs_.size(); ++i) states_[i].store(kPending, std::memory_order_relaxed);
}

xSummaryWork::~xSummaryWork() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void xSummaryWork::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        ended_.store(true, std::memory_order_release);
    }
}

void xSummaryWork::Wait() {
    ended_.wait(false, std::memory_order_acquire);
}

void xSummaryWork::Run() {
    auto stopped = [&] { return stop_.load() || stopReading_.load(); };
    for (size_t i = 0; i < jobs_.size() && !stopped(); ++i) {
        if (hook_) hook_(i, false);
        int pending = kPending;
        if (stopped() || !states_[i].compare_exchange_strong(pending, kReading, std::memory_order_acquire)) continue;
        if (hook_) hook_(i, true);
        Read(i);
    }
    const bool allRead = !stopped();
    if (!stop_.load()) WriteIndex();
    if (allRead && written_.load()) finished_.store(true, std::memory_order_release);
    ended_.store(true, std::memory_order_release);
    ended_.notify_all();
}

void xSummaryWork::Read(size_t i) {
    const std::u16string& key = jobs_[i].key;
    const size_t slash = key.rfind(u'/');
    const std::u16string name = key.substr(slash + 1, key.size() - slash - 1 - 4);  // without ".XML"
    xSummaryResult& r = results_[i];
    const int64_t readAt = RealTimeNs();
    xFileStamp read;
    r.plain = ReadPlainSummaryText(root_ + u"/" + key, name, r.protocol, r.message, &read);
    // A file changed since the load listed it is read as it is now, but not kept under the old stamp.
    r.settled = r.plain && read == jobs_[i].stamp && read.SettledAt(readAt);
    if (r.settled) fresh_.store(true);
    states_[i].store(kDone, std::memory_order_release);
    states_[i].notify_all();
}

bool xSummaryWork::Take(size_t i, bool wait, xSummaryResult& out) {
    std::atomic<int>& state = states_[i];
    int pending = kPending;
    if (state.compare_exchange_strong(pending, kReading, std::memory_order_acquire)) Read(i);
    // While the worker reads this file, this thread reads the next one nobody has taken (soon
    // needed too), so that neither waits for the other; it waits only when there is none.
    while (state.load(std::memory_order_acquire) == kReading) {
        const bool readAhead = ReadNextFree(i);
        if (state.load(std::memory_order_acquire) != kReading) break;
        if (!wait) return false;
        if (!readAhead) state.wait(kReading, std::memory_order_acquire);
    }
    return TakeIfDone(i, out);
}

bool xSummaryWork::ReadNextFree(size_t i) {
    // Jobs [takenFrom_, takenTo_) were found taken before; a job once taken stays so.
    size_t j = i + 1 >= takenFrom_ && i + 1 <= takenTo_ ? takenTo_ : i + 1;
    if (j == i + 1) takenFrom_ = j;
    for (; j < jobs_.size(); ++j) {
        int pending = kPending;
        if (states_[j].compare_exchange_strong(pending, kReading, std::memory_order_acquire)) {
            takenTo_ = j + 1;
            Read(j);
            return true;
        }
    }
    takenTo_ = j;
    return false;
}

bool xSummaryWork::TakeIfDone(size_t i, xSummaryResult& out) {
    // Once the thread has ended nothing else reads a result: it is handed over whole.
    if (i >= jobs_.size() || states_[i].load(std::memory_order_acquire) != kDone) return false;
    if (Ended()) out = std::move(results_[i]);
    else out = results_[i];
    return true;
}

void xSummaryWork::WriteIndex() {
    // A file the user-interface thread is reading goes in too.
    for (size_t i = 0; i < jobs_.size(); ++i) states_[i].wait(kReading, std::memory_order_acquire);
    if (unwritten_ || fresh_.load()) {
        xSummaryIndexWriter writer;
        for (const auto& [key, e] : known_) writer.Add(key, e.stamp, e.protocol, e.message);
        for (size_t i = 0; i < jobs_.size(); ++i) {
            const xSummaryResult& r = results_[i];
            if (states_[i].load(std::memory_order_acquire) == kDone && r.settled) {
                writer.Add(jobs_[i].key, jobs_[i].stamp, r.protocol, r.message);
            }
        }
        // A work stopped meanwhile leaves the writing to the one after it; one that is writing
        // when the next wants to write goes first.
        std::lock_guard<std::mutex> lock(indexLock_);
        if (stop_.load()) return;
        writer.Commit(root_);
    }
    written_.store(true, std::memory_order_release);
}
