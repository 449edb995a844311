#pragma once

#include <QString>

// A folder held open by descriptor, with the path it was reached by. Work on the folder goes
// through the descriptor, so that it reaches the folder itself whatever the path leads to now;
// lost() tells when the path no longer leads there: its disk pulled or unmounted (also lazily)
// or mounted again, or the folder moved away.
class QHeldFolder
{
public:
    QHeldFolder() = default;
    ~QHeldFolder();
    QHeldFolder(const QHeldFolder &) = delete;
    QHeldFolder &operator=(const QHeldFolder &) = delete;

    // Opens the folder at `path`; false when it can't be.
    bool open(const QString &path);
    // Holds the folder open as `fd` (a descriptor of its own is taken), reached by `path`.
    bool hold(int fd, const QString &path);
    void close();
    bool isOpen() const;
    int fd() const;
    QString path() const;
    // True when the folder can't be reached any more, or `path` leads elsewhere. A folder never
    // opened counts as lost.
    bool lost() const;

    static bool lost(int fd, const QString &path);

private:
    int m_fd = -1;
    QString m_path;
};
