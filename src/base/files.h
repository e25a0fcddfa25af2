// File-system helpers of the core: where the program keeps its data, and reading and writing whole
// files without ever leaving a half-written file in place of a good one.
//
// Paths are 16-bit text inside the program and UTF-8 bytes on this platform; the folder separator
// is "/". Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct stat;

std::string NativePath(const std::u16string& path);

bool FileExists(const std::u16string& path);   // a regular file
bool FolderExists(const std::u16string& path);
// Creates the folder with every missing parent, each made with `mode` (by default the user's own,
// 0700: the data folder holds session files with scrambled secrets); true when it exists
// afterwards. Folders that exist keep their permissions.
bool MakeFolders(const std::u16string& path, unsigned mode = 0700);
// Last-modification time in seconds; 0 when the file does not exist or cannot be read.
int64_t FileModificationTime(const std::u16string& path);

enum class xReadStatus { Ok, CannotOpen, Empty, CannotRead, TooLarge };
// Reads a whole regular file; anything else (a FIFO, a device, a folder, a link to one of them) is
// CannotOpen, found without opening it. Files larger than `limit` bytes are refused with TooLarge.
// `opened` (when given) receives the status of the file that was opened.
xReadStatus ReadWholeFile(const std::u16string& path, std::string& out, size_t limit = 64u << 20,
                          struct stat* opened = nullptr);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so a crash or a full disk leaves either the old file or the new one, never a mix. A new file is
// made 0600; a file that is replaced keeps its permissions. On failure the
// temporary file is removed and `error` (when given) says why.
bool WriteFileAtomically(const std::u16string& path, const std::string& data, std::string* error = nullptr);

// The user's documents folder: XDG_DOCUMENTS_DIR (environment, else ~/.config/user-dirs.dirs),
// else ~/Documents; empty when no home folder is known.
std::u16string DocumentsFolder();
// The folder that holds the running executable.
std::u16string ExecutableFolder();

// The data root: "Taliko文件" inside `documents`; when `documents` is empty, inside `executable`.
// Creates "<root>/会话" with every missing parent; when that fails under the documents folder the
// executable's folder is tried. Gives the empty text when neither works.
std::u16string ResolveDataRoot(const std::u16string& documents, const std::u16string& executable);

// The data root of this run, resolved once from DocumentsFolder() and ExecutableFolder().
const std::u16string& DataRoot();

inline const std::u16string kDataFolderName = u"Taliko文件";
inline const std::u16string kSessionFolderName = u"会话";
inline const std::u16string kGlobalConfigName = u"全局配置";
