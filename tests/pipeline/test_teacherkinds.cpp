// Every kind of video a teacher brings, through the whole road (pool, probe, authorization
// code from the local server, the real sorbin over the real pipe or the real ffmpeg of the Web
// mode) in each mode a teacher picks: the job ends done with an output that plays whole, or is
// refused with a reason the teacher can act on. A job that ends done with a broken output fails
// with the kind, the mode and the numbers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "cglobal.h"
#include "mediakinds.h"
#include "pipelinehelpers.h"
#include "qdtaconfig.h"
#include "qdtavideo.h"
#include "qfilework.h"
#include "qframemodel.h"
#include "qrecords.h"
#include "qworkpool.h"
#include "testsupport.h"

namespace
{
    // Frames a re-encode may gain or lose over the pictures, at the source's rate.
    const int AllowedFrames = 2;
    // Frames a Web playlist may show more or fewer than a player shows of the source.
    const int AllowedWebFrames = 2;
    // Seconds a Web playlist's total may be off the source's length.
    const double AllowedPlaylistSeconds = 1.0;
    // Seconds the sound may be off beyond the allowed frames (encoder priming, packet sizes).
    const double AllowedSoundSeconds = 0.1;
    // Rounding of the times ffprobe prints.
    const double Rounding = 0.001;
    // Where a re-encoded stream must begin.
    const double LatestStart = 0.1;
    // The slides carry a minute of sound; a re-encode of it takes a while on a busy machine.
    const int JobBoundMs = 480000;

    const char *const CourseId = "12";
    // The course's key base as the local platform server hands it out.
    const char *const CourseKeyBase = "demo-key-12";

    enum class Mode
    {
        Fast7,       // stream cipher over the source bytes
        Reencode8,   // re-encode with frame encryption
        WebCopy,     // Web "无需转码"
        WebOriginal, // Web "原始": transcoded at the source's quality
    };

    const char *modeName(Mode mode)
    {
        switch (mode)
        {
        case Mode::Fast7: return "fast7";
        case Mode::Reencode8: return "reencode8";
        case Mode::WebCopy: return "web_copy";
        case Mode::WebOriginal: return "web_original";
        }
        return "?";
    }

    struct KindCase
    {
        testsupport::MediaKind kind;
        Mode mode;
        // A text the job's error may hold instead of completing; empty: it must complete.
        const char *refusal;
    };

    void PrintTo(const KindCase &c, std::ostream *os)
    {
        *os << c.kind.name << " in " << modeName(c.mode);
    }

    // Kinds a mode may turn down, with the words the teacher is told; every other case must
    // end done.
    struct Refusal
    {
        const char *kind;
        Mode mode;
        const char *words;
    };
    const std::vector<Refusal> AllowedRefusals {};

    const char *allowedRefusal(const testsupport::MediaKind &kind, Mode mode)
    {
        for (const Refusal &r : AllowedRefusals)
            if (qstrcmp(r.kind, kind.name) == 0 && r.mode == mode)
                return r.words;
        return "";
    }

    std::vector<KindCase> allCases()
    {
        std::vector<KindCase> cases;
        for (const testsupport::MediaKind &kind : testsupport::mediaKinds())
            for (Mode mode : {Mode::Fast7, Mode::Reencode8, Mode::WebCopy, Mode::WebOriginal})
                cases.push_back({kind, mode, allowedRefusal(kind, mode)});
        return cases;
    }

    std::string caseName(const ::testing::TestParamInfo<KindCase> &info)
    {
        return std::string(info.param.kind.name) + "_" + modeName(info.param.mode);
    }

    QString vepOpen()
    {
        return QStringLiteral(PIPELINE_VEPOPEN);
    }

    // The ".vep" opened by the helper program: `what` "video" or "plain".
    QString openVep(const QString &vep, const QString &keyText, const char *what, QString *why)
    {
        const QString out = testsupport::newTempDir() + QStringLiteral("opened.%1").arg(QLatin1String(what));
        QByteArray said;
        if (!pipelinetest::runTool(vepOpen(), {QLatin1String(what), vep, keyText, out}, &said))
        {
            *why = QString::fromUtf8(said);
            return QString();
        }
        return out;
    }

    // The playlist's segments and the seconds it gives them in all.
    QStringList playlistSegments(const QString &playlist, double *seconds)
    {
        QStringList segments;
        *seconds = 0.0;
        for (const QString &line : QString::fromUtf8(testsupport::readAll(playlist)).split(QLatin1Char('\n')))
        {
            if (line.startsWith(QLatin1String("#EXTINF:")))
                *seconds += line.mid(8).section(QLatin1Char(','), 0, 0).toDouble();
            else if (!line.trimmed().isEmpty() && !line.startsWith(QLatin1Char('#')))
                segments << line.trimmed();
        }
        return segments;
    }

    QString span(const testsupport::StreamFacts *s)
    {
        return !s ? QStringLiteral("none")
                  : QStringLiteral("%1..%2 s (%3 s, %4 packets)").arg(s->start, 0, 'f', 3).arg(s->end, 0, 'f', 3)
                        .arg(s->length(), 0, 'f', 3).arg(s->packets);
    }

    // The samples a sound coder puts before the first heard one: one frame of AAC or MP3.
    double primingSeconds(const testsupport::StreamFacts &sound)
    {
        if (sound.sampleRate <= 0)
            return 0.0;
        if (sound.codec == QLatin1String("aac"))
            return 1024.0 / sound.sampleRate;
        if (sound.codec == QLatin1String("mp3"))
            return 1152.0 / sound.sampleRate;
        return 0.0;
    }

    struct JobOutcome
    {
        bool ended = false;
        bool completed = false;
        QString error;
        std::shared_ptr<QDtaVideo> video;
    };

    // One job through a pool of its own, as the main window runs it.
    JobOutcome runJob(const QString &dataFolder, const QString &source, const QDtaConfig &config)
    {
        std::mutex mutex;
        JobOutcome outcome;
        bool failed = false;
        QWorkPool pool;
        pool.setFilePath(dataFolder + QStringLiteral("work.json"));
        QObject::connect(&pool, &QWorkPool::addItem, [&](QFileWork *work) {
            QObject::connect(work, &QFileWork::signal_error, [&](const QString &message) {
                std::lock_guard<std::mutex> lock(mutex);
                outcome.error = message;
                failed = true;
            });
        });
        QObject::connect(&pool, &QWorkPool::completeItem, [&](qlonglong) {
            std::lock_guard<std::mutex> lock(mutex);
            outcome.completed = true;
        });
        pool.start(1);
        const std::shared_ptr<QFileWork> work = pool.addWork(source, config);
        outcome.video = work ? work->video() : nullptr;
        outcome.ended = testsupport::waitUntil([&]() {
            std::lock_guard<std::mutex> lock(mutex);
            return outcome.completed || failed;
        }, JobBoundMs);
        pool.stop();
        std::lock_guard<std::mutex> lock(mutex);
        return outcome;
    }
}

class TeacherKindsTest : public ::testing::TestWithParam<KindCase>
{
protected:
    void SetUp() override
    {
        m_dir = testsupport::newTempDir();
        // A data folder of the case's own: records, pending work and the slice folder.
        qputenv("VANTREL_DATA_DIR", QFile::encodeName(m_dir + QStringLiteral("data")));
        CGlobal::initPath();
        QRecords::instance()->reopen();
        QFrameModel::setProgramPath(pipelinetest::realSorbin());
    }

    void TearDown() override
    {
        qunsetenv("VANTREL_DATA_DIR");
        CGlobal::initPath();
    }

    // The mode 7 output deciphers to the source's very bytes.
    void expectFastOutput(const QString &output, const QByteArray &source, const QString &keyText)
    {
        QString why;
        const QString plain = openVep(output, keyText, "plain", &why);
        ASSERT_FALSE(plain.isEmpty()) << "the output's package block is not whole: " << why.toStdString();
        const QByteArray bytes = testsupport::readAll(plain);
        EXPECT_EQ(bytes.size(), source.size()) << "deciphered bytes against the source's";
        EXPECT_TRUE(bytes == source) << "the deciphered output differs from the source";
        report(QStringLiteral("%1 bytes deciphered, %2").arg(bytes.size()).arg(bytes == source ? "equal" : "DIFFERENT"));
    }

    // The mode 8 output plays whole from 0, at the shown size, with its sound.
    void expectReencodedOutput(const QString &output, const testsupport::MediaKind &kind, const QString &keyText)
    {
        QString why;
        const QString video = openVep(output, keyText, "video", &why);
        ASSERT_FALSE(video.isEmpty()) << "the output's package block is not whole: " << why.toStdString();
        const testsupport::MediaFacts facts = testsupport::probeMedia(video, keyText);
        ASSERT_TRUE(facts.ok) << "ffprobe can't read the output with its key: " << facts.error.toStdString();
        const testsupport::StreamFacts *pictures = facts.first(QStringLiteral("video"));
        const testsupport::StreamFacts *sound = facts.first(QStringLiteral("audio"));
        const int frames = testsupport::countShownFrames(video, keyText);
        report(QStringLiteral("video %1, %2 frames (source %3 s, %4 frames), sound %5 (source %6 s), shown %7x%8 (source %9x%10)")
                   .arg(span(pictures)).arg(frames).arg(kind.videoSeconds).arg(kind.shownFrames).arg(span(sound))
                   .arg(kind.audioSeconds).arg(facts.shownWidth()).arg(facts.shownHeight()).arg(kind.shownWidth)
                   .arg(kind.shownHeight));

        const double frame = 1.0 / kind.fps;
        ASSERT_NE(pictures, nullptr) << "the output has no pictures";
        EXPECT_LT(pictures->start, LatestStart) << "the pictures begin late: " << span(pictures).toStdString();
        EXPECT_NEAR(pictures->length(), kind.videoSeconds, AllowedFrames * frame + Rounding)
            << "the pictures last " << span(pictures).toStdString() << ", the source's " << kind.videoSeconds << " s";
        EXPECT_EQ(facts.shownWidth(), kind.shownWidth) << "shown width";
        EXPECT_EQ(facts.shownHeight(), kind.shownHeight) << "shown height";
        if (kind.audioSeconds > 0)
        {
            ASSERT_NE(sound, nullptr) << "the source has sound, the output none";
            EXPECT_LT(sound->start, LatestStart) << "the sound begins late: " << span(sound).toStdString();
            EXPECT_NEAR(sound->length(), kind.audioSeconds, AllowedSoundSeconds + AllowedFrames * frame + Rounding)
                << "the sound lasts " << span(sound).toStdString() << ", the source's " << kind.audioSeconds << " s";
        }
    }

    // The playlist shows every frame a player shows of the source, as long, upright, with the
    // sound beside the pictures.
    void expectPlaylist(const QString &playlist, const testsupport::MediaKind &kind)
    {
        ASSERT_TRUE(QFileInfo(playlist).isFile()) << "no playlist at " << playlist.toStdString();
        double seconds = 0.0;
        const QStringList segments = playlistSegments(playlist, &seconds);
        ASSERT_FALSE(segments.isEmpty()) << "the playlist lists no segment";
        for (const QString &segment : segments)
            EXPECT_TRUE(QFileInfo(QFileInfo(playlist).absolutePath() + QLatin1Char('/') + segment).isFile())
                << "a listed segment is missing: " << segment.toStdString();
        const testsupport::MediaFacts facts = testsupport::probeMedia(playlist);
        ASSERT_TRUE(facts.ok) << "ffprobe can't read the playlist: " << facts.error.toStdString();
        const testsupport::StreamFacts *pictures = facts.first(QStringLiteral("video"));
        const testsupport::StreamFacts *sound = facts.first(QStringLiteral("audio"));
        const int frames = testsupport::countShownFrames(playlist);
        report(QStringLiteral("playlist %1 s in %2 segments, video %3, %4 frames (source %5 s, %6 frames), sound %7 (source %8 s), "
                              "shown %9x%10")
                   .arg(seconds, 0, 'f', 3).arg(segments.size()).arg(span(pictures)).arg(frames).arg(kind.videoSeconds)
                   .arg(kind.shownFrames).arg(span(sound)).arg(kind.audioSeconds).arg(facts.shownWidth())
                   .arg(facts.shownHeight()));

        ASSERT_NE(pictures, nullptr) << "the segments hold no pictures";
        // Where the sound outlasts the pictures a player holds the last one: segments may
        // repeat it to carry the sound.
        const int held = kind.audioSeconds > kind.videoSeconds
            ? int(std::ceil((kind.audioSeconds - kind.videoSeconds) * kind.fps)) : 0;
        EXPECT_TRUE(frames >= kind.shownFrames - AllowedWebFrames && frames <= kind.shownFrames + held + AllowedWebFrames)
            << "the segments show " << frames << " frames, a player shows " << kind.shownFrames << " of the source"
            << (held ? " (and holds the last for " + std::to_string(held) + " more)" : std::string());
        // Not shorter than the pictures, not longer than the longest stream of the source.
        const double longest = std::max(kind.videoSeconds, kind.audioSeconds);
        EXPECT_GE(seconds, kind.videoSeconds - AllowedPlaylistSeconds)
            << "the playlist gives " << seconds << " s, the source's pictures " << kind.videoSeconds << " s";
        EXPECT_LE(seconds, longest + AllowedPlaylistSeconds)
            << "the playlist gives " << seconds << " s, the source lasts " << longest << " s";
        EXPECT_EQ(facts.shownWidth(), kind.shownWidth) << "shown width";
        EXPECT_EQ(facts.shownHeight(), kind.shownHeight) << "shown height";
        if (kind.audioSeconds > 0)
        {
            ASSERT_NE(sound, nullptr) << "the source has sound, the segments none";
            // A segment keeps the sound's priming (the coder's first frame, which a player
            // does not hear): the sound may lead by that much more.
            const double halfFrame = 0.5 / kind.fps + Rounding;
            const double lead = pictures->start - sound->start;
            EXPECT_TRUE(lead >= -halfFrame && lead <= halfFrame + primingSeconds(*sound))
                << "pictures and sound begin " << lead << " s apart (allowed " << halfFrame << " s, priming "
                << primingSeconds(*sound) << " s): video " << span(pictures).toStdString() << ", sound "
                << span(sound).toStdString();
            EXPECT_NEAR(sound->length(), kind.audioSeconds, AllowedSoundSeconds + AllowedFrames / kind.fps + Rounding)
                << "the sound lasts " << span(sound).toStdString() << ", the source's " << kind.audioSeconds << " s";
        }
    }

    // One line of what was measured, in the test's output, for reading a run of the table.
    void report(const QString &line)
    {
        const KindCase &c = GetParam();
        std::printf("[measured] %s %s: %s\n", c.kind.name, modeName(c.mode), line.toUtf8().constData());
        std::fflush(stdout);
    }

    QString m_dir;
};

TEST_P(TeacherKindsTest, JobEndsDoneWithAWholeOutputOrARefusalToActOn)
{
    const KindCase &c = GetParam();
    const testsupport::MediaKind &kind = c.kind;
    SCOPED_TRACE(QStringLiteral("%1 (%2) in mode %3").arg(QLatin1String(kind.name), QString::fromUtf8(kind.what),
                                                          QLatin1String(modeName(c.mode))).toStdString());
    const QString clip = testsupport::makeMediaKind(kind);
    ASSERT_FALSE(clip.isEmpty()) << "ffmpeg could not make the clip";
    pipelinetest::SignedIn signedIn;
    ASSERT_NE(signedIn.server(), nullptr) << "the local platform server did not start";
    ASSERT_TRUE(QFileInfo(pipelinetest::realSorbin()).isExecutable()) << "sorbin is not built";

    const QString videos = m_dir + QStringLiteral("我的 视频/");
    const QString name = QStringLiteral("第1课 %1.%2").arg(QLatin1String(kind.name), kind.suffix);
    const QString source = pipelinetest::copyFile(clip, videos, name);
    ASSERT_FALSE(source.isEmpty());
    const QByteArray sourceBytes = testsupport::readAll(source);

    QDtaConfig config;
    if (c.mode == Mode::WebCopy || c.mode == Mode::WebOriginal)
    {
        // As the settings dialog gives them: the first Web choice copies, "原始" transcodes
        // without a quality option.
        const auto &choices = QDtaConfig::webQualityChoices();
        const int index = c.mode == Mode::WebCopy ? 0 : 1;
        ASSERT_GT(choices.size(), index);
        ASSERT_EQ(choices.at(index).label, index == 0 ? QStringLiteral("无需转码") : QStringLiteral("原始"));
        config = pipelinetest::config(4, QLatin1String(CourseId));
        config.setAutoConvert(index != 0);
        config.setWebQuality(choices.at(index).value);
    }
    else
    {
        config = pipelinetest::config(c.mode == Mode::Fast7 ? 7 : 8, QLatin1String(CourseId));
    }

    const JobOutcome outcome = runJob(m_dir + QStringLiteral("data/"), source, config);
    ASSERT_TRUE(outcome.ended) << "the job did not end within " << JobBoundMs / 1000 << " s";
    ASSERT_TRUE(outcome.video);
    EXPECT_TRUE(testsupport::readAll(source) == sourceBytes) << "the source was changed";

    const QString refusal = QString::fromUtf8(c.refusal);
    if (!outcome.completed)
    {
        report(QStringLiteral("refused: %1").arg(outcome.error));
        if (refusal.isEmpty())
            FAIL() << "the job failed: " << outcome.error.toStdString();
        EXPECT_TRUE(outcome.error.contains(refusal))
            << "refused without naming \"" << c.refusal << "\": " << outcome.error.toStdString();
        return;
    }
    EXPECT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();

    const QString keyText = QString::fromStdString(QFrameModel::mixKey(CourseKeyBase, CourseId));
    switch (c.mode)
    {
    case Mode::Fast7:
    case Mode::Reencode8:
    {
        const QString output = videos + QFileInfo(name).completeBaseName() + QStringLiteral(".vep");
        ASSERT_TRUE(QFileInfo(output).isFile()) << "no output at " << output.toStdString();
        EXPECT_TRUE(QDir(videos).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden).isEmpty())
            << "a temporary output was left";
        if (c.mode == Mode::Fast7)
            expectFastOutput(output, sourceBytes, keyText);
        else
            expectReencodedOutput(output, kind, keyText);
        break;
    }
    case Mode::WebCopy:
    case Mode::WebOriginal:
        expectPlaylist(CGlobal::slicePath() + QString::number(outcome.video->id()) + QLatin1Char('/')
                           + outcome.video->videoKey(),
                       kind);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKindEveryMode, TeacherKindsTest, ::testing::ValuesIn(allCases()), caseName);
