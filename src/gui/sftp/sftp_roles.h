// Item data roles of the SFTP window's remote list, shared by its source files. User-interface thread.
#pragma once

#include <Qt>

constexpr int kTypeRole = Qt::UserRole;       // -1 for "/" and "..", else xSftpRemoteEntry::Type
constexpr int kIndexRole = Qt::UserRole + 1;  // the entry's index in entries_
