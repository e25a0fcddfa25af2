// What the settings store needs of the session tree, and its file-system implementation.
//
// Saving a new session, or a session under a new name, reserves a file in the tree: the name is
// made unique by creating the file exclusively ("name", then "name(0)", "name(1)", ...), so a save
// never overwrites another session. The session manager pane implements the interface on top of
// its tree control (it also selects the new item); xSessionFolderTree is the plain file-system
// version used by headless callers and until a pane exists. User-interface thread only.
#pragma once

#include <string>

class xPrompter;

struct xReservation {
    std::u16string marker;     // non-empty on success: the tree path of the new session item
    std::u16string root;       // the data root
    std::u16string subfolder;  // "会话" or "会话/..."
    std::u16string name;       // the final name, possibly with a "(k)" suffix
    bool ok() const { return !marker.empty(); }
};

class xSessionTreeService {
public:
    virtual ~xSessionTreeService() = default;
    virtual std::u16string RootFolder() = 0;
    // Subfolder empty: the folder selected in the tree (a new session). Failure gives an empty marker.
    virtual xReservation ReserveSessionFile(const std::u16string& name, const std::u16string& subfolder) = 0;
};

class xSessionFolderTree : public xSessionTreeService {
public:
    xSessionFolderTree(std::u16string root, xPrompter& prompter) : root_(std::move(root)), prompter_(prompter) {}

    std::u16string RootFolder() override { return root_; }
    xReservation ReserveSessionFile(const std::u16string& name, const std::u16string& subfolder) override;

    // The folder a new session goes to ("会话" unless chosen otherwise).
    void SelectFolder(const std::u16string& subfolder) { selected_ = subfolder; }

private:
    std::u16string root_;
    xPrompter& prompter_;
    std::u16string selected_ = u"会话";
};

// True when `name` can be a session file name here: not empty, not "." or "..", and without a
// folder separator or a NUL, so a name can never reach outside its folder.
bool IsSafeSessionName(const std::u16string& name);
// True when `subfolder` is "会话" or below it, without empty, "." or ".." components.
bool IsSafeSubfolder(const std::u16string& subfolder);
