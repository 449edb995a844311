// Stands in for vantrel showing a folder ("打开文件夹") and then being killed: takes the instance
// lock of its data folder (VANTREL_DATA_DIR) as vantrel does, shows the folder argv[1] as a row
// does (without a file manager on the session bus: the desktop's opener), prints "opened" once
// the opener's outcome is handled and waits until it is killed. Exits with 2 when the folder
// could not be shown within 30 s, 3 when the lock is taken.
#include <cstdio>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QString>

#include "cglobal.h"
#include "commonfun.h"
#include "qfolderopener.h"
#include "quihelper.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    QApplication app(argc, argv);
    CGlobal::init();
    if (CommonFun::guardDataFolder(CGlobal::dataPath(), L"vantrel_2_0") != CommonFun::Instance::Alone)
        return 3;
    QUiHelper::showInFolder(QString::fromLocal8Bit(argv[1]), QStringLiteral("x.vep"), QStringLiteral("missing"));
    QElapsedTimer timer;
    timer.start();
    while (QFolderOpener::running() != 0) {
        if (timer.elapsed() > 30000)
            return 2;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    std::printf("opened\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
