// The real vantrel with pending work in modes 7 and 8, killed with SIGKILL at one moment of a
// job, started again and run to the end: every source untouched, one output and one record per
// job, and nothing else left behind.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "crashharness.h"
#include "mediakinds.h"
#include "pipelinehelpers.h"
#include "qjsonfile.h"
#include "qvalue.h"
#include "testsupport.h"

class CrashRestartTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(CrashRestartTest, KilledAtTheMomentThenRestartedEndsWithExactlyOneOutputAndRecord)
{
    SKIP_WITHOUT_TEST_HOOKS();
    crashharness::Harness harness;
    ASSERT_TRUE(harness.isReady());
    const QString root = testsupport::newTempDir();
    const crashharness::Scene scene = harness.seed(root, {7, 8});
    ASSERT_EQ(scene.jobs.size(), 2u);
    const QString moment = QString::fromLatin1(GetParam());
    const QString mark = root + QStringLiteral("crashed");

    std::unique_ptr<QProcess> killed = harness.start(scene, moment, mark);
    ASSERT_TRUE(killed->waitForFinished(60000)) << "never reached " << GetParam();
    EXPECT_EQ(killed->exitStatus(), QProcess::CrashExit) << killed->readAll().constData();
    ASSERT_EQ(testsupport::readAll(mark), moment.toLatin1()) << "killed elsewhere";
    EXPECT_GT(crashharness::Harness::pendingCount(scene), 0) << "the kill came before the end";

    QString why;
    ASSERT_TRUE(harness.runToEnd(scene, 90000, &why)) << why.toStdString();
    crashharness::expectExactlyOnce(harness.judge(scene));
}

INSTANTIATE_TEST_SUITE_P(Moments, CrashRestartTest, ::testing::Values("probe", "encrypting", "moved", "recorded", "renamed"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

struct PullCase
{
    const char *name;
    const char *moment; // where the run is held while the stick goes
    bool killDaemon;    // the stick pulled (its FUSE daemon killed), else unmounted lazily
    int mode;
};

void PrintTo(const PullCase &c, std::ostream *os)
{
    *os << c.name;
}

class StickPulledTest : public ::testing::TestWithParam<PullCase>
{
};

// Every line of the program's logs under the data folder that holds `text`.
QStringList logLinesWith(const QString &data, const QString &text)
{
    QStringList found;
    QDirIterator it(data + QStringLiteral("log"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // UTF-16 behind its byte order mark, else UTF-8.
        const QByteArray bytes = testsupport::readAll(it.next());
        const QString log = bytes.startsWith("\xff\xfe")
            ? QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + 2), (bytes.size() - 2) / 2)
            : QString::fromUtf8(bytes);
        for (const QString &line : log.split(QLatin1Char('\n'))) {
            if (line.contains(text))
                found << line;
        }
    }
    return found;
}

// The videos on an exFAT stick mounted through FUSE; the stick is pulled (its daemon killed) or
// unmounted lazily at one moment of a job of the real vantrel and the real sorbin. The job fails
// saying that the disk went, "runs.json" keeps what the run left there, and once the stick is back
// a restart ends with exactly one output, under its short name, and one record, nothing else on
// the stick, no note left, and no name ever said to be taken.
TEST_P(StickPulledTest, StickPutBackEndsWithOneOutputAndNothingLeftOnIt)
{
    // The run is held at the moment by a test hook.
    SKIP_WITHOUT_TEST_HOOKS();
    const PullCase &c = GetParam();
    crashharness::Harness harness;
    ASSERT_TRUE(harness.isReady());
    const QString root = testsupport::newTempDir();
    pipelinetest::ExfatStick stick(root + QStringLiteral("stick.img"), root + QStringLiteral("课程 视频"));
    if (!stick.refusal().isEmpty())
        GTEST_SKIP() << stick.refusal().toStdString();
    const crashharness::Scene scene = harness.seed(root, {c.mode});
    ASSERT_EQ(scene.jobs.size(), 1u);
    const QString mark = root + QStringLiteral("paused");
    std::unique_ptr<QProcess> program = harness.start(scene, QString(), QString(),
                                                      QString::fromLatin1(c.moment) + QStringLiteral(",failed"), mark);
    ASSERT_TRUE(testsupport::waitUntil([&]() { return testsupport::readAll(mark).startsWith(c.moment); }, 60000))
        << "never reached " << c.moment << ": " << program->readAll().constData();
    ASSERT_TRUE(c.killDaemon ? stick.killDaemon() : stick.unmountLazily());
    QFile::remove(mark);

    // The job fails; every later hold at the moment is let go.
    QString error;
    QElapsedTimer timer;
    timer.start();
    while (error.isEmpty() && program->state() != QProcess::NotRunning && timer.elapsed() < 90000) {
        const QByteArray text = testsupport::readAll(mark);
        if (text.startsWith("failed\n"))
            error = QString::fromUtf8(text.mid(7));
        if (!text.isEmpty())
            QFile::remove(mark);
        program->waitForFinished(20);
    }
    EXPECT_TRUE(error.contains(QStringLiteral("被移除或卸载"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QDir::toNativeSeparators(QDir::cleanPath(scene.videos)))) << error.toStdString();
    program->terminate();
    if (!program->waitForFinished(20000))
        crashharness::Harness::kill(*program);
    EXPECT_EQ(crashharness::Harness::pendingCount(scene), 1);

    // The stick comes back where it was.
    if (c.killDaemon)
        ASSERT_TRUE(stick.unmountLazily());
    ASSERT_TRUE(stick.waitForNoDaemon(20000)) << "the stick is still in use";
    ASSERT_TRUE(stick.mount());

    QString why;
    ASSERT_TRUE(harness.runToEnd(scene, 90000, &why)) << why.toStdString();
    crashharness::expectExactlyOnce(harness.judge(scene));
    const crashharness::Job &job = scene.jobs.front();
    EXPECT_TRUE(QFileInfo(scene.videos + job.shortName).isFile()) << "no output under the short name";
    EXPECT_FALSE(QFileInfo::exists(scene.videos + job.videoKey)) << "the output kept its long name";
    const QStringList taken = logLinesWith(scene.data, QStringLiteral("is taken"));
    EXPECT_TRUE(taken.isEmpty()) << taken.join(QLatin1Char('\n')).toStdString();
    QValue runs;
    ASSERT_TRUE(QJsonFile::read(scene.data + QStringLiteral("runs.json"), runs));
    EXPECT_EQ(jsonSize(jsonMember(runs, QStringLiteral("runs"))), 0) << toStyledByteArray(runs, true).constData();
    EXPECT_EQ(jsonSize(jsonMember(runs, QStringLiteral("outputs"))), 0) << toStyledByteArray(runs, true).constData();
}

INSTANTIATE_TEST_SUITE_P(Pulls, StickPulledTest, ::testing::Values(
    PullCase {"PulledWhileEncrypting", "encrypting", true, 7},
    PullCase {"PulledOnceVerified", "verified", true, 8},
    PullCase {"PulledOnceMovedOut", "moved", true, 7},
    PullCase {"UnmountedWhileEncrypting", "encrypting", false, 8},
    PullCase {"UnmountedOnceVerified", "verified", false, 7},
    PullCase {"UnmountedOnceMovedOut", "moved", false, 8},
    // The instant sorbin ends, and each step of the finishing after it.
    PullCase {"PulledAsSorbinEnds", "ended", true, 7},
    PullCase {"PulledAsSorbinEndsReencoding", "ended", true, 8},
    PullCase {"UnmountedAsSorbinEnds", "ended", false, 7},
    PullCase {"UnmountedAsSorbinEndsReencoding", "ended", false, 8},
    PullCase {"PulledBeforeTheRecord", "finishing", true, 8},
    PullCase {"UnmountedBeforeTheRecord", "finishing", false, 7},
    PullCase {"PulledBetweenRecordAndRename", "recorded", true, 7},
    PullCase {"PulledBetweenRecordAndRenameReencoding", "recorded", true, 8},
    PullCase {"UnmountedBetweenRecordAndRename", "recorded", false, 7},
    PullCase {"UnmountedBetweenRecordAndRenameReencoding", "recorded", false, 8}),
    [](const ::testing::TestParamInfo<PullCase> &info) { return std::string(info.param.name); });

class RealVantrelKindTest : public ::testing::TestWithParam<testsupport::MediaKind>
{
};

// The real vantrel with the videos teachers really bring, in fast and high-strength mode: each
// job ends done, once, with its output and record, and nothing else is left. A high-strength
// output is only recorded when its pictures and its sound are the source's.
TEST_P(RealVantrelKindTest, EveryJobEndsDoneOnceWithItsOutput)
{
    const testsupport::MediaKind &kind = GetParam();
    const QString clip = testsupport::makeMediaKind(kind);
    ASSERT_FALSE(clip.isEmpty()) << kind.what;
    crashharness::Harness harness;
    ASSERT_TRUE(harness.isReady());
    const crashharness::Scene scene = harness.seed(testsupport::newTempDir(), {7, 8}, QString(), clip);
    QString why;
    ASSERT_TRUE(harness.runToEnd(scene, 180000, &why)) << kind.what << ": " << why.toStdString();
    crashharness::expectExactlyOnce(harness.judge(scene));
    EXPECT_EQ(crashharness::Harness::recordCount(scene), 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealVantrelKindTest,
    ::testing::Values(*testsupport::findMediaKind(QStringLiteral("phone60_rot90")),
                      *testsupport::findMediaKind(QStringLiteral("recorder_flv")),
                      *testsupport::findMediaKind(QStringLiteral("camera_m2ts")),
                      *testsupport::findMediaKind(QStringLiteral("slides05")),
                      *testsupport::findMediaKind(QStringLiteral("short_sound")),
                      *testsupport::findMediaKind(QStringLiteral("trim_long")),
                      *testsupport::findMediaKind(QStringLiteral("late_mov"))),
    [](const ::testing::TestParamInfo<testsupport::MediaKind> &info) { return std::string(info.param.name); });
