#include "qfolderopener.h"

#include <cerrno>
#include <cstring>

#include <sys/wait.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "logger.h"
#include "qchildprocess.h"
#include "qmsgbox.h"
#include "quihelper.h"

namespace
{
    // How long the outcome of an opener is waited for; one still running then has most
    // likely shown the folder and stays in front of its file manager.
    constexpr int kWaitMs = 15000;
    // xdg-open: "a required tool could not be found" (no method available for the folder).
    constexpr int kNoToolExit = 3;

    int g_running = 0;
}

void QFolderOpener::open(const QString &folder)
{
    auto *opener = new QFolderOpener(folder);
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty())
    {
        LOG_WARNING(L"no xdg-open to show %s", folder);
        opener->fail(noFileManagerText(folder));
        return;
    }
    opener->start(program);
}

int QFolderOpener::running()
{
    return g_running;
}

QString QFolderOpener::noFileManagerText(const QString &folder)
{
    return QCoreApplication::translate("QFolderOpener", "无法打开文件夹：没有可用的文件管理器（%1）")
        .arg(QDir::toNativeSeparators(folder));
}

QString QFolderOpener::failedText(const QString &folder)
{
    return QCoreApplication::translate("QFolderOpener", "无法打开文件夹：文件管理器没能打开它（%1）")
        .arg(QDir::toNativeSeparators(folder));
}

QFolderOpener::QFolderOpener(const QString &folder)
    : QObject(QCoreApplication::instance())
    , m_link(std::make_shared<Link>())
    , m_folder(folder)
{
    m_link->opener = this;
    ++g_running;
    m_wait.setSingleShot(true);
}

QFolderOpener::~QFolderOpener()
{
    if (!m_handled)
        --g_running;
    // The opener goes on; its end is no longer told to anyone.
    std::lock_guard<std::mutex> lock(m_link->mutex);
    m_link->opener = nullptr;
}

void QFolderOpener::start(const QString &program)
{
    if (!connect(&m_wait, SIGNAL(timeout()), this, SLOT(onWaitOver())))
        LOG_ERROR(L"folder opener: a signal could not be connected");
    m_wait.start(kWaitMs);
    const std::shared_ptr<Link> link = m_link;
    // An argument list: the folder is one argument whatever it holds.
    m_running = QChildProcess::startDetached(program, {m_folder}, [link](int waitStatus) {
        // On the waiting thread: the end is handed to the window's thread while the opener
        // object lives; a queued call to an object deleted since is dropped with it.
        std::lock_guard<std::mutex> lock(link->mutex);
        if (QFolderOpener *opener = link->opener)
            QMetaObject::invokeMethod(opener, [opener, waitStatus]() { opener->onEnded(waitStatus); }, Qt::QueuedConnection);
    });
    if (!m_running)
    {
        LOG_WARNING(L"xdg-open could not be started for %s: %s", m_folder,
                    QString::fromLocal8Bit(std::strerror(errno)));
        fail(noFileManagerText(m_folder));
    }
}

void QFolderOpener::onEnded(int waitStatus)
{
    QUiHelper::guardSilently(L"folder opener", [&]() {
        m_running = false;
        if (m_handled)
            return;
        if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        {
            handled();
            return;
        }
        const bool exited = WIFEXITED(waitStatus);
        LOG_WARNING(L"xdg-open on %s ended with %s %d", m_folder,
                    exited ? QStringLiteral("exit code") : QStringLiteral("signal"),
                    exited ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus));
        fail(exited && WEXITSTATUS(waitStatus) == kNoToolExit ? noFileManagerText(m_folder) : failedText(m_folder));
    });
    deleteLater();
}

void QFolderOpener::onWaitOver()
{
    if (m_handled)
        return;
    LOG_INFO(L"xdg-open on %s still runs; not waited for any more", m_folder);
    handled();
}

void QFolderOpener::fail(const QString &text)
{
    if (m_handled)
        return;
    m_handled = true;
    m_wait.stop();
    QUiHelper::guard(L"folder opener notice", [&]() { QMsgBox::showMessage(text, 1); });
    // Counted as running until the teacher has been told.
    --g_running;
    // A run that never started, or has ended, has nothing left to wait for.
    if (!m_running)
        deleteLater();
}

void QFolderOpener::handled()
{
    if (m_handled)
        return;
    m_handled = true;
    --g_running;
    m_wait.stop();
}
