// The summary index: the summaries of the session tree's files kept across runs in the data root,
// so that the first find of a run need not read every session file.
//
// An entry is keyed by the file's key in the tree ("会话/机房/核心.XML") and carries the file's
// stamp as the tree listed it: modification and change times, size and inode. The tree takes an
// entry only for a file it lists with an equal stamp, so a file that was edited, replaced, or
// restored with its old modification time is read again. A summary goes into the index only when
// it was read well after the file last changed (xFileStamp::SettledAt): a change within one tick of
// the file system's clock after the read could leave the stamp as it was. The index is written
// whole to a temporary file and renamed into place; a file that is missing, of another version,
// cut short or damaged is ignored as a whole. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

struct stat;

struct xFileStamp {
    int64_t modified = 0;  // ns
    int64_t changed = 0;   // ns
    int64_t size = 0;
    uint64_t inode = 0;

    static xFileStamp Of(const struct stat& st);
    // True when a summary read at `readNs` (the real-time clock, taken before the read) cannot have
    // missed a change that leaves this stamp equal.
    bool SettledAt(int64_t readNs) const;
    bool operator==(const xFileStamp&) const = default;
};

// The real-time clock in ns, as file times count. Tests put a clock of their own in its place (null
// restores the system's).
int64_t RealTimeNs();
void SetRealTimeSource(int64_t (*source)());

struct xIndexedSummary {
    xFileStamp stamp;
    std::u16string protocol;
    std::u16string message;  // the summary's "MSG"
};

using xSummaryIndex = std::unordered_map<std::u16string, xIndexedSummary>;

// "<root>/.session-index".
std::u16string SummaryIndexPath(const std::u16string& root);

// The entries of the index of `root`; none when there is no index or it is not sound.
xSummaryIndex ReadSummaryIndex(const std::u16string& root);

// Collects entries, then replaces the index of a root with them.
class xSummaryIndexWriter {
public:
    xSummaryIndexWriter();
    void Add(const std::u16string& key, const xFileStamp& stamp, const std::u16string& protocol,
             const std::u16string& message);
    bool Commit(const std::u16string& root);

private:
    std::string data_;
    uint64_t count_ = 0;
};
