// "打开文件夹" on a record row without a file manager on the session bus: the desktop's opener
// (xdg-open from PATH) is run on the folder as one argument, and when it is missing or fails
// the teacher is told in a box; when it succeeds nothing is said. What the opener starts is the
// teacher's: it outlives the program, also a killed one and its next start.
#include <csignal>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>

#include <gtest/gtest.h>

#include "platformserver.h"
#include "qchildprocess.h"
#include "qdtarecord.h"
#include "qfolderopener.h"
#include "qitemrecordwidget.h"
#include "testsupport.h"
#include "uitestenv.h"

namespace
{
    struct OpenerCase
    {
        const char *name;
        // The opener's script after its shebang line; empty: no opener at all.
        const char *script;
        // Its interpreter is there: the opener runs.
        bool runs;
        bool told;
        bool noFileManager; // the box names the missing file manager
    };

    void PrintTo(const OpenerCase &c, std::ostream *os)
    {
        *os << c.name;
    }

    class FolderOpener : public ::testing::TestWithParam<OpenerCase>
    {
    protected:
        FolderOpener()
            : m_path(qgetenv("PATH"))
            , m_bus(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
        {
            // No session bus: no file manager can be asked over it.
            qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus");
        }
        ~FolderOpener() override
        {
            qputenv("PATH", m_path);
            if (m_bus.isEmpty())
                qunsetenv("DBUS_SESSION_BUS_ADDRESS");
            else
                qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus);
        }

        UiTestEnv env {false};
        QByteArray m_path;
        QByteArray m_bus;
    };
}

TEST_P(FolderOpener, RecordRowOpensItsFolderOrSaysWhyNot)
{
    const OpenerCase &c = GetParam();
    const QString tools = env.tempDir() + QStringLiteral("tools/");
    ASSERT_TRUE(QDir().mkpath(tools));
    const QString calls = env.tempDir() + QStringLiteral("calls.txt");
    if (*c.script)
    {
        const QString opener = tools + QStringLiteral("xdg-open");
        ASSERT_TRUE(testsupport::writeAll(opener, QStringLiteral("#!%3\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '%1'\n%2\n")
                                                      .arg(calls, QString::fromLatin1(c.script),
                                                           c.runs ? QStringLiteral("/bin/sh") : env.tempDir() + QStringLiteral("no-shell"))
                                                      .toUtf8()));
        ASSERT_TRUE(QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    qputenv("PATH", QFile::encodeName(tools));

    // A folder whose name a command line would split.
    const QString folder = env.tempDir() + QStringLiteral("课程 输出 $(x)/");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(testsupport::writeAll(folder + QStringLiteral("第1课.vep"), "vep"));
    auto record = std::make_shared<QDtaRecord>();
    record->setId(1700000000001LL);
    record->setTime(1700000000);
    record->setFileName(QStringLiteral("第1课.vep"));
    record->setFilePath(folder);
    QItemRecordWidget row(record);
    row.show();

    QStringList told;
    {
        ModalAnswer answer([&](QWidget *w) {
            told << messageText(w);
            return clickButton(w, "btnOk");
        });
        row.findChild<QPushButton *>(QStringLiteral("btnOpenFolder"))->click();
        // Handled: the opener's outcome taken and, for a failure, its box closed.
        ASSERT_TRUE(testsupport::waitUntil([&]() { return QFolderOpener::running() == 0; }, 30000));
    }
    if (c.told)
    {
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told.at(0), c.noFileManager ? QFolderOpener::noFileManagerText(folder) : QFolderOpener::failedText(folder));
        EXPECT_TRUE(told.at(0).contains(QDir::toNativeSeparators(folder))) << told.at(0).toStdString();
    }
    else
    {
        EXPECT_TRUE(told.isEmpty()) << told.join(QLatin1Char('|')).toStdString();
    }
    if (c.runs)
    {
        EXPECT_EQ(testsupport::readAll(calls), QStringLiteral("1|%1\n").arg(folder).toUtf8());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Openers, FolderOpener,
    ::testing::Values(OpenerCase {"NoOpenerInstalled", "", false, true, true},
                      OpenerCase {"OpenerCannotRun", "exit 0", false, true, true},
                      OpenerCase {"NoMethodAvailable", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", true, true, true},
                      OpenerCase {"OpenerFails", "exit 4", true, true, false},
                      OpenerCase {"OpenerKilled", "kill -9 $$", true, true, false},
                      OpenerCase {"Opened", "exit 0", true, false, false}),
    [](const ::testing::TestParamInfo<OpenerCase> &info) { return std::string(info.param.name); });

namespace
{
    // Fields of /proc/<pid>/stat after the command name: [0] state, [3] session; empty when
    // the process is gone.
    QList<QByteArray> statFields(qint64 pid)
    {
        const QByteArray stat = testsupport::readAll(QStringLiteral("/proc/%1/stat").arg(pid));
        const int close = stat.lastIndexOf(')');
        return close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
    }

    bool running(qint64 pid)
    {
        const QList<QByteArray> fields = statFields(pid);
        return !fields.isEmpty() && fields.at(0) != "Z" && fields.at(0) != "X";
    }
}

// A run shows a folder (the opener starts a file manager, which opens something of its own),
// then the run is killed and the program starts again on the same data folder, sweeping what
// the killed run left. The file manager and what it opened are the teacher's: they carry
// nothing of the run, live in a session of their own, and are still running after that start.
TEST(FolderOpenerRun, WhatTheOpenerStartedOutlivesAKilledRunAndTheNextStart)
{
    const QString dir = testsupport::newTempDir();
    const QString data = dir + QStringLiteral("data/");
    const QString tools = dir + QStringLiteral("tools/");
    const QString folder = dir + QStringLiteral("课程 输出/");
    const QString pids = dir + QStringLiteral("pids");
    ASSERT_TRUE(QDir().mkpath(tools) && QDir().mkpath(folder));
    ASSERT_TRUE(testsupport::writeAll(folder + QStringLiteral("x.vep"), "vep"));
    // The opener starts a "file manager" and returns; the file manager opens a "video".
    const QString opener = tools + QStringLiteral("xdg-open");
    ASSERT_TRUE(testsupport::writeAll(
        opener, QStringLiteral("#!/bin/sh\n/bin/sh -c 'sleep 300 & echo \"$$ $!\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait' '%1' &\nexit 0\n")
                    .arg(pids)
                    .toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(opener, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), tools + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/vantrel-test-bus"));
    environment.insert(QStringLiteral("VANTREL_DATA_DIR"), data);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("VANTREL_UNATTENDED"), QStringLiteral("1"));
    QTiedProcess run;
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral(VANTREL_OPENERHELPER), {folder});
    ASSERT_TRUE(run.waitForStarted(10000));
    ASSERT_TRUE(testsupport::waitUntil([&]() { return run.canReadLine() || run.state() == QProcess::NotRunning; }, 30000));
    ASSERT_EQ(run.readLine().trimmed(), QByteArray("opened")) << run.readAllStandardError().constData();
    ASSERT_TRUE(testsupport::waitUntil([&]() { return QFile::exists(pids); }, 10000));
    const QList<QByteArray> started = testsupport::readAll(pids).trimmed().split(' ');
    ASSERT_EQ(started.size(), 2);
    const qint64 fileManager = started.at(0).toLongLong();
    const qint64 opened = started.at(1).toLongLong();
    struct Cleanup
    {
        QList<qint64> pids;
        ~Cleanup()
        {
            for (const qint64 pid : pids)
                if (running(pid))
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } cleanup {{opened, fileManager}};
    for (const qint64 pid : {fileManager, opened}) {
        ASSERT_TRUE(running(pid)) << pid;
        const QList<QByteArray> environ = testsupport::readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
        for (const QByteArray &entry : environ)
            EXPECT_FALSE(entry.startsWith(QByteArray(QTiedProcess::starterVariable()) + '=')) << entry.constData();
        EXPECT_NE(statFields(pid).value(3), statFields(run.processId()).value(3)) << "in the run's session";
    }

    // The run is killed; the program starts again on its data folder.
    run.kill();
    ASSERT_TRUE(run.waitForFinished(10000));
    std::unique_ptr<PlatformServer> server = PlatformServer::startDemo();
    ASSERT_TRUE(server);
    const PlatformServer::Session session = server->createSession("demo");
    environment.insert(QStringLiteral("VANTREL_API_HOST"), QString::fromStdString(server->host()));
    QTiedProcess next;
    next.setProcessEnvironment(environment);
    next.setProcessChannelMode(QProcess::MergedChannels);
    next.start(QStringLiteral(VANTREL_BIN_DIR) + QStringLiteral("vantrel"),
               {QStringLiteral(R"(vantrel:{"uid":"%1","oauth_token":"%2","oauth_token_secret":"%3"})")
                    .arg(session.uid)
                    .arg(QString::fromStdString(session.token), QString::fromStdString(session.secret))});
    ASSERT_TRUE(next.waitForStarted(10000));
    // Up, its sweep long over, once it asks for a newer version.
    const bool up = testsupport::waitUntil([&]() {
        return next.state() == QProcess::NotRunning || !server->requests("Version/versionCheck").empty();
    }, 30000);
    EXPECT_TRUE(up);
    EXPECT_EQ(next.state(), QProcess::Running) << next.readAll().constData();
    next.terminate();
    if (!next.waitForFinished(20000))
        QChildProcess::end(next, 0, 5000);

    EXPECT_TRUE(running(fileManager)) << "the file manager was ended";
    EXPECT_TRUE(running(opened)) << "what the teacher opened was ended";
}
