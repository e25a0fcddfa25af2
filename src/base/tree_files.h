// File and folder-tree operations that never replace an existing file or folder, for the session
// tree and the settings store.
//
// Linux rename() silently replaces its target; the session tree promises that a move or rename
// fails instead. These helpers use renameat2(RENAME_NOREPLACE); a move between file systems copies
// the file or the whole folder first (creating every target exclusively) and removes the source
// only after the copy is complete. Folder walks never follow symbolic links. Any thread.
#pragma once

#include <string>

enum class xMoveStatus { Ok, Exists, Failed, SourceKept };

// Renames or moves `from` (file or folder) to `to`. Exists: `to` is already there and nothing
// changed. SourceKept: a folder was copied whole to another file system, but (some of) the source
// could not be removed; the copy stays, so nothing is lost, and the caller must say so.
xMoveStatus MoveNoReplace(const std::u16string& from, const std::u16string& to);

// Copies the regular file `from` to `to`, which must not exist yet. On failure a partly written
// copy is removed. Exists: `to` is there and untouched.
xMoveStatus CopyFileNoReplace(const std::u16string& from, const std::u16string& to);

// True when `folder` holds an entry whose name equals `fileName` with Latin letters compared
// ignoring case ("x.xml" takes the name "x.XML"). The entry named exactly `except` (an item's own
// file, when it is renamed) does not count.
bool NameTakenIgnoringCase(const std::u16string& folder, const std::u16string& fileName,
                           const std::u16string& except = u"");

// True when `path` is a folder itself, not a symbolic link to one.
bool IsRealFolder(const std::u16string& path);
