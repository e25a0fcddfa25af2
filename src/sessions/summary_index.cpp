/*
 * Turns the summaries of session files into one flat byte string and back, and decides whether a
 * summary is old enough to be kept. A writer starts with a header whose count is zero, appends one
 * record per Add, and at Commit patches the count, appends the hash and hands the bytes to the
 * atomic file write. The reader checks size, magic, hash and byte order in that order before it
 * parses a record. Both sides must list the fields in the same order, since the bytes carry no
 * field names or types.
 */
#include "sessions/summary_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "base/files.h"

namespace {

// A summary read this long after the file's last change cannot have missed a change that leaves
// the stamp equal: file times advance in ticks of the kernel's clock (a few ms; 2 s on the
// coarsest file systems).
constexpr int64_t kSettleNs = 2'000'000'000;

// Header: magic, a byte-order mark, then the number of entries; after the entries an FNV-1a hash of
// everything before it.
constexpr char kMagic[8] = {'T', 'L', 'K', 'S', 'U', 'M', '0', '1'};
// Stored in the machine's own byte order like every other number here: a machine of the opposite
// order reads it as 0x04030201 and ignores the index.
constexpr uint32_t kByteOrder = 0x01020304;

uint64_t Fnv1a(const char* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

template <typename T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The length counts UTF-16 units, not bytes: a text of 3 units takes 4 + 6 = 10 bytes.
void PutText(std::string& out, const std::u16string& text) {
    Put(out, static_cast<uint32_t>(text.size()));
    out.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

struct Reader {
    const char* p;
    const char* end;
    template <typename T>
    bool Get(T& value) {
        if (static_cast<size_t>(end - p) < sizeof value) return false;
        // Copied bytewise because values are not aligned: the count, for one, starts at offset 12.
        std::memcpy(&value, p, sizeof value);
        p += sizeof value;
        return true;
    }
    bool GetText(std::u16string& text) {
        uint32_t n = 0;
        // Dividing the bytes left, rather than multiplying n, cannot overflow, and an oversized
        // length is refused before the resize allocates for it.
        if (!Get(n) || static_cast<size_t>(end - p) / sizeof(char16_t) < n) return false;
        text.resize(n);
        std::memcpy(text.data(), p, n * sizeof(char16_t));
        p += n * sizeof(char16_t);
        return true;
    }
};

}  // namespace

xFileStamp xFileStamp::Of(const struct stat& st) {
    xFileStamp s;
    s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.size = static_cast<int64_t>(st.st_size);
    s.inode = static_cast<uint64_t>(st.st_ino);
    return s;
}

bool xFileStamp::SettledAt(int64_t readNs) const {
    // Both times must lie more than 2 s before the read: for a read at 10 s, a change at 8 s
    // exactly is still unsettled.
    return modified < readNs - kSettleNs && changed < readNs - kSettleNs;
}

namespace {
std::atomic<int64_t (*)()> realTimeSource{nullptr};
}  // namespace

void SetRealTimeSource(int64_t (*source)()) { realTimeSource = source; }

int64_t RealTimeNs() {
    // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
    if (int64_t (*source)() = realTimeSource.load()) return source();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::u16string SummaryIndexPath(const std::u16string& root) { return root + u"/.session-index"; }

xSummaryIndex ReadSummaryIndex(const std::u16string& root) {
    xSummaryIndex index;
    std::string raw;
    if (root.empty() || ReadWholeFile(SummaryIndexPath(root), raw, size_t{1} << 30) != xReadStatus::Ok) return index;
    constexpr size_t kHeader = sizeof kMagic + sizeof(uint32_t) + sizeof(uint64_t);
    uint64_t hash = 0;
    // At least 20 header bytes and 8 hash bytes; a shorter file would make the subtraction below
    // wrap.
    if (raw.size() < kHeader + sizeof hash || std::memcmp(raw.data(), kMagic, sizeof kMagic) != 0) return index;
    const size_t body = raw.size() - sizeof hash;
    std::memcpy(&hash, raw.data() + body, sizeof hash);
    if (hash != Fnv1a(raw.data(), body)) return index;
    Reader in{raw.data() + sizeof kMagic, raw.data() + body};
    uint32_t order = 0;
    uint64_t count = 0;
    if (!in.Get(order) || order != kByteOrder || !in.Get(count)) return index;
    // Only a size hint, bounded by the file's real length; the map still grows when records
    // average under 64 bytes.
    index.reserve(static_cast<size_t>(std::min<uint64_t>(count, body / 64)));
    for (uint64_t i = 0; i < count; ++i) {
        std::u16string key;
        xIndexedSummary e;
        if (!in.GetText(key) || !in.Get(e.stamp.modified) || !in.Get(e.stamp.changed) || !in.Get(e.stamp.size) ||
            !in.Get(e.stamp.inode) || !in.GetText(e.protocol) || !in.GetText(e.message)) {
            return {};
        }
        index.insert_or_assign(std::move(key), std::move(e));
    }
    // Bytes left over mean the count and the records disagree, so the entries already parsed are
    // dropped too.
    if (in.p != in.end) return {};
    return index;
}

xSummaryIndexWriter::xSummaryIndexWriter() {
    data_.append(kMagic, sizeof kMagic);
    Put(data_, kByteOrder);
    Put(data_, uint64_t{0});  // the count, filled in by Commit
}

void xSummaryIndexWriter::Add(const std::u16string& key, const xFileStamp& stamp, const std::u16string& protocol,
                              const std::u16string& message) {
    PutText(data_, key);
    Put(data_, stamp.modified);
    Put(data_, stamp.changed);
    Put(data_, stamp.size);
    Put(data_, stamp.inode);
    PutText(data_, protocol);
    PutText(data_, message);
    ++count_;
}

bool xSummaryIndexWriter::Commit(const std::u16string& root) {
    if (root.empty()) return false;
    std::memcpy(data_.data() + sizeof kMagic + sizeof kByteOrder, &count_, sizeof count_);
    // Hashed after the count is in place, and before Put appends to data_, so the hash covers
    // exactly what the reader checks. Commit must be the last call on a writer, as the hash now
    // ends data_.
    Put(data_, Fnv1a(data_.data(), data_.size()));
    return WriteFileAtomically(SummaryIndexPath(root), data_);
}
