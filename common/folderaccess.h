#pragma once

#include <sys/types.h>

#include <QByteArray>

// Who besides root and this user may change the entries of a folder, judged by its mode and,
// where it has one, by its POSIX access list.
namespace folderaccess
{
    // True when group `gid` is provably this user's alone: the user's own primary group, named
    // as the user (a user-private group), listing no one else, and no other account has it as
    // its primary group. A group whose members can't be known is another user's.
    bool groupIsOwnAlone(gid_t gid);

    // True when `path` (links followed) is a folder in which no one but root and this user can
    // add, rename or remove an entry: owned by root or this user, and sticky or writable by no
    // one else. Without an access list its mode tells; with one, each entry tells with the
    // mask over it: a named user other than root and this user, or the owning or a named group
    // that is not provably this user's alone, that may write is someone else. False when it is
    // no folder or its access list can't be read.
    bool isSteadyFolder(const QByteArray &path);
}
