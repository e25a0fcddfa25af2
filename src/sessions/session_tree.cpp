/*
 * Mirrors the session folders on disk as a tree of items and carries out the user's operations on
 * them. The tree's own operations change the disk first and then call Refresh, which builds a new
 * tree; item pointers die there, while the selection and the clipboard source live on as keys,
 * made of the names on disk. Load gives an item its old summary when the file's stamp is unchanged
 * and otherwise queues a job for a worker. Finished summaries are fetched by FillSummary or
 * TakeSettled, and SaveIndex writes the index at the end if the worker has not.
 */
#include "sessions/session_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <functional>

#include "base/file_names.h"
#include "base/files.h"
#include "base/prompter.h"
#include "base/text.h"
#include "base/tree_files.h"
#include "sessions/session_summary.h"

namespace {

const std::u16string kSessionExtension = u".XML";
// How many suffixes a name is tried with before the attempt is given up.
constexpr long kMaxSuffix = 100000;

// The name must be longer than the extension, so "a.xml" counts and ".xml" alone does not. Callers
// rely on this when they cut the last four characters off a listed name.
bool IsSessionFileName(const std::u16string& name) {
    return name.size() > kSessionExtension.size() &&
           UpperLatin(name.substr(name.size() - kSessionExtension.size())) == kSessionExtension;
}

// Creates `dir`/`name`.XML exclusively, or the first free "name(k)" (k = 0, 1, …). A name is free
// when no entry of the folder has it in any letter case. Gives the final name, or empty on a failure
// other than a taken name.
std::u16string ReserveExclusive(const std::u16string& dir, const std::u16string& name) {
    std::u16string finalName = name;
    // k = -1 stands for the plain name. With "srv" and "srv(0)" taken, the third round gives
    // "srv(1)".
    for (long k = -1; k < kMaxSuffix; ++k) {
        if (k >= 0) finalName = name + u"(" + ToDecimal(k) + u")";
        if (NameTakenIgnoringCase(dir, finalName + kSessionExtension)) continue;
        // The check above also sees names in another letter case, but something may create the
        // file in between. O_EXCL settles that: the open then fails with EEXIST and the next
        // suffix is tried. The empty file left behind is the reservation itself.
        int fd = ::open(NativePath(dir + u"/" + finalName + kSessionExtension).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return finalName;
        }
        if (errno != EEXIST) return u"";
    }
    return u"";
}

std::u16string LastComponent(const std::u16string& path) {
    const size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Accepts the session root or a path below it, split at each slash. "会话/a/b" passes; "会话2" fails
// the prefix test, "会话//a" has an empty part and "会话/../a" a parent step. A zero character is
// refused because it would end the path early in a system call.
bool IsSafeSubfolder(const std::u16string& subfolder) {
    if (subfolder != u"会话" && subfolder.rfind(u"会话/", 0) != 0) return false;
    size_t start = 0;
    // The `<=` lets a trailing slash be seen. "会话/" has size 3: after the first part start is 3,
    // the loop runs once more, finds an empty part and refuses. For "会话" start becomes 3 with size
    // 2, and the loop ends.
    while (start <= subfolder.size()) {
        size_t end = subfolder.find(u'/', start);
        if (end == std::u16string::npos) end = subfolder.size();
        std::u16string part = subfolder.substr(start, end - start);
        if (part.empty() || part == u"." || part == u".." || part.find(u'\0') != std::u16string::npos) return false;
        start = end + 1;
    }
    return true;
}

namespace {

// Creates the empty session file `name` (with a "(k)" suffix while the name is taken) in `folder`
// of `root`. A refused name or a failed creation says so; the reservation is then not ok().
xReservation ReserveInFolder(const std::u16string& root, const std::u16string& folder, const std::u16string& name,
                             xPrompter& prompter) {
    xReservation r;
    // No message here, unlike for a refused name: the caller only sees a reservation that is not
    // ok().
    if (root.empty() || !IsSafeSubfolder(folder)) return r;
    if (!IsSafeSessionName(name)) {
        prompter.Message(u"会话文件无法生成！");
        return r;
    }
    const std::u16string dir = root + u"/" + folder;
    if (!MakeFolders(dir)) return r;
    const std::u16string finalName = ReserveExclusive(dir, name);
    if (finalName.empty()) {
        prompter.Message(u"会话文件无法生成！");
        return r;
    }
    // Filled in only once the file exists. The marker has no extension; whoever needs the item's
    // key must add it.
    r.root = root;
    r.subfolder = folder;
    r.name = finalName;
    r.marker = folder + u"/" + finalName;
    return r;
}

}  // namespace

// Reserves without a loaded tree: an empty subfolder means the stored selection, and nothing is
// refreshed afterwards.
xReservation xSessionFolderTree::ReserveSessionFile(const std::u16string& rawName, const std::u16string& subfolder) {
    std::u16string name = Trim(rawName);
    if (name.empty()) name = u"新建连接";
    return ReserveInFolder(root_, subfolder.empty() ? selected_ : subfolder, name, prompter_);
}

// ---------------------------------------------------------------------------------------------
// Copy with a unique name

xCopyResult CopyWithUniqueName(const std::u16string& source, const std::u16string& targetFolder,
                               const std::u16string& name, const std::u16string& extension, bool renaming) {
    // Tries the plain name and then, if renaming is allowed, "(0)" to "(99)", 101 names at most.
    // The extension is passed separately so that the suffix lands before it: "srv" with ".xml"
    // becomes "srv(0).xml". `finalName` is given back without the extension.
    xCopyResult r;
    if (!FileExists(source)) {
        r.message = u"原始文件:\n" + source + u"\n不存在！";
        return r;
    }
    if (!MakeFolders(targetFolder)) {
        r.message = u"目标文件夹不存在/不能创建，复制失败";
        return r;
    }
    // A taken name and a failed copy both give false, which is why the failure messages name both
    // causes.
    auto tryName = [&](const std::u16string& candidate) {
        if (NameTakenIgnoringCase(targetFolder, candidate + extension)) return false;
        return CopyFileNoReplace(source, targetFolder + u"/" + candidate + extension) == xMoveStatus::Ok;
    };
    if (tryName(name)) {
        r.ok = true;
        r.message = u"复制成功！";
        r.finalName = name;
        return r;
    }
    if (!renaming) {
        r.message = u"复制失败！\n目标文件无法创建，可能已存在该文件，或者文件夹权限限制！";
        return r;
    }
    for (int k = 0; k < 100; ++k) {
        const std::u16string candidate = name + u"(" + ToDecimal(k) + u")";
        if (tryName(candidate)) {
            r.ok = true;
            r.message = u"复制成功！目标会话名为:\n" + candidate;
            r.finalName = candidate;
            return r;
        }
    }
    r.message = u"复制失败！\n目标会话文件无法创建，可能已存在该文件，或者文件夹权限限制！";
    return r;
}

// ---------------------------------------------------------------------------------------------
// The tree

xSessionTree::xSessionTree(std::u16string root, xPrompter& prompter) : root_(std::move(root)), prompter_(prompter) {
    // No tree exists yet, so this first load takes its known summaries from the index.
    Refresh(kSessionFolderName);
}

// The order matters. SaveIndex collects results from both the items and the worker, so the worker
// must have finished but must not be destroyed yet. Retired workers are all told to stop before
// any of them is destroyed.
xSessionTree::~xSessionTree() {
    // The worker ends after the file in hand and writes what it read into the index.
    if (work_) work_->StopReading();
    for (auto& w : retired_) w->Stop();
    retired_.clear();
    if (work_) {
        work_->Wait();
        SaveIndex();
        work_.reset();
    }
}

// Fills `item` from one folder and calls itself for subfolders. Two paths run in parallel:
// `folder` in the system's bytes for opening, `key` in text for the cache and the jobs. A folder
// that cannot be opened stays in the tree without children.
void xSessionTree::Load(xTreeItem& item, const std::string& folder, const std::u16string& key, SummaryCache& cache,
                        std::vector<xSummaryJob>& jobs) {
    // The descriptor stays in use for the fstatat calls below, which look entries up relative to
    // it. After fdopendir it belongs to the stream and closedir closes it, so it is closed by hand
    // only when fdopendir fails.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        const std::u16string name = FileNameText(raw);
        struct stat st;
        // The link itself is examined, so a link to a parent folder cannot send the walk round in
        // circles. An entry that vanished since readdir is skipped.
        if (::fstatat(dirFd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            auto child = std::make_unique<xTreeItem>();
            child->text = name;
            child->fileName = name;
            child->folder = true;
            // The pointer stays valid when the child list grows, because the list holds owning
            // pointers and the items themselves do not move.
            child->parent = &item;
            Load(*child, folder + "/" + raw, key + u"/" + name, cache, jobs);
            item.children.push_back(std::move(child));
            continue;
        }
        // A link to a folder is not walked; a link to a session file is listed. Only regular
        // files are sessions.
        if (S_ISLNK(st.st_mode) && ::fstatat(dirFd, raw.c_str(), &st, 0) != 0) continue;
        if (!S_ISREG(st.st_mode) || !IsSessionFileName(name)) continue;
        auto child = std::make_unique<xTreeItem>();
        child->text = name.substr(0, name.size() - kSessionExtension.size());
        child->fileName = name;
        child->parent = &item;
        // For a link this is the stamp of its target, as the second fstatat has overwritten `st`.
        child->stamp = xFileStamp::Of(st);
        if (!cache.empty()) {
            auto old = cache.find(key + u"/" + name);
            // Reused only when the stamp is equal; a changed file gets a new job. The strings are
            // moved out, so the used-up entry is erased.
            if (old != cache.end() && old->second.stamp == child->stamp) {
                child->summary = MakeSummary(child->text, std::move(old->second.protocol),
                                             std::move(old->second.message));
                child->settled = true;
                cache.erase(old);
            }
        }
        if (!child->summary) {
            // The item remembers its job by position in the list. Jobs must therefore reach the
            // worker in this order, with none removed.
            child->job = jobs.size();
            jobs.push_back({key + u"/" + name, child->stamp});
        }
        item.children.push_back(std::move(child));
    }
    ::closedir(d);
}

// Rebuilds the whole tree, so every xTreeItem pointer obtained earlier is invalid afterwards.
// Callers work out keys and messages first and pass the key to select; an empty path keeps the
// current selection if it still exists.
void xSessionTree::Refresh(const std::u16string& selectPath) {
    const std::u16string keep = selectPath.empty() ? selected_ : selectPath;
    // The settled summaries read so far (taken by the items or not yet), or on the first load those
    // of the summary index, stay with files that did not change. The worker of the load before
    // stops; the next one writes the index when it did not.
    SummaryCache cache;
    bool unwritten = false;
    if (rootItem_) {
        if (work_) work_->Stop();
        // The strings can be moved out of the old items because that tree is discarded below.
        TakeSettled([&](const std::u16string& key, const xTreeItem& item, std::u16string& protocol,
                        std::u16string& message) {
            cache.emplace(key, xIndexedSummary{item.stamp, std::move(protocol), std::move(message)});
        });
        // Must be asked before RetireWork, which lets go of `work_`. A true value is passed on to
        // StartWork, so the index gets written even if this load finds nothing new to read.
        unwritten = work_ && work_->Unwritten();
        RetireWork();
    } else if (!indexRead_) {
        cache = ReadSummaryIndex(root_);
    }
    indexRead_ = true;
    // This frees the old tree. `selectedItem_` points into it until it is set again below, so
    // nothing in between may use the selection.
    rootItem_ = std::make_unique<xTreeItem>();
    rootItem_->text = kSessionFolderName;
    rootItem_->root = true;
    rootItem_->folder = true;
    ++generation_;
    const std::u16string top = root_ + u"/" + kSessionFolderName;
    std::vector<xSummaryJob> jobs;
    if (!root_.empty()) {
        MakeFolders(top);
        Load(*rootItem_, NativePath(top), kSessionFolderName, cache, jobs);
    }
    StartWork(std::move(jobs), unwritten);
    // Looked up in the new tree and stored again as a key, so a caller may also pass a path
    // without extension. An item that is gone leaves no selection; the clipboard source below is
    // treated likewise.
    xTreeItem* sel = keep.empty() ? nullptr : Item(keep);
    selected_ = sel ? KeyOf(*sel) : std::u16string();
    selectedItem_ = sel;
    xTreeItem* src = source_.empty() ? nullptr : Item(source_);
    source_ = src ? KeyOf(*src) : std::u16string();
    NotifyChanged();
}

void xSessionTree::NotifyChanged() {
    if (changed_) changed_();
}

// Finds an item by key or by displayed path. "会话/a/srv.XML" matches a file name in the first pass;
// "会话/a/srv" fails there and matches the text in the second. Keys go first because a file
// "x.XML.XML" is displayed as "x.XML", and the key of the real "x.XML" must not lead to it.
xTreeItem* xSessionTree::Item(const std::u16string& path) const {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(u'/', start);
        parts.push_back(path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    if (parts.empty() || !EqualsIgnoreCase(parts[0], rootItem_->text)) return nullptr;
    // A key: the names on disk, exactly.
    xTreeItem* item = rootItem_.get();
    for (size_t i = 1; item && i < parts.size(); ++i) {
        xTreeItem* next = nullptr;
        for (auto& c : item->children) {
            if (c->fileName == parts[i]) {
                next = c.get();
                break;
            }
        }
        item = next;
    }
    if (item) return item;
    // A path: each text exactly, or else the first that is equal ignoring case.
    item = rootItem_.get();
    // One item is chosen per level and not reconsidered: if the next part is not found below it,
    // the result is null even when a folder of similar name has it.
    for (size_t i = 1; i < parts.size(); ++i) {
        xTreeItem* exact = nullptr;
        xTreeItem* similar = nullptr;
        for (auto& c : item->children) {
            if (c->text == parts[i]) {
                exact = c.get();
                break;
            }
            if (!similar && EqualsIgnoreCase(c->text, parts[i])) similar = c.get();
        }
        item = exact ? exact : similar;
        if (!item) return nullptr;
    }
    return item;
}

// The path for people, without the session extension. It can be ambiguous, as a folder "srv" and a
// session "srv.XML" share it; use KeyOf to identify an item.
std::u16string xSessionTree::PathOf(const xTreeItem& item) {
    std::u16string path = item.text;
    for (const xTreeItem* p = item.parent; p; p = p->parent) path = p->text + u"/" + path;
    return path;
}

// The root has no parent and gives its text; each level below adds its name on disk. Prefixed with
// `root_`, a key is therefore the file's path.
std::u16string xSessionTree::KeyOf(const xTreeItem& item) {
    if (!item.parent) return item.text;
    return KeyOf(*item.parent) + u"/" + item.fileName;
}

std::u16string xSessionTree::FileSystemPath(const xTreeItem& item) const { return root_ + u"/" + KeyOf(item); }

// Each folder comes before its contents. The pointers hold until the next Refresh.
std::vector<xTreeItem*> xSessionTree::Items() const {
    std::vector<xTreeItem*> list;
    std::function<void(xTreeItem&)> walk = [&](xTreeItem& item) {
        list.push_back(&item);
        for (auto& c : item.children) walk(*c);
    };
    walk(*rootItem_);
    return list;
}

xTreeItem* xSessionTree::Selected() const { return selectedItem_; }

std::u16string xSessionTree::SelectedPath() const {
    const xTreeItem* item = Selected();
    return item ? PathOf(*item) : std::u16string();
}

std::u16string xSessionTree::SourcePath() const {
    const xTreeItem* item = source_.empty() ? nullptr : Item(source_);
    return item ? PathOf(*item) : std::u16string();
}

// An empty or unknown path clears the selection and gives false.
bool xSessionTree::Select(const std::u16string& path) {
    xTreeItem* item = path.empty() ? nullptr : Item(path);
    SelectItem(item);
    return item != nullptr;
}

void xSessionTree::SelectItem(const xTreeItem* item) {
    const std::u16string now = item ? KeyOf(*item) : std::u16string();
    // Set before the early return, so the pointer is renewed even when the key is the same.
    selectedItem_ = const_cast<xTreeItem*>(item);
    if (now == selected_) return;
    selected_ = now;
    // Only one of the two callbacks runs: the general one is the fallback when no selection
    // callback is set.
    if (selectionChanged_) selectionChanged_();
    else NotifyChanged();
}

const std::map<std::u16string, std::u16string>& xSessionTree::Summary(xTreeItem& item) {
    FillSummary(item, true);
    return *item.summary;
}

// Gives false, with the item untouched, when the worker does not hand over a result. Summary asks
// with `wait` true and then uses the summary without looking at the return value.
bool xSessionTree::FillSummary(xTreeItem& item, bool wait) {
    if (item.summary) return true;
    if (item.folder) {
        // An empty map marks the folder as done, so later calls return at once.
        item.summary.emplace();
        return true;
    }
    // Every session listed without a summary has a job in the work of this load.
    xSummaryResult r;
    if (!work_->Take(item.job, wait, r)) return false;
    if (r.plain) {
        item.summary = MakeSummary(item.text, std::move(r.protocol), std::move(r.message));
        item.settled = r.settled;
    } else {
        // The worker could not read this file plainly, so it is read here with the settings store,
        // which is why this must run on the user-interface thread. `settled` is not set on this
        // path.
        item.summary = ReadStoredSummary(FileSystemPath(item), item.text);
    }
    return true;
}

// Passes every settled summary to `each` without waiting for the worker. The strings come by
// changeable reference: Refresh moves them out of a tree it is about to drop, while StartWork and
// SaveIndex must copy because the items still need theirs.
void xSessionTree::TakeSettled(const std::function<void(const std::u16string&, const xTreeItem&, std::u16string&,
                                                        std::u16string&)>& each) {
    if (!rootItem_) return;
    std::function<void(const xTreeItem&, const std::u16string&)> walk = [&](const xTreeItem& item,
                                                                          const std::u16string& key) {
        for (const auto& c : item.children) {
            const std::u16string childKey = key + u"/" + c->fileName;
            xSummaryResult r;
            if (c->folder) {
                walk(*c, childKey);
            } else if (c->summary) {
                if (c->settled) each(childKey, *c, (*c->summary)[u"协议"], (*c->summary)[u"MSG"]);
            } else if (work_ && work_->TakeIfDone(c->job, r) && r.settled) {
                each(childKey, *c, r.protocol, r.message);
            }
        }
    };
    walk(*rootItem_, rootItem_->text);
}

void xSessionTree::StartWork(std::vector<xSummaryJob> jobs, bool unwritten) {
    // With nothing to read or write `work_` stays null. FillSummary can rely on that: each session
    // then already has its summary, and folders never reach the worker.
    if (jobs.empty() && !unwritten) return;
    std::vector<std::pair<std::u16string, xIndexedSummary>> known;
    // Collected before the new worker exists, so these are just the summaries Load took from the
    // cache. The worker receives copies along with its jobs.
    TakeSettled([&](const std::u16string& key, const xTreeItem& item, std::u16string& protocol,
                    std::u16string& message) { known.push_back({key, xIndexedSummary{item.stamp, protocol, message}}); });
    work_ = std::make_unique<xSummaryWork>(root_, std::move(jobs), std::move(known), unwritten, indexLock_);
    work_->Start();
}

// Puts the current worker aside without waiting for it, so a refresh is not held up by a file
// still being read. Workers that have ended since the last call are dropped first.
void xSessionTree::RetireWork() {
    std::erase_if(retired_, [](const std::unique_ptr<xSummaryWork>& w) { return w->Ended(); });
    if (!work_) return;
    work_->Stop();
    if (!work_->Ended()) retired_.push_back(std::move(work_));
    work_.reset();
}

void xSessionTree::SaveIndex() {
    if (!work_ || !work_->Unwritten()) return;
    xSummaryIndexWriter writer;
    // Collected before the lock is taken, so the lock covers only the writing. The same lock is
    // given to every worker.
    TakeSettled([&](const std::u16string& key, const xTreeItem& item, std::u16string& protocol,
                    std::u16string& message) { writer.Add(key, item.stamp, protocol, message); });
    std::lock_guard<std::mutex> lock(indexLock_);
    writer.Commit(root_);
}

std::u16string xSessionTree::SummaryText(const std::u16string& path) {
    xTreeItem* item = Item(path);
    if (!item) return u"";
    const auto& summary = Summary(*item);
    auto it = summary.find(u"MSG");
    return it == summary.end() ? std::u16string() : it->second;
}

// ---------------------------------------------------------------------------------------------
// Reservation

xReservation xSessionTree::ReserveSessionFile(const std::u16string& rawName, const std::u16string& subfolder) {
    std::u16string name = Trim(rawName);
    if (name.empty()) name = u"新建连接";
    xTreeItem* folderItem = nullptr;
    std::u16string folder = subfolder;
    // Without a given folder the selection decides: a folder itself, the folder of a selected
    // session, or the root when nothing is selected.
    if (subfolder.empty()) {
        xTreeItem* sel = Selected();
        if (!sel) folderItem = rootItem_.get();
        else if (sel->folder) folderItem = sel;
        else if (sel->parent && sel->parent->folder) folderItem = sel->parent;
        if (!folderItem) return {};
        // A display path serves as a disk path here because a folder's text and file name are the
        // same.
        folder = PathOf(*folderItem);
    } else {
        folderItem = Item(subfolder);
    }
    const xReservation r = ReserveInFolder(root_, folder, name, prompter_);
    if (!r.ok()) return r;
    // The tree lags behind the disk if it lacks the given folder, or if it shows a session under
    // the name that was just free on disk. This must be found out before Refresh, which frees
    // `folderItem`.
    bool inconsistent = !folderItem;
    if (folderItem && subfolder.empty()) {
        for (auto& c : folderItem->children) {
            if (EqualsIgnoreCase(Trim(c->text), Trim(r.name))) inconsistent = true;
        }
    }
    if (inconsistent) prompter_.Message(u"会话管理界面数据不一致！\n请在保存完成后重新刷新会话管理器！");
    Refresh(r.marker + kSessionExtension);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Clipboard

void xSessionTree::CopySelected() {
    xTreeItem* sel = Selected();
    if (!sel) return;
    if (sel->folder) {
        prompter_.Message(u"当前版本暂无法对目录进行复制。\n请打开系统文件夹浏览器进行操作，完成后在本会话管理器刷新。");
        return;
    }
    // The key is kept rather than the item, so the clipboard outlives a refresh.
    source_ = selected_;
    mode_ = Mode::Copy;
    NotifyChanged();
}

void xSessionTree::CutSelected() {
    xTreeItem* sel = Selected();
    if (!sel) return;
    // The root cannot be moved; cutting it empties the clipboard instead.
    source_ = sel->root ? std::u16string() : selected_;
    mode_ = Mode::Move;
    NotifyChanged();
}

void xSessionTree::SetDragSource(const std::u16string& path) {
    xTreeItem* item = Item(path);
    source_ = item ? KeyOf(*item) : std::u16string();
    mode_ = Mode::Move;
}

// After a move the old key is no longer found and Refresh empties the clipboard. After a copy the
// source remains and can be pasted again.
bool xSessionTree::Paste() {
    if (source_.empty() || selected_.empty()) return false;
    return Transfer(source_, selected_, mode_ == Mode::Move);
}

// ---------------------------------------------------------------------------------------------
// Operations

bool xSessionTree::OpenSession(const std::u16string& path, bool connect) {
    xTreeItem* item = Item(path);
    if (!item || item->folder) return false;
    const std::u16string file = FileSystemPath(*item);
    // The tree may be older than the disk, so the file is checked again before it is handed to the
    // opener.
    if (!FileExists(file)) {
        prompter_.Message(u"会话文件<" + item->text + u">未找到，请刷新会话目录后再继续！");
        return false;
    }
    if (!opener_) return false;
    return opener_->OpenSessionFile(file, root_, PathOf(*item->parent), item->text, connect);
}

bool xSessionTree::OpenSelected(bool connect) { return OpenSession(selected_, connect); }

xTreeItem* xSessionTree::TargetFolder() const {
    xTreeItem* sel = Selected();
    if (!sel) return nullptr;
    if (sel->folder) return sel;
    return sel->parent;
}

// Gives `base`, then "base1", "base2" and so on. mkdir is itself the test for a taken name, so
// nothing can slip in between test and creation. An error other than EEXIST ends the attempt,
// since another suffix would not help.
std::u16string xSessionTree::MakeFolderWithSuffix(const std::u16string& base) {
    for (long k = 0; k < kMaxSuffix; ++k) {
        const std::u16string candidate = k == 0 ? base : base + ToDecimal(k);
        if (::mkdir(NativePath(candidate).c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) break;
    }
    return u"";
}

std::u16string xSessionTree::NewFolder() {
    xTreeItem* target = TargetFolder();
    const std::u16string made = target ? MakeFolderWithSuffix(FileSystemPath(*target) + u"/新建目录") : u"";
    if (made.empty()) {
        prompter_.Message(u"无法在此处创建目录，请选择一个目录，或者检查系统目录权限。");
        return u"";
    }
    // Built before Refresh, which frees `target`.
    const std::u16string path = KeyOf(*target) + u"/" + LastComponent(made);
    Refresh(path);
    return path;
}

// Unlike NewFolder this needs a selected folder, does not fall back to a session's parent, and
// reports failure only by an empty result.
std::u16string xSessionTree::MakeImportFolder() {
    xTreeItem* sel = Selected();
    if (!sel || !sel->folder) return u"";
    const std::u16string made = MakeFolderWithSuffix(FileSystemPath(*sel) + u"/_导入的会话");
    if (made.empty()) return u"";
    const std::u16string path = KeyOf(*sel) + u"/" + LastComponent(made);
    Refresh(path);
    return path;
}

bool xSessionTree::DeleteSelected() {
    xTreeItem* sel = Selected();
    if (!sel || sel->root) return false;
    const std::u16string path = PathOf(*sel);
    // Taken now because the item is gone after Refresh; the selection then moves to this folder.
    const std::u16string parent = KeyOf(*sel->parent);
    const std::u16string file = FileSystemPath(*sel);
    const std::u16string gone = path + u"\n已不存在，不能完成操作。请刷新会话管理后再重新操作。";
    if (sel->folder) {
        if (!IsRealFolder(file)) {
            prompter_.Message(gone);
            return false;
        }
        if (prompter_.Ask(u"是否确定要删除会话目录:\n" + path, xButtons::YesNo) != xAnswer::Yes) return false;
        // rmdir removes only an empty folder. Files the tree does not list also make it fail,
        // which the message explains.
        if (::rmdir(NativePath(file).c_str()) != 0) {
            prompter_.Message(path +
                              u"\n删除不成功，当前版本暂不支持非空目录的删除操作。请检查或刷新后再重新操作。\n "
                              u"当前版本采用系统目录/文件方式进行会话管理，可能该系统目录下含有会话管理器未能显示的文件信息\n "
                              u"当前仅支持删除空目录，所以，请自行删除目录里的文件后再继续。\n "
                              u"当前版本会话文件保存在 <文档\\Taliko文件> 目录中 ");
            return false;
        }
    } else {
        if (!FileExists(file)) {
            prompter_.Message(gone);
            return false;
        }
        if (prompter_.Ask(u"是否确定要删除会话文件:\n" + path, xButtons::YesNo) != xAnswer::Yes) return false;
        if (::unlink(NativePath(file).c_str()) != 0) {
            prompter_.Message(path + u"\n删除不成功，请检查或刷新后再重新操作。");
            return false;
        }
    }
    Refresh(parent);
    return true;
}

bool xSessionTree::Rename(const std::u16string& path, const std::u16string& newText) {
    xTreeItem* item = Item(path);
    if (!item || item->root) return false;
    const std::u16string oldText = item->text;
    // An unchanged name gives false without a message, as nothing is done.
    if (newText == oldText) return false;
    const std::u16string oldFile = FileSystemPath(*item);
    const bool exists = item->folder ? IsRealFolder(oldFile) : FileExists(oldFile);
    if (!exists) {
        prompter_.Message(PathOf(*item) + u"\n已不存在，不能重命名操作。");
        return false;
    }
    const std::u16string failed = u"没有成功改名:" + oldText + u"->" + newText;
    if (!IsSafeSessionName(newText)) {
        prompter_.Message(failed);
        return false;
    }
    // A session keeps the letter case of its own extension.
    const std::u16string extension =
        item->folder ? std::u16string() : item->fileName.substr(item->fileName.size() - kSessionExtension.size());
    const std::u16string parentKey = KeyOf(*item->parent);
    // Renaming "srv.xml" to "web" gives "web.xml"; a folder has no extension to add.
    const std::u16string newFile = root_ + u"/" + parentKey + u"/" + newText + extension;
    // Another letter case of the same name counts as taken, except for the item's own file.
    if (NameTakenIgnoringCase(root_ + u"/" + parentKey, newText + extension, item->fileName) ||
        MoveNoReplace(oldFile, newFile) != xMoveStatus::Ok) {
        prompter_.Message(failed);
        return false;
    }
    // Compared while the item still exists. If another item is selected, the empty path lets
    // Refresh keep that one.
    const bool wasSelected = selected_ == KeyOf(*item);
    Refresh(wasSelected ? parentKey + u"/" + newText + extension : std::u16string());
    return true;
}

// Paste passes `source_` and `selected_` themselves by reference, and Refresh rewrites both.
// Neither path may be read after Refresh, and the same goes for the item pointers.
bool xSessionTree::Transfer(const std::u16string& sourcePath, const std::u16string& targetPath, bool move) {
    xTreeItem* source = Item(sourcePath);
    const std::u16string sourceFile = source ? FileSystemPath(*source) : root_ + u"/" + sourcePath;
    if (!source || !(source->folder ? IsRealFolder(sourceFile) : FileExists(sourceFile))) {
        prompter_.Message(sourcePath + u"\n已不存在，不能复制/移动操作。");
        return false;
    }
    xTreeItem* target = Item(targetPath);
    // Dropping onto a session means its folder.
    if (target && !target->folder) target = target->parent;
    if (!target || target == source || source->root) return false;
    // Moving within the same folder would change nothing. A copy there goes on and gets a suffix:
    // "srv" becomes "srv(0)".
    if (move && target == source->parent) return false;
    const std::u16string targetFolder = FileSystemPath(*target);
    std::u16string finalName = source->fileName;
    if (source->folder) {
        if (!move) {
            prompter_.Message(
                u"复制失败。\n当前版本暂不支持目录复制，仅支持目录移动功能。\n可以打开会话文件夹，使用系统功能对文件夹进行"
                u"操作后，再在会话管理器里刷新。");
            return false;
        }
        // A name taken in another letter case counts as existing, and no move is tried.
        const xMoveStatus moved = NameTakenIgnoringCase(targetFolder, source->fileName)
                                      ? xMoveStatus::Exists
                                      : MoveNoReplace(sourceFile, targetFolder + u"/" + source->fileName);
        if (moved == xMoveStatus::SourceKept) {
            // Copied whole to the other file system, but the original could not be removed: both
            // are shown, and the user is told.
            const std::u16string copy = KeyOf(*target) + u"/" + source->fileName;
            prompter_.Message(u"移动失败。\n目录已复制到:\n" + PathOf(*target) + u"/" + source->text +
                              u"\n但原目录无法删除（可能没有权限）:\n" + PathOf(*source));
            Refresh(copy);
            return false;
        }
        if (moved != xMoveStatus::Ok) {
            prompter_.Message(u"移动失败。");
            return false;
        }
    } else if (move) {
        if (NameTakenIgnoringCase(targetFolder, source->fileName) ||
            MoveNoReplace(sourceFile, targetFolder + u"/" + source->fileName) != xMoveStatus::Ok) {
            prompter_.Message(u"移动失败。");
            return false;
        }
    } else {
        // The copy keeps the letter case of the source's extension. It is split off for the suffix
        // and added again below, because Refresh needs the full file name.
        const std::u16string extension = source->fileName.substr(source->fileName.size() - kSessionExtension.size());
        xCopyResult copied = CopyWithUniqueName(sourceFile, targetFolder, source->text, extension);
        if (!copied.ok) {
            prompter_.Message(copied.message);
            return false;
        }
        finalName = copied.finalName + extension;
    }
    Refresh(KeyOf(*target) + u"/" + finalName);
    return true;
}

bool xSessionTree::OpenFolderInBrowser() {
    xTreeItem* sel = Selected();
    if (!sel) return false;
    // The root is a folder, so a selected session always has a parent.
    xTreeItem* folder = sel->folder ? sel : sel->parent;
    // Having no browser callback is reported like a failed opening.
    if (!browser_ || !browser_(FileSystemPath(*folder))) {
        prompter_.Message(u"打开失败，请刷新后再继续。");
        return false;
    }
    return true;
}
