// Saving a file so that no crash, full disk or failed write ever loses the
// file it replaces, and reading such a file back.
//
// A save writes the new content into a new file with a short name of the
// library's own (".lumetra-" + 12 hexadecimal digits + ".tmp") in the same
// directory, syncs it and renames it over the old file, then syncs the
// directory. Where the new file cannot be renamed over the old one because
// the old one is a mount point (a bind-mounted file), the content can only
// be written in place: the save first keeps a backup of the old content
// next to it (BackupPath), preallocates room for the whole new content,
// writes it over the file, cuts the file to its length, syncs it and only
// then drops the backup. A reader (ReadReplacedFile) that finds a backup
// knows an in-place save did not finish and reads the backup. Where no file
// can be made in the directory at all, neither a copy nor a backup can be
// kept: the save is refused and the file kept.
//
// Every step goes through platform::CurrentFileOps(), so tests can watch
// and break them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace lumetra::platform {

// Writes all of `data` to `fd` and syncs it. Returns 0 or the negated
// errno (-5 when the system reports no error number).
int WriteAllAndSync(int fd, std::string_view data);

// Replaces the file at `path` with `data` without ever destroying the old
// file (see above). The new file is created with O_EXCL | O_NOFOLLOW, so a
// link planted at its name is not followed. With `follow_links` a symbolic
// link at `path` is followed and the file it leads to is replaced (the link
// stays; a loop of links gives -40); without, a link at `path` is itself
// replaced by the new file and what it pointed to is left alone. An
// existing file keeps its permission bits and, where the process may set
// them, its owner and group; an existing file that may not be written is
// refused with -13 as a plain open would refuse it.
// Before the new file is made, stale temporaries of earlier saves into the
// directory are removed (RemoveStaleTemporaries).
// A directory that takes no new file (-13/-1) refuses the save after an
// ERROR line; the file is kept. A target that cannot be renamed over (-16,
// a mount point) is written in place behind a backup, after a WARNING; a
// backup that cannot be made, or no room for the whole new content (for
// instance -28, or -95 where the file system cannot preallocate), refuses
// the save and keeps the file as it was. A failed write over the file
// leaves the backup, which the readers then read.
// Returns 0 or the negated errno of the failed step. `created` tells
// whether any file was opened for writing (false: nothing was written
// anywhere). On a failure before the rename the old file is untouched and
// the new file is removed; a failure to sync the directory after the
// rename is reported although the new file is already in place.
int ReplaceFile(const std::string& path, std::string_view data, bool* created,
                bool follow_links = false);

// The backup an in-place save of `path` keeps while it writes:
// ".lumetra-" + the file's name + ".bak" in the same directory.
std::string BackupPath(const std::string& path);

// Reads a file that ReplaceFile writes, as ReadRegularFile does. When an
// in-place save of it did not finish (the file and its backup exist), the
// backup is read instead, after a WARNING naming both.
int ReadReplacedFile(const std::string& path, size_t limit, std::string* out);

// Age from which a temporary file of a save counts as stale.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes from `dir` the temporaries that saves of this library left behind
// (a process killed while it saved): only regular files named as
// ReplaceFile names them, unchanged for at least kStaleTemporaryAge and not
// locked by a save still writing them (a save holds an exclusive flock on
// its temporary while it writes it). Each removal is logged at INFO;
// failures are ignored.
void RemoveStaleTemporaries(const std::string& dir);

}  // namespace lumetra::platform
