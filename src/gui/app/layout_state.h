// The layout of the windows and panes between runs: the main window's size, position and
// maximised state with its docks and toolbars, the panes of the session windows and the SFTP
// browser's geometry, splitters and list columns.
//
// It lives in a small file of the user's beside the global configuration ("窗口布局.ini" in the
// data root), never in a session file. The program names the file at start; without a file
// (tests, or a data root that cannot be used) nothing is kept. A missing, unreadable or broken
// file gives the default layout, silently: every value is checked by whoever restores it.
// User-interface thread.
#pragma once

#include <QString>
#include <QVariant>

class xLayoutState {
public:
    static inline const QString kFileName = QStringLiteral("窗口布局.ini");

    // The state file (empty: nothing is read or written).
    static void SetFile(const QString& path);
    static QString File();

    // A stored value, or an invalid one when there is none or the file cannot be read.
    static QVariant Value(const QString& key);
    // Stores a value; a broken file is replaced by a new one.
    static void SetValue(const QString& key, const QVariant& value);
};
