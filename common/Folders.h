#pragma once

// Where things live on this machine: temporary files, the user's folders,
// the running program, the per-product application-support folder, and small
// file operations.

#include "common/Types.h"

#include <cstdint>

namespace tolvar {

// TMPDIR when it is set and not empty, else "/tmp".
tvgstring getTempFolder();
// Creates a new, empty file (mode 0600) named from the temporary folder,
// "tvg", a counter and suffix, and returns its path. The file is created
// exclusively, so an existing file or symbolic link is never reused; the
// caller writes into it and deletes it. Empty when no file could be created.
tvgstring getTempFileName(const tvgstring& suffix);
// HOME, else the home folder of the account; empty when neither is known.
tvgstring getHomeFolder();
tvgstring getUserName();       // USER, else "NO_USER"
tvgstring getDesktopFolder();  // home folder + "/Desktop"
bool isFolderWritable(const tvgstring& folder);
bool deleteFile(const tvgstring& path);
tvgstring getExecutablePath();  // target of /proc/self/exe, at most 255 bytes
tvgstring getPlaceholderFolder();

enum CopyFileResult { kCopyFileDone = 0, kCopyFileError = 1 };
// An existing destination is replaced only with overwrite; otherwise it is
// left alone and the copy still counts as done. Errors go to stderr.
int copyFile(const tvgstring& source, const tvgstring& destination, bool overwrite);

enum CreateFoldersResult { kCreateFoldersDone = 0, kCreateFoldersFailed = 2 };
// 0 when something already exists at path or the folder and its parents were
// created, 2 otherwise.
int createFolders(const tvgstring& path);

// <home>/.config/<company>/<product>, created on demand ("Tolvarco" is
// written "Tolvar"); empty when it cannot be created.
tvgstring getAppSupportFolder(const tvgstring& company, const tvgstring& product);

namespace detail {
// The temporary-file maker with its counter made replaceable for tests.
using TickSource = uint64_t (*)();
tvgstring createTempFile(const tvgstring& folder, const tvgstring& suffix, TickSource ticks);
}  // namespace detail

}  // namespace tolvar
