// What the settings store needs of the session tree: a data root, a file for a session to be saved,
// and the rule for which names a session file may have.
//
// Saving a new session, or a session under a new name, reserves a file in the tree: the name is
// made unique by creating the file exclusively ("name", then "name(0)", "name(1)", ...), and a
// name that an entry of the folder has in any letter case counts as taken, so a save never
// overwrites another session. The session layer implements it (sessions/session_tree.h); the
// settings store reaches it through xSettingsServices. User-interface thread only.
#pragma once

#include <string>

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

// True when `name` can be a session file name here: not empty, not "." or "..", and without a
// folder separator or a NUL, so a name can never reach outside its folder.
inline bool IsSafeSessionName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return name.find(u'/') == std::u16string::npos && name.find(u'\0') == std::u16string::npos;
}
