#include "folderaccess.h"

#include <cerrno>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QList>

namespace
{
    // The access list as the kernel hands it out: a little-endian version (2), then entries of
    // a 16-bit tag, 16-bit permissions and a 32-bit id.
    const char kAccessListName[] = "system.posix_acl_access";
    const quint32 kAccessListVersion = 2;
    const int kHeaderSize = 4;
    const int kEntrySize = 8;
    // The kernel keeps no longer value of an extended attribute.
    const ssize_t kMaxListSize = 65536;

    enum Tag : quint16 {
        UserObj = 0x01,
        User = 0x02,
        GroupObj = 0x04,
        Group = 0x08,
        Mask = 0x10,
        Other = 0x20,
    };
    const quint16 kWrite = 02;

    struct Entry
    {
        quint16 tag;
        quint16 perm;
        quint32 id;
    };

    quint16 le16(const QByteArray &bytes, int at)
    {
        return quint16(quint8(bytes.at(at)) | quint8(bytes.at(at + 1)) << 8);
    }

    quint32 le32(const QByteArray &bytes, int at)
    {
        return quint32(le16(bytes, at)) | quint32(le16(bytes, at + 2)) << 16;
    }

    enum class ListRead { None, Read, Failed };

    // The access list of the folder open as `fd` (reached as `path`). None when it has none
    // (its mode tells all) or its file system keeps none.
    ListRead readAccessList(int fd, const QByteArray &path, QList<Entry> *entries)
    {
        // An O_PATH descriptor has no attributes of its own; through /proc it names the very
        // folder that was judged. Without /proc the path is read: its callers go from "/"
        // down, so no one else can have put another folder there.
        QByteArray target = "/proc/self/fd/" + QByteArray::number(fd);
        QByteArray bytes;
        for (int attempt = 0; ; ++attempt) {
            ssize_t size = ::getxattr(target.constData(), kAccessListName, nullptr, 0);
            if (size < 0 && errno == ENOENT && target != path) {
                target = path;
                continue;
            }
            if (size < 0)
                return (errno == ENODATA || errno == ENOTSUP) ? ListRead::None : ListRead::Failed;
            if (size > kMaxListSize)
                return ListRead::Failed;
            bytes.resize(int(size));
            size = ::getxattr(target.constData(), kAccessListName, bytes.data(), size_t(bytes.size()));
            if (size >= 0) {
                bytes.resize(int(size));
                break;
            }
            // Changed between the two calls: once more, within bounds.
            if (errno == ENODATA)
                return ListRead::None;
            if (errno != ERANGE || attempt >= 3)
                return ListRead::Failed;
        }
        if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0
            || le32(bytes, 0) != kAccessListVersion)
            return ListRead::Failed;
        for (int at = kHeaderSize; at < bytes.size(); at += kEntrySize)
            entries->append(Entry {le16(bytes, at), le16(bytes, at + 2), le32(bytes, at + 4)});
        return ListRead::Read;
    }

    // Whether anyone but root and this user may write in the folder, by its access list.
    bool othersMayWrite(const QList<Entry> &entries, const struct stat &st)
    {
        // Without a mask the list is the mode; with one, it bounds every entry but the owner's
        // and the others'.
        quint16 mask = 07;
        for (const Entry &entry : entries)
            if (entry.tag == Mask)
                mask = entry.perm;
        const uid_t self = ::geteuid();
        for (const Entry &entry : entries) {
            switch (entry.tag) {
            case UserObj:
                break;
            case User:
                if ((entry.perm & mask & kWrite) && entry.id != self && entry.id != 0)
                    return true;
                break;
            case GroupObj:
                if ((entry.perm & mask & kWrite) && !folderaccess::groupIsOwnAlone(st.st_gid))
                    return true;
                break;
            case Group:
                if ((entry.perm & mask & kWrite) && !folderaccess::groupIsOwnAlone(gid_t(entry.id)))
                    return true;
                break;
            case Mask:
                break;
            case Other:
                if (entry.perm & kWrite)
                    return true;
                break;
            default:
                // An entry of a kind not known here may let anyone in.
                return true;
            }
        }
        return false;
    }

    // Whether anyone but root and this user may write in the folder, by its mode alone.
    bool modeLetsOthersWrite(const struct stat &st)
    {
        if (st.st_mode & S_IWOTH)
            return true;
        return (st.st_mode & S_IWGRP) && !folderaccess::groupIsOwnAlone(st.st_gid);
    }
}

namespace folderaccess
{
    bool groupIsOwnAlone(gid_t gid)
    {
        const uid_t self = ::geteuid();
        const struct passwd *me = ::getpwuid(self);
        if (!me || me->pw_gid != gid)
            return false;
        const QByteArray myName(me->pw_name);
        const struct group *g = ::getgrgid(gid);
        if (!g || myName.isEmpty() || myName != g->gr_name)
            return false;
        for (char **member = g->gr_mem; member && *member; ++member)
            if (myName != *member)
                return false;
        bool others = false;
        ::setpwent();
        while (const struct passwd *user = ::getpwent()) {
            if (user->pw_gid == gid && user->pw_uid != self) {
                others = true;
                break;
            }
        }
        ::endpwent();
        return !others;
    }

    bool isSteadyFolder(const QByteArray &path)
    {
        const int fd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st {};
        bool steady = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid());
        if (steady && !(st.st_mode & S_ISVTX)) {
            QList<Entry> entries;
            switch (readAccessList(fd, path, &entries)) {
            case ListRead::None:
                steady = !modeLetsOthersWrite(st);
                break;
            case ListRead::Read:
                steady = !othersMayWrite(entries, st);
                break;
            case ListRead::Failed:
                steady = false;
                break;
            }
        }
        ::close(fd);
        return steady;
    }
}
