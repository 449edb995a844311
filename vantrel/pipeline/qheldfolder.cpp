#include "qheldfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QFile>

#include "qsourcefile.h"

QHeldFolder::~QHeldFolder()
{
    close();
}

bool QHeldFolder::open(const QString &path)
{
    close();
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_path = path;
    return m_fd >= 0;
}

bool QHeldFolder::hold(int fd, const QString &path)
{
    close();
    m_fd = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    m_path = path;
    return m_fd >= 0;
}

void QHeldFolder::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool QHeldFolder::isOpen() const
{
    return m_fd >= 0;
}

int QHeldFolder::fd() const
{
    return m_fd;
}

QString QHeldFolder::path() const
{
    return m_path;
}

bool QHeldFolder::lost() const
{
    return lost(m_fd, m_path);
}

bool QHeldFolder::lost(int fd, const QString &path)
{
    if (fd < 0)
        return true;
    // The disk's own answer first: a FUSE disk whose daemon is gone still gives the attributes it
    // had cached for a while.
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return true;
    struct stat opened {};
    struct stat now {};
    if (::fstat(fd, &opened) != 0)
        return true;
    const int reached = ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (reached < 0)
        return true;
    // A disk mounted again may give the folder its old device and inode numbers (FUSE and FAT
    // disks number their entries as they are looked up): the mount tells it then.
    const bool same = ::fstat(reached, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
    const QString mountThen = same ? SourceIdentity::mountOf(fd) : QString();
    const QString mountNow = same ? SourceIdentity::mountOf(reached) : QString();
    ::close(reached);
    return !same || mountThen != mountNow;
}
