// How a consumer takes a file out of a watched folder, where writers make
// new files under names that were used before: moved into a folder without
// replacing anything there, then checked to be the file that was read, as it
// was read.
#pragma once

#include "os/folder_system.hpp"
#include "task/report.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace taskdrop::tool {

// Moves `leaf` of `folder`, a watched folder, into `dir` as `into`, or as
// `into.1`, `into.2`, ... when that is taken. Where the file system renames
// without replacing, by one rename. Where it refuses that (movesByLink), the
// file is first renamed to `own`, a name of this consumer's own on the same
// file system, so that of several consumers exactly one has it, then linked
// into `dir` and its own name removed. (Linked straight from its name, a file
// that two consumers both linked would be removed by both: the second
// removal would take a newer file that a writer put under the name in
// between.) Moved with `to`; Gone when another consumer took it first;
// Failed with `error` (naming where the file is).
FileResult ClaimInto(FolderSystem &system, const std::string &folder,
                     const std::string &leaf, const std::string &own,
                     const std::string &dir, const std::string &into, std::string &to,
                     std::string &error);

// What a consumer killed in the middle of a claim left in `claiming` (a
// folder of ClaimFolder::claiming), its names older than `ageMs`: a file also linked
// into the claim folder (two names) was claimed, and its own name is removed;
// one with a single name is reported, left where it is: it never reached the
// claim folder, or (sshfs, whose link counts are always 1) it may have.
// Younger names are a claim going on now.
std::vector<TaskReport> InterruptedClaims(FolderSystem &system,
                                          const std::string &claiming,
                                          std::int64_t ageMs);

// Renames `leaf` of `folder` to `ownLeaf`, a name of this consumer's own
// there, never replacing: a no-replace rename, or a plain one where the file
// system refuses that (the name is this consumer's alone).
FileResult RenameToOwn(FolderSystem &system, const std::string &folder,
                       const std::string &leaf, const std::string &ownLeaf,
                       std::string &error);

// Whether the file claimed to `path` under a name of this consumer's own in
// `folder` (one beginning with `prefix`, as every consumer's own names of
// the task do) is also there under another such name that is lower in byte
// order: a replicated file system gave the file a second name (GlusterFS,
// healing a rename that a client cut off had made on some bricks only), and
// two consumers each claimed one. The lower name keeps the file: this one
// is removed (the file stays under the other), and true says the claim is
// the other consumer's.
bool SecondNameKeeps(FolderSystem &system, const std::string &folder,
                     const std::string &prefix, const std::string &path);

// Whether the file now at `to`, in `folder`, is the one `read` read, as it
// was read: its length and modification time, and its device and inode
// where those tell files apart (identityHolds; `read` then still holds the
// file, so that its inode number cannot pass to a newer file meanwhile).
// Where they do not, a file read after a settle time of `settleMs` of a
// second or more is told from a newer one by its modification time, and
// else by its content, read again.
bool IsFileRead(FolderSystem &system, const std::string &folder, const std::string &to,
                const Look &read, std::int64_t settleMs);

} // namespace taskdrop::tool
