// Files replaced whole or not at all.
//
// A regular file is written under a hidden temporary name in the directory of the file it
// replaces, flushed to the device, closed and then renamed over the target, so that the
// target is at every instant either the old file or the complete new one. A target that
// exists and is not a regular file (a device such as /dev/full, a FIFO) is written
// directly. A symbolic link is followed: the file it points to is replaced and the link
// stays. Replacing an existing file keeps its permission bits, and its owner and group
// where the process may set them; other hard links to it keep the old contents. A target
// the process may not write to is refused, as opening it for writing would be.
//
// Temporary names are ".<name>.zarkun-<pid>-<n>.tmp" beside the target <name>. A
// temporary file that was not committed is removed when the process exits normally (a
// fatal error included) and, once CleanUpOnSignals has been called, on SIGINT, SIGTERM
// and SIGHUP. Only SIGKILL or a power loss can leave one behind; RemoveStaleTemporaries
// removes those.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace platform {

struct Replacement {
  std::string target;     // the file that is replaced (symbolic links resolved)
  std::string temporary;  // where the stream writes; empty when it writes the target itself
  int slot = -1;          // registration for removal at exit and on signals
};

// Opens a binary stream that will replace the file at path. Returns null when the target
// cannot be written (missing directory, a directory, no permission, ...), with errno set.
std::FILE* BeginReplace(const char* path, Replacement* replacement);

// Flushes, syncs and closes the stream, then renames the temporary file over the target.
// Returns false when any of these fails; the temporary file is then removed and the target
// left as it was.
bool CommitReplace(std::FILE* stream, Replacement* replacement);

// Closes the stream and removes the temporary file; the target is left as it was. A stream
// that writes the target itself (a device) is only closed.
void AbandonReplace(std::FILE* stream, Replacement* replacement);

// Removes uncommitted temporary files on SIGINT, SIGTERM and SIGHUP (signals that are
// ignored stay ignored), then ends the process by the signal. For programs; a library
// host such as an interpreter keeps its own handlers.
void CleanUpOnSignals();

// The part of a file name that its temporary names carry: the name itself, or its first
// 200 bytes when it is longer (so that a temporary name stays within the file system's
// limit).
std::string TemporaryStem(const std::string& name);

// A temporary file's name, ".<stem>.zarkun-<pid>-<n>.tmp": sets *stem and *pid and
// returns true; false for any other name.
bool ParseTemporaryName(const std::string& name, std::string* stem, long* pid);

// Whether the process pid is gone from this host, so that the files it was writing are
// abandoned: no such process, or a zombie (ended, not yet reaped, as the children of a
// killed run can be for a while). A process of another user is alive; so is one whose
// state cannot be told.
bool ProcessGone(long pid);

// Removes, in directory, the temporary files that killed writers left behind: those whose
// stem `ours` accepts and whose process is gone (ProcessGone). The temporary files of
// running processes, this one's included, are left alone. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& directory,
                           const std::function<bool(const std::string& stem)>& ours);

}  // namespace platform
