// Web mode without transcoding: what is copied plays frame for frame and whole in a browser,
// what would not is transcoded with the reason on its row, and a full data disk is named. A
// transcode holds the last picture while the sound goes on, and only then.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <QDir>
#include <QMap>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "cglobal.h"
#include "mediakinds.h"
#include "qbase.h"
#include "qdtaconfig.h"
#include "qdtavideo.h"
#include "quser.h"
#include "qwebmodel.h"
#include "testsupport.h"
#include "uexception.h"

namespace
{
    const char *const TranscodedNote = "浏览器无法直接播放，已自动转码";
    const char *const OriginalHint = "选择“原始”";

    struct StageResult
    {
        bool ok = false;
        QString message;
        QStringList notes;
    };

    // ffprobe's csv answer, one trimmed line each, blank lines and trailing commas left out.
    QStringList ffprobe(const QStringList &arguments)
    {
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"), QStringList {QStringLiteral("-v"), QStringLiteral("error")} << arguments);
        if (!probe.waitForFinished(60000))
            return {QStringLiteral("ffprobe did not end")};
        QStringList lines;
        for (QString line : QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n')))
        {
            line = line.trimmed();
            while (line.endsWith(QLatin1Char(',')))
                line.chop(1);
            if (!line.isEmpty())
                lines << line;
        }
        return lines;
    }

    QStringList videoFacts(const QString &path, const char *entries)
    {
        QStringList lines = ffprobe({QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                     QString::fromLatin1(entries), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
        // A segment lists its streams under its program too.
        lines.removeDuplicates();
        return lines;
    }

    double formatDuration(const QString &path)
    {
        const QStringList lines = ffprobe({QStringLiteral("-show_entries"), QStringLiteral("format=duration"),
                                           QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
        return lines.isEmpty() ? -1.0 : lines.first().toDouble();
    }

    // Frames of the segment's first video stream, in the order it shows them, that don't come
    // after the frame before (or carry no time at all).
    int framesOutOfOrder(const QString &segment, int *frames)
    {
        const QStringList times = ffprobe({QStringLiteral("-select_streams"), QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                           QStringLiteral("frame=pts"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), segment});
        int wrong = 0;
        qint64 previous = 0;
        for (int i = 0; i < times.size(); ++i)
        {
            bool number = false;
            const qint64 pts = times.at(i).toLongLong(&number);
            if (!number || (i > 0 && pts <= previous))
                ++wrong;
            previous = pts;
        }
        *frames = times.size();
        return wrong;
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
            else if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
                segments << line;
        }
        return segments;
    }

    // Small clips; x264's fastest preset gives "Constrained Baseline" (or "Main" with B frames),
    // so that a segment's profile tells a copy from the stage's own transcode ("High").
    QString lavfiClip(const QString &name, const char *size, int seconds, const QStringList &extra)
    {
        QStringList arguments {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("testsrc=size=%1:rate=25:duration=%2").arg(QLatin1String(size)).arg(seconds)};
        return testsupport::makeClip(name, arguments << extra);
    }

    QString clipBFramesAviPcm()
    {
        return lavfiClip(QStringLiteral("h264-bframes-pcm-160x120-8s.avi"), "160x120", 8,
            testsupport::strings({"-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-c:v", "libx264", "-preset", "ultrafast",
                     "-bf", "2", "-profile:v", "main", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest"}));
    }

    QString clipAviPcmNoBFrames()
    {
        return lavfiClip(QStringLiteral("h264-nobframes-pcm-160x120-8s.avi"), "160x120", 8,
            testsupport::strings({"-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-c:v", "libx264", "-preset", "ultrafast",
                     "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest"}));
    }

    QString clipPictures()
    {
        return lavfiClip(QStringLiteral("h264-pictures-320x180-8s.mp4"), "320x180", 8,
            testsupport::strings({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
    }

    QString clipBFramesMp4()
    {
        return lavfiClip(QStringLiteral("h264-bframes-aac-320x180-8s.mp4"), "320x180", 8,
            testsupport::strings({"-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-c:v", "libx264", "-preset", "ultrafast",
                     "-bf", "2", "-profile:v", "main", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}));
    }

    // An MP4's pictures copied into AVI beside MP3 at 44.1 kHz, as a converter makes them.
    QString clipMp3AviFromMp4()
    {
        const QString pictures = clipPictures();
        return pictures.isEmpty() ? QString() : testsupport::makeClip(QStringLiteral("h264-mp3-44k-from-mp4-320x180-8s.avi"),
            QStringList {QStringLiteral("-i"), pictures} << testsupport::strings({"-f", "lavfi", "-i",
            "sine=frequency=440:duration=8:sample_rate=44100", "-c:v", "copy", "-c:a", "libmp3lame", "-shortest"}));
    }

    // The pictures shown turned by ffmpeg's "rotate" tag (the degrees ffprobe then reports).
    QString clipRotated(int degrees)
    {
        const QString pictures = clipPictures();
        return pictures.isEmpty() ? QString() : testsupport::makeClip(QStringLiteral("h264-320x180-rotate%1-8s.mp4").arg(degrees),
            {QStringLiteral("-i"), pictures, QStringLiteral("-c"), QStringLiteral("copy"),
             QStringLiteral("-metadata:s:v:0"), QStringLiteral("rotate=%1").arg(degrees)});
    }

    // The pictures with the track's display matrix set to a, b, c, d (16.16, as in the file).
    QString clipWithMatrix(const QString &name, qint32 a, qint32 b, qint32 c, qint32 d)
    {
        const QString target = testsupport::cacheDir() + name;
        if (QFileInfo::exists(target))
            return target;
        QByteArray data = testsupport::readAll(clipPictures());
        const int box = data.indexOf("tkhd");
        if (data.isEmpty() || box < 4)
            return QString();
        const int version = static_cast<unsigned char>(data.at(box + 4));
        // version and flags, times, track, reserved, duration, reserved, layer, group, volume, reserved
        const int matrix = box + 4 + 4 + (version == 1 ? 32 : 20) + 8 + 8;
        const qint32 values[9] = {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
        for (int i = 0; i < 9; ++i)
        {
            const quint32 v = static_cast<quint32>(values[i]);
            for (int k = 0; k < 4; ++k)
                data[matrix + 4 * i + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xff);
        }
        const QString part = target + QStringLiteral(".part%1").arg(::getpid());
        if (!testsupport::writeAll(part, data) || !QFile::rename(part, target))
            QFile::remove(part);
        return QFileInfo::exists(target) ? target : QString();
    }

    struct CopyCase
    {
        const char *name;
        QString (*clip)();
        const char *facts; // profile,width,height of every segment's video
        const char *note;  // in the row's note; empty: copied, no note
    };

    void PrintTo(const CopyCase &c, std::ostream *os)
    {
        *os << c.name;
    }
}

class BrowserCopyTest : public ::testing::Test
{
protected:
    testsupport::FreshFolders m_folders;

    void SetUp() override
    {
        CGlobal::init();
        QUser::instance()->setTeacherId(12);
        qunsetenv("VANTREL_FFMPEG");
        m_sourceDir = testsupport::newTempDir() + QStringLiteral("videos/");
        QDir().mkpath(m_sourceDir);
    }

    void TearDown() override
    {
        qunsetenv("VANTREL_FFMPEG");
        if (m_ownDataFolder)
        {
            qunsetenv("VANTREL_DATA_DIR");
            CGlobal::initPath();
        }
    }

    // Puts the data folder (and so the slice folder) on `folder`.
    void useDataFolder(const QString &folder)
    {
        qputenv("VANTREL_DATA_DIR", QFile::encodeName(folder));
        CGlobal::initPath();
        m_ownDataFolder = true;
    }

    QString addSource(const QString &clip, const QString &name)
    {
        EXPECT_FALSE(clip.isEmpty()) << "test clip could not be made";
        const QString path = m_sourceDir + name;
        EXPECT_TRUE(QFile::copy(clip, path));
        return path;
    }

    // A probed mode-4 job of `path`, "无需转码" unless `convert`.
    std::shared_ptr<QDtaVideo> makeVideo(const QString &path, bool convert = false, const QString &quality = QString())
    {
        QDtaConfig config;
        config.setEncryptType(4);
        config.setCourseId(QStringLiteral("345"));
        config.setAutoConvert(convert);
        config.setWebQuality(quality);
        static qint64 lastId = 1710000000000LL;
        auto video = std::make_shared<QDtaVideo>(++lastId, path, config);
        video->probeMedia();
        return video;
    }

    // Runs the stage on a thread of its own, as the work pool does, with the notes it sends.
    StageResult runStage(QWebModel &model)
    {
        auto notes = std::make_shared<std::pair<std::mutex, QStringList>>();
        QObject::connect(&model, &QBase::signal_note, [notes](const QString &note) {
            std::lock_guard<std::mutex> lock(notes->first);
            notes->second << note;
        });
        auto future = std::async(std::launch::async, [&model]() {
            StageResult result;
            try {
                model.run();
                result.ok = true;
            } catch (const UException &e) {
                result.message = e.qMessage();
            } catch (...) {
                result.message = QStringLiteral("unexpected exception");
            }
            return result;
        });
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        {
            model.stop();
            ADD_FAILURE() << "stage did not end";
        }
        StageResult result = future.get();
        std::lock_guard<std::mutex> lock(notes->first);
        result.notes = notes->second;
        return result;
    }

    void installFake(const QByteArray &body)
    {
        const QString dir = testsupport::newTempDir();
        const QString path = dir + QStringLiteral("ffmpeg");
        ASSERT_TRUE(testsupport::writeAll(path, "#!/bin/bash\nout=\"${@: -1}\"\n" + body + "\n"));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("VANTREL_FFMPEG", QFile::encodeName(path));
    }

    QString m_sourceDir;
    bool m_ownDataFolder = false;
};

class BrowserCopyCaseTest : public BrowserCopyTest, public ::testing::WithParamInterface<CopyCase>
{
};

// Every segment shows its frames in order, the playlist lasts as long as the source, and the
// segments are the source's own pictures where a copy plays right, the stage's transcode
// (with the reason on the row) where it would not.
TEST_P(BrowserCopyCaseTest, SegmentsPlayFrameForFrameAndWholeWithRealFfmpeg)
{
    const CopyCase &c = GetParam();
    const QString clip = c.clip();
    ASSERT_FALSE(clip.isEmpty()) << "test clip could not be made";
    const QString source = addSource(clip, QStringLiteral("lesson.%1").arg(QFileInfo(clip).suffix()));
    auto video = makeVideo(source);
    ASSERT_EQ(video->codec(), QDtaVideo::CodecH264);
    QWebModel model(video);
    const StageResult result = runStage(model);
    ASSERT_TRUE(result.ok) << result.message.toStdString();

    const QString why = QString::fromUtf8(c.note);
    if (why.isEmpty())
    {
        EXPECT_TRUE(result.notes.isEmpty()) << result.notes.join(QLatin1Char('|')).toStdString();
    }
    else
    {
        ASSERT_EQ(result.notes.size(), 1);
        EXPECT_TRUE(result.notes.first().contains(why)) << result.notes.first().toStdString();
        EXPECT_TRUE(result.notes.first().endsWith(QString::fromUtf8(TranscodedNote))) << result.notes.first().toStdString();
    }

    double seconds = 0.0;
    const QString folder = model.sliceFolder();
    const QStringList segments = playlistSegments(folder + video->videoKey(), &seconds);
    ASSERT_FALSE(segments.isEmpty());
    EXPECT_NEAR(seconds, formatDuration(source), 0.5);
    int frames = 0;
    for (const QString &segment : segments)
    {
        SCOPED_TRACE(segment.toStdString());
        EXPECT_EQ(videoFacts(folder + segment, "stream=profile,width,height"), QStringList {QString::fromUtf8(c.facts)});
        int shown = 0;
        EXPECT_EQ(framesOutOfOrder(folder + segment, &shown), 0);
        frames += shown;
    }
    // 25 frames a second, give or take the two a transcode may repeat.
    EXPECT_NEAR(frames, 25 * formatDuration(source), 3);
    EXPECT_FALSE(QFileInfo::exists(model.transcodeTarget()));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BrowserCopyCaseTest,
    ::testing::Values(
        CopyCase {"PlainMp4WithBFramesIsCopied", &clipBFramesMp4, "Main,320,180", ""},
        CopyCase {"AviWithoutBFramesIsCopied", &clipAviPcmNoBFrames, "Constrained Baseline,160,120", ""},
        CopyCase {"BFramesInAviAreTranscoded", &clipBFramesAviPcm, "High,160,120", "AVI格式不记录B帧的显示时间"},
        CopyCase {"Mp3AviFromMp4PicturesIsTranscoded", &clipMp3AviFromMp4, "High,320,180", "AVI格式中的帧时长与帧间隔不符"},
        CopyCase {"Turned90IsTranscodedUpright", [] { return clipRotated(90); }, "High,180,320", "画面带有90度旋转"},
        CopyCase {"Turned180IsTranscodedUpright", [] { return clipRotated(180); }, "High,320,180", "画面带有180度旋转"},
        CopyCase {"Turned270IsTranscodedUpright", [] { return clipRotated(270); }, "High,180,320", "画面带有270度旋转"}),
    [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

// The note names the angle of the display matrix as ffprobe reports it (a negative one from
// 360), whichever signs and scale the matrix is written with; a mirrored one says so.
TEST_F(BrowserCopyTest, NoteNamesTheMatrixAngle)
{
    struct Case
    {
        const char *name;
        qint32 a, b, c, d;
        const char *note;
    };
    const std::vector<Case> cases {
        // ffprobe: rotation=-90, as a phone's portrait recording has it
        {"m-minus90", 0, 1, -1, 0, "画面带有270度旋转，"},
        {"m-plus90", 0, -1, 1, 0, "画面带有90度旋转，"},
        {"m-180", -1, 0, 0, -1, "画面带有180度旋转，"},
        {"m-minus90-scaled", 0, 2, -2, 0, "画面带有270度旋转，"},
        {"m-mirrored", -1, 0, 0, 1, "画面带有镜像翻转"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const QString clip = clipWithMatrix(QStringLiteral("h264-320x180-%1-8s.mp4").arg(QLatin1String(c.name)), c.a, c.b, c.c, c.d);
        ASSERT_FALSE(clip.isEmpty());
        auto video = makeVideo(addSource(clip, QStringLiteral("%1.mp4").arg(QLatin1String(c.name))), false,
                               QStringLiteral("-preset ultrafast"));
        QWebModel model(video);
        const StageResult result = runStage(model);
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        ASSERT_EQ(result.notes.size(), 1);
        EXPECT_TRUE(result.notes.first().contains(QString::fromUtf8(c.note))) << result.notes.first().toStdString();
    }
}

// A copy whose playlist comes out shorter than the source fails; when the source is whole the
// reason names "原始" (a transcode), when the source itself is cut short it does not.
TEST_F(BrowserCopyTest, CopyEndingShortNamesOriginalOnlyForAWholeSource)
{
    // A slicing that times the copy at 2 s.
    installFake("printf '#EXTM3U\\n#EXTINF:2.0,\\nseg0.ts\\n#EXT-X-ENDLIST\\n' > \"$out\"\nprintf ts > seg0.ts");
    const QString whole = addSource(clipBFramesMp4(), QStringLiteral("whole.mp4"));
    const QByteArray bytes = testsupport::readAll(lavfiClip(QStringLiteral("h264-160x120-20s-front-index.mp4"), "160x120", 20,
        testsupport::strings({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"})));
    ASSERT_GT(bytes.size(), 1000);
    const QString cut = m_sourceDir + QStringLiteral("cut.mp4");
    ASSERT_TRUE(testsupport::writeAll(cut, bytes.left(bytes.size() / 2)));
    struct Case
    {
        const char *name;
        QString source;
        bool names;
    };
    for (const Case &c : {Case {"whole source", whole, true}, Case {"source cut short", cut, false}})
    {
        SCOPED_TRACE(c.name);
        auto video = makeVideo(c.source);
        ASSERT_GT(video->totalTime(), 4);
        QWebModel model(video);
        const StageResult result = runStage(model);
        ASSERT_FALSE(result.ok);
        EXPECT_TRUE(result.message.startsWith(QStringLiteral("视频切片不完整：切片总时长2.0秒"))) << result.message.toStdString();
        EXPECT_EQ(result.message.contains(QString::fromUtf8(OriginalHint)), c.names) << result.message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(model.sliceFolder()));
    }
}

namespace
{
    struct FullCase
    {
        const char *name;
        bool convert;
        qint64 leave; // bytes left on the data disk before the run
    };

    void PrintTo(const FullCase &c, std::ostream *os)
    {
        *os << c.name;
    }

    // Noise: x264 can't make it small, so a slicing or a transcode of it fills a small disk.
    QString clipNoise()
    {
        return testsupport::makeClip(QStringLiteral("h264-noise-160x120-3s.mp4"),
            testsupport::strings({"-f", "lavfi", "-i", "nullsrc=size=160x120:rate=25:duration=3,geq=random(1)*255:128:128",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
    }
}

class BrowserCopyFullDiskTest : public BrowserCopyTest, public ::testing::WithParamInterface<FullCase>
{
};

// A data folder on a full disk fails the job with the data folder's reason, not ffmpeg's last
// line, leaves nothing behind, and the same job runs once there is room again.
TEST_P(BrowserCopyFullDiskTest, FullDataDiskIsNamed)
{
    const FullCase &c = GetParam();
    testsupport::Tmpfs disk(16 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why().toStdString();
    useDataFolder(disk.path() + QStringLiteral("data/"));
    const QString source = addSource(clipNoise(), QStringLiteral("noise.mp4"));
    const QByteArray before = testsupport::readAll(source);
    ASSERT_GT(before.size(), 4 * c.leave);
    auto video = makeVideo(source, c.convert, QStringLiteral("-preset ultrafast"));
    QDir().mkpath(CGlobal::slicePath());
    ASSERT_TRUE(disk.fill(c.leave));

    {
        QWebModel model(video);
        const StageResult result = runStage(model);
        ASSERT_FALSE(result.ok);
        const QString expected = QStringLiteral("磁盘空间不足：数据文件夹“%1”所在磁盘已满")
                                     .arg(QDir::toNativeSeparators(QDir::cleanPath(CGlobal::slicePath())));
        EXPECT_TRUE(result.message.startsWith(expected)) << result.message.toStdString();
        EXPECT_FALSE(result.message.contains(QStringLiteral("ffmpeg"))) << result.message.toStdString();
        EXPECT_FALSE(QFileInfo::exists(model.sliceFolder()));
        EXPECT_FALSE(QFileInfo::exists(model.transcodeTarget()));
    }
    EXPECT_EQ(testsupport::readAll(source), before);

    disk.release();
    QWebModel again(video);
    const StageResult result = runStage(again);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_TRUE(testsupport::readAll(again.sliceFolder() + video->videoKey()).startsWith("#EXTM3U"));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, BrowserCopyFullDiskTest,
    ::testing::Values(FullCase {"SlicingOnAFullDisk", false, 0}, FullCase {"SlicingFillsTheDisk", false, 64 * 1024},
                      FullCase {"TranscodeOnAFullDisk", true, 0}, FullCase {"TranscodeFillsTheDisk", true, 64 * 1024}),
    [](const ::testing::TestParamInfo<FullCase> &info) { return std::string(info.param.name); });

namespace
{
    struct KindCase
    {
        const char *kind;
        const char *note; // in the row's note; empty: copied, no note
        bool primed;      // AAC: its first frame, the encoder's priming, plays before the pictures in MPEG-TS
    };

    void PrintTo(const KindCase &c, std::ostream *os)
    {
        *os << c.kind;
    }

    // The first shown time of the segment's first video and first sound, from their packets.
    bool firstTimes(const QString &segment, double *video, double *audio)
    {
        const QStringList lines = ffprobe({QStringLiteral("-show_entries"), QStringLiteral("packet=stream_index,pts_time:stream=index,codec_type"),
                                           QStringLiteral("-of"), QStringLiteral("csv"), segment});
        // ffprobe lists the packets before the streams.
        QMap<QString, QString> types;
        for (const QString &line : lines)
        {
            const QStringList fields = line.split(QLatin1Char(','));
            if (fields.value(0) == QLatin1String("stream") && fields.size() >= 3)
                types.insert(fields.at(1), fields.at(2));
        }
        bool seenVideo = false;
        bool seenAudio = false;
        for (const QString &line : lines)
        {
            const QStringList fields = line.split(QLatin1Char(','));
            if (fields.value(0) != QLatin1String("packet") || fields.size() < 3)
                continue;
            bool timed = false;
            const double at = fields.at(2).toDouble(&timed);
            const QString type = types.value(fields.at(1));
            if (!timed)
                continue;
            if (type == QLatin1String("video"))
            {
                *video = seenVideo ? std::min(*video, at) : at;
                seenVideo = true;
            }
            else if (type == QLatin1String("audio"))
            {
                *audio = seenAudio ? std::min(*audio, at) : at;
                seenAudio = true;
            }
        }
        return seenVideo && seenAudio;
    }
}

namespace
{
    // Where the pictures of `media` first stand still for a second or more, in seconds from
    // its start, and whether they move again; false when they never stand still.
    bool firstFreeze(const QString &media, double *start, bool *ends)
    {
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
        ffmpeg.start(QStringLiteral("ffmpeg"), testsupport::strings({"-nostdin", "-hide_banner", "-nostats", "-i"})
                                                   << media << testsupport::strings({"-map", "0:v:0", "-vf",
                                                      "freezedetect=n=0.003:d=1", "-f", "null", "-"}));
        if (!ffmpeg.waitForFinished(120000))
        {
            ffmpeg.kill();
            ffmpeg.waitForFinished(5000);
            return false;
        }
        const QString said = QString::fromUtf8(ffmpeg.readAll());
        const QRegularExpression startExpr(QStringLiteral("freeze_start: ([0-9.]+)"));
        const QRegularExpressionMatch match = startExpr.match(said);
        if (!match.hasMatch())
            return false;
        *start = match.captured(1).toDouble();
        *ends = said.contains(QLatin1String("freeze_end"));
        return true;
    }
}

// What a player shows of a kind, checked on the stage's segments: every picture of the source
// (and `held` repeats of the last one, carrying the sound on), a playlist as long as the
// source's longest stream, the whole sound, and pictures and sound that start together.
class BrowserKindSegmentsTest : public BrowserCopyTest
{
protected:
    void expectSegmentsShowTheKind(const QWebModel &model, const QDtaVideo &video, const QString &source,
                                   const testsupport::MediaKind &kind, bool primed, int held, int allowedFrames)
    {
        double seconds = 0.0;
        const QString folder = model.sliceFolder();
        const QString playlist = folder + video.videoKey();
        const QStringList segments = playlistSegments(playlist, &seconds);
        ASSERT_FALSE(segments.isEmpty());
        EXPECT_NEAR(seconds, std::max(kind.videoSeconds, kind.audioSeconds), 1.0);
        int frames = 0;
        for (const QString &segment : segments)
        {
            const int shown = testsupport::countShownFrames(folder + segment);
            ASSERT_GE(shown, 0) << segment.toStdString();
            frames += shown;
        }
        EXPECT_NEAR(frames, kind.shownFrames + held, allowedFrames);

        const testsupport::MediaFacts facts = testsupport::probeMedia(source);
        const testsupport::StreamFacts *sound = facts.first(QStringLiteral("audio"));
        ASSERT_NE(sound, nullptr);
        const testsupport::MediaFacts shown = testsupport::probeMedia(playlist);
        ASSERT_TRUE(shown.ok) << shown.error.toStdString();
        const testsupport::StreamFacts *shownSound = shown.first(QStringLiteral("audio"));
        ASSERT_NE(shownSound, nullptr);
        EXPECT_NEAR(shownSound->length(), kind.audioSeconds, 0.1 + 2.0 / kind.fps);

        double videoStart = 0.0;
        double audioStart = 0.0;
        ASSERT_TRUE(firstTimes(folder + segments.first(), &videoStart, &audioStart));
        const double priming = primed ? 1024.0 / sound->sampleRate : 0.0;
        EXPECT_LE(audioStart, videoStart + 0.5 / kind.fps);
        EXPECT_GE(audioStart, videoStart - 0.5 / kind.fps - priming);

        // The repeats are the last picture, standing still from where the pictures end to
        // the end (the source's pictures move all along).
        if (held > 0)
        {
            double still = 0.0;
            bool moves = false;
            ASSERT_TRUE(firstFreeze(playlist, &still, &moves)) << "the pictures never stand still";
            EXPECT_NEAR(still, kind.videoSeconds, 2.0 / kind.fps);
            EXPECT_FALSE(moves) << "the pictures move again after the last one is held";
        }
    }
};

class BrowserCopyKindTest : public BrowserKindSegmentsTest, public ::testing::WithParamInterface<KindCase>
{
};

// "无需转码" on the kinds teachers bring: what a copy would show as the source shows it is copied;
// a clip trimmed without re-encoding (an edit list keeps seconds of pictures from being shown)
// and one whose sound goes on for seconds after its pictures (the playlist would end with the
// pictures) are transcoded with that reason. Either way the segments hold the pictures a player
// shows of the source (the last one held while the sound goes on), the playlist lasts as long
// as the longest stream, the sound is whole, and the pictures and the sound of the first
// segment start together (the sound's priming aside).
TEST_P(BrowserCopyKindTest, SegmentsShowWhatAPlayerShowsOfTheSource)
{
    const KindCase &c = GetParam();
    const testsupport::MediaKind *kind = testsupport::findMediaKind(QString::fromLatin1(c.kind));
    ASSERT_NE(kind, nullptr);
    const QString source = addSource(testsupport::makeMediaKind(*kind), QStringLiteral("lesson.%1").arg(kind->suffix));
    auto video = makeVideo(source, false, QStringLiteral("-preset ultrafast"));
    ASSERT_EQ(video->codec(), QDtaVideo::CodecH264);
    QWebModel model(video);
    const StageResult result = runStage(model);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    if (QString::fromUtf8(c.note).isEmpty())
    {
        EXPECT_TRUE(result.notes.isEmpty()) << result.notes.join(QLatin1Char('|')).toStdString();
    }
    else
    {
        ASSERT_EQ(result.notes.size(), 1);
        EXPECT_EQ(result.notes.first(), QString::fromUtf8(c.note) + QString::fromUtf8("，") + QString::fromUtf8(TranscodedNote));
    }
    const int held = int(std::lround(std::max(0.0, kind->audioSeconds - kind->videoSeconds) * kind->fps));
    expectSegmentsShowTheKind(model, *video, source, *kind, c.primed, held, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BrowserCopyKindTest,
    ::testing::Values(KindCase {"plain25", "", true}, KindCase {"mono22k", "", true}, KindCase {"late_mov", "", true},
                      KindCase {"avi_h264", "", false}, KindCase {"recorder_flv", "", true}, KindCase {"camera_m2ts", "", true},
                      KindCase {"slides1", "", true}, KindCase {"slides05", "", true},
                      KindCase {"trim_short", "视频带有剪辑列表（编辑表），直接复制会多出被剪掉的画面", true},
                      KindCase {"trim_long", "视频带有剪辑列表（编辑表），直接复制会多出被剪掉的画面", true},
                      KindCase {"short_sound", "", true},
                      KindCase {"long_sound", "声音比画面长3.0秒，直接复制后播放列表只算到画面结束", true}),
    [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.kind); });

namespace
{
    struct TranscodeCase
    {
        const char *name;
        const char *kind;
        const char *quality; // the Web choice's option: "" for "原始"
        int held;            // repeats of the last picture
    };

    void PrintTo(const TranscodeCase &c, std::ostream *os)
    {
        *os << c.name;
    }
}

class BrowserTranscodeKindTest : public BrowserKindSegmentsTest, public ::testing::WithParamInterface<TranscodeCase>
{
};

// "原始" and the bitrate choices: pictures that end before the sound have their last picture
// held until the sound ends; any other source keeps exactly its own frames.
TEST_P(BrowserTranscodeKindTest, LastPictureIsHeldOnlyWhileTheSoundGoesOn)
{
    const TranscodeCase &c = GetParam();
    const testsupport::MediaKind *kind = testsupport::findMediaKind(QString::fromLatin1(c.kind));
    ASSERT_NE(kind, nullptr);
    const QString source = addSource(testsupport::makeMediaKind(*kind), QStringLiteral("lesson.%1").arg(kind->suffix));
    auto video = makeVideo(source, true, QString::fromLatin1(c.quality));
    QWebModel model(video);
    const StageResult result = runStage(model);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_TRUE(result.notes.isEmpty()) << result.notes.join(QLatin1Char('|')).toStdString();
    expectSegmentsShowTheKind(model, *video, source, *kind, true, c.held, c.held > 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, BrowserTranscodeKindTest,
    ::testing::Values(TranscodeCase {"LongSoundOriginal", "long_sound", "", 75},
                      TranscodeCase {"LongSound256k", "long_sound", "-b:v 256k", 75},
                      TranscodeCase {"ShortSoundOriginal", "short_sound", "", 0},
                      TranscodeCase {"Plain25At512k", "plain25", "-b:v 512k", 0},
                      TranscodeCase {"Phone60Original", "phone60_rot90", "", 0}),
    [](const ::testing::TestParamInfo<TranscodeCase> &info) { return std::string(info.param.name); });
