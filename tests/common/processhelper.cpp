// processhelper wait | stubborn | others <terminate-wait-ms>
// wait: prints "ready", then waits; SIGTERM makes it print "term" and exit with 0.
// stubborn: ignores SIGTERM, prints "ready", then waits until it is killed.
// others: ends the other processes of its own executable name and prints "done 1" (some
// ended) or "done 0".
// child: prints "ready", then waits; SIGTERM makes it exit with 7 (its output may be gone by
// then). Keeps the parent-death signal it was started with (a tied child's).
// starter <data folder> <program> [arguments...]: a run on the data folder: takes its instance
// lock, starts the program as a tied child with this one's output, prints "started <pid>",
// then waits until it is killed.
// sweep <data folder> <terminate-wait-ms> [program...]: the next run on the folder: takes its
// instance lock (prints "locked" and exits with 4 when it can't), ends the children an ended
// run left and prints "ended <count>".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>

#include "cglobal.h"
#include "commonfun.h"
#include "qchildprocess.h"

namespace
{
    void onTerm(int)
    {
        static const char text[] = "term\n";
        ssize_t written = ::write(STDOUT_FILENO, text, sizeof(text) - 1);
        (void)written;
        ::_exit(0);
    }

    void onTermQuietly(int)
    {
        ::_exit(7);
    }

    int waitForever()
    {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (std::strcmp(argv[1], "child") == 0) {
        std::signal(SIGTERM, onTermQuietly);
        return waitForever();
    }
    // Never outlives the test that started it, even when that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 3;
    if (std::strcmp(argv[1], "wait") == 0) {
        std::signal(SIGTERM, onTerm);
        return waitForever();
    }
    if (std::strcmp(argv[1], "stubborn") == 0) {
        std::signal(SIGTERM, SIG_IGN);
        return waitForever();
    }
    if (std::strcmp(argv[1], "starter") == 0 && argc > 3) {
        ::setenv("VANTREL_DATA_DIR", argv[2], 1);
        QCoreApplication app(argc, argv);
        CGlobal::initPath();
        if (CommonFun::guardDataFolder(CGlobal::dataPath(), L"vantrel_2_0") != CommonFun::Instance::Alone)
            return 4;
        QStringList arguments;
        for (int i = 4; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        // Left undestroyed: the program is killed while its child runs.
        auto *child = new QTiedProcess;
        child->setProcessChannelMode(QProcess::ForwardedChannels);
        child->start(QString::fromLocal8Bit(argv[3]), arguments);
        if (!child->waitForStarted(10000))
            return 5;
        std::printf("started %lld\n", static_cast<long long>(child->processId()));
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (std::strcmp(argv[1], "sweep") == 0 && argc > 3) {
        const QString folder = QString::fromLocal8Bit(argv[2]);
        if (CommonFun::guardDataFolder(folder, L"vantrel_2_0") != CommonFun::Instance::Alone) {
            std::printf("locked\n");
            return 4;
        }
        QStringList programs;
        for (int i = 4; i < argc; ++i)
            programs << QString::fromLocal8Bit(argv[i]);
        const int ended = QChildProcess::endOrphans(folder, programs, CommonFun::dataFolderLockFile(folder, L"vantrel_2_0"),
                                                    std::atoi(argv[3]));
        std::printf("ended %d\n", ended);
        return 0;
    }
    if (std::strcmp(argv[1], "others") == 0 && argc > 2) {
        const bool ended = CommonFun::killOtherInstances(std::atoi(argv[2]));
        std::printf("done %d\n", ended ? 1 : 0);
        return 0;
    }
    return 2;
}
