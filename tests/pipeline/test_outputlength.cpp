// The length check of a re-encoded output, on real files: the kinds of video teachers bring as
// sources, outputs made whole or broken by ffmpeg, each stream judged against its own.
#include <functional>

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "mediakinds.h"
#include "qmediacheck.h"
#include "testsupport.h"

namespace
{
    QString kind(const char *name)
    {
        const testsupport::MediaKind *found = testsupport::findMediaKind(QString::fromLatin1(name));
        return found ? testsupport::makeMediaKind(*found) : QString();
    }

    // An output made by ffmpeg from the source: `before` goes before the first input (the
    // source), `then` between it and the output; `second` adds the source again as a second
    // input with its own options before it.
    struct Made
    {
        QStringList before;
        QStringList then;
        bool second = false;
        QStringList secondBefore;
    };

    QString makeOutput(const QString &name, const QString &source, const Made &made)
    {
        QStringList args = made.before;
        args << QStringLiteral("-i") << source;
        if (made.second)
            args << made.secondBefore << QStringLiteral("-i") << source;
        args << made.then;
        return testsupport::makeClip(QStringLiteral("output-%1.mp4").arg(name), args);
    }

    // The pictures of the source without their last `frames`, beside the whole sound.
    QString lastFramesMissing(const QString &name, const QString &source, int shown, int frames)
    {
        const QString pictures = testsupport::makeClip(QStringLiteral("output-%1-%2-pictures.mp4").arg(name).arg(frames),
            QStringList {QStringLiteral("-i"), source} << testsupport::strings({"-map", "0:v", "-c", "copy", "-frames:v"})
                << QString::number(shown - frames));
        if (pictures.isEmpty())
            return QString();
        return testsupport::makeClip(QStringLiteral("output-%1-%2.mp4").arg(name).arg(frames),
            {QStringLiteral("-i"), pictures, QStringLiteral("-i"), source, QStringLiteral("-map"), QStringLiteral("0:v"),
             QStringLiteral("-map"), QStringLiteral("1:a"), QStringLiteral("-c"), QStringLiteral("copy")});
    }

    // The output with bytes after its boxes, as a package block is appended.
    QString withBlock(const QString &name, const QString &output)
    {
        const QString target = testsupport::newTempDir() + name + QStringLiteral(".vep");
        QByteArray block("vep.");
        for (int i = 0; i < 4096; ++i)
            block.append(char((i * 131 + 7) & 0xff));
        return testsupport::writeAll(target, testsupport::readAll(output) + block) ? target : QString();
    }
}

struct OutputCase
{
    const char *name;
    const char *source;                 // a media kind
    std::function<QString(const QString &name, const QString &source)> output;
    const char *message;                // empty: the output shows its source whole
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class OutputLengthTest : public ::testing::TestWithParam<OutputCase>
{
};

TEST_P(OutputLengthTest, EachStreamIsJudgedAgainstTheSourcesOwn)
{
    const OutputCase &c = GetParam();
    const QString source = kind(c.source);
    ASSERT_FALSE(source.isEmpty());
    const QString output = c.output(QString::fromLatin1(c.name), source);
    ASSERT_FALSE(output.isEmpty()) << "ffmpeg could not make the output";
    EXPECT_EQ(QMediaCheck::lengthRefusal(source, output).toStdString(), std::string(c.message));
}

namespace
{
    std::function<QString(const QString &, const QString &)> ffmpeg(Made made)
    {
        return [made](const QString &name, const QString &source) { return makeOutput(name, source, made); };
    }

    const Made kCopy {{}, testsupport::strings({"-c", "copy"})};
    const Made kReencode {{}, testsupport::strings({"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"})};
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputLengthTest, ::testing::Values(
    OutputCase {"copy", "plain25", ffmpeg(kCopy), ""},
    OutputCase {"reencode", "plain25", ffmpeg(kReencode), ""},
    OutputCase {"reencode_60fps_turned", "phone60_rot90", ffmpeg(kReencode), ""},
    OutputCase {"reencode_m2ts", "camera_m2ts", ffmpeg(kReencode), ""},
    OutputCase {"reencode_flv", "recorder_flv", ffmpeg(kReencode), ""},
    OutputCase {"reencode_slides05", "slides05", ffmpeg(kReencode), ""},
    OutputCase {"reencode_late", "late_mov", ffmpeg(kReencode), ""},
    OutputCase {"reencode_trimmed", "trim_long", ffmpeg(kReencode), ""},
    OutputCase {"copy_long_sound", "long_sound", ffmpeg(kCopy), ""},
    OutputCase {"copy_short_sound", "short_sound", ffmpeg(kCopy), ""},
    OutputCase {"copy_with_a_package_block", "plain25",
                [](const QString &name, const QString &source) {
                    const QString plain = makeOutput(name, source, kCopy);
                    return plain.isEmpty() ? QString() : withBlock(name, plain);
                }, ""},
    OutputCase {"video_at_47721s", "plain25",
                ffmpeg({testsupport::strings({"-itsoffset", "47721"}), testsupport::strings({"-map", "0:v", "-map", "1:a", "-c", "copy"}), true}),
                "加密后的视频画面从第47721.0秒开始，原视频画面从第0.0秒开始，视频不完整，加密失败"},
    OutputCase {"sound_at_47721s", "plain25",
                ffmpeg({{}, testsupport::strings({"-map", "0:v", "-map", "1:a", "-c", "copy"}), true, testsupport::strings({"-itsoffset", "47721.7"})}),
                "加密后的视频声音从第47721.7秒开始，原视频声音从第0.0秒开始，视频不完整，加密失败"},
    OutputCase {"all_at_47721s", "plain25", ffmpeg({{}, testsupport::strings({"-c", "copy", "-output_ts_offset", "47721"})}),
                "加密后的视频画面从第47721.0秒开始，原视频画面从第0.0秒开始，视频不完整，加密失败"},
    OutputCase {"late_start_kept", "late_mov", ffmpeg({{}, testsupport::strings({"-c", "copy", "-copyts"})}),
                "加密后的视频画面从第10.0秒开始，原视频画面从第0.0秒开始，视频不完整，加密失败"},
    OutputCase {"no_sound", "plain25", ffmpeg({{}, testsupport::strings({"-c", "copy", "-an"})}),
                "加密后的视频没有声音（原视频有声音），视频不完整，加密失败"},
    OutputCase {"no_pictures", "plain25", ffmpeg({{}, testsupport::strings({"-c", "copy", "-vn"})}),
                "加密后的视频没有画面，视频不完整，加密失败"},
    OutputCase {"video_a_third_short", "slides2",
                ffmpeg({testsupport::strings({"-t", "20"}), testsupport::strings({"-map", "0:v", "-map", "1:a", "-c", "copy"}), true}),
                "加密后的视频画面时长21.0秒，比原视频画面时长30.0秒短，视频不完整，加密失败"},
    OutputCase {"sound_a_third_short", "slides2",
                ffmpeg({{}, testsupport::strings({"-map", "0:v", "-map", "1:a", "-c", "copy"}), true, testsupport::strings({"-t", "20"})}),
                "加密后的视频声音时长20.0秒，比原视频声音时长30.0秒短，视频不完整，加密失败"},
    OutputCase {"sound_ends_with_the_pictures", "long_sound",
                ffmpeg({{}, testsupport::strings({"-map", "0:v", "-map", "1:a", "-c", "copy"}), true, testsupport::strings({"-t", "6"})}),
                "加密后的视频声音时长6.0秒，比原视频声音时长9.0秒短，视频不完整，加密失败"},
    OutputCase {"pictures_end_with_the_sound", "short_sound",
                ffmpeg({testsupport::strings({"-t", "4"}), testsupport::strings({"-map", "0:v", "-map", "1:a", "-c", "copy"}), true}),
                "加密后的视频画面时长4.1秒，比原视频画面时长12.0秒短，视频不完整，加密失败"},
    OutputCase {"cut_pictures_shown", "trim_short", ffmpeg({testsupport::strings({"-ignore_editlist", "1"}), testsupport::strings({"-c", "copy"})}),
                "加密后的视频画面从第0.1秒开始，原视频画面从第0.0秒开始，视频不完整，加密失败"},
    OutputCase {"last_frames_missing_within_the_bound_1fps", "slides1",
                [](const QString &name, const QString &source) {
                    return lastFramesMissing(name, source, 45, QMediaCheck::kReencodeFramesShort);
                }, ""},
    OutputCase {"last_frames_missing_past_the_bound_1fps", "slides1",
                [](const QString &name, const QString &source) {
                    return lastFramesMissing(name, source, 45, QMediaCheck::kReencodeFramesShort + 1);
                }, "加密后的视频画面时长43.0秒，比原视频画面时长45.0秒短，视频不完整，加密失败"},
    OutputCase {"bytes", "plain25",
                [](const QString &name, const QString &) {
                    const QString path = testsupport::newTempDir() + name + QStringLiteral(".vep");
                    return testsupport::writeAll(path, QByteArray(4096, 'x')) ? path : QString();
                }, "加密后的视频无法读取，加密失败"}),
    [](const ::testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.name); });

class SpanKindTest : public ::testing::TestWithParam<testsupport::MediaKind>
{
};

// What the check reads of each kind is what ffprobe reads of it: where the pictures and the
// sound start and end, edit lists and late starts taken into account.
TEST_P(SpanKindTest, SpansAreWhatFfprobeReads)
{
    const testsupport::MediaKind &k = GetParam();
    const QString clip = testsupport::makeMediaKind(k);
    ASSERT_FALSE(clip.isEmpty());
    const QMediaCheck::Spans spans = QMediaCheck::readSpans(clip);
    const testsupport::MediaFacts facts = testsupport::probeMedia(clip);
    ASSERT_TRUE(spans.read);
    ASSERT_TRUE(facts.ok) << facts.error.toStdString();
    struct Stream
    {
        const char *type;
        const QMediaCheck::Span &span;
        double seconds;
    };
    for (const Stream &s : {Stream {"video", spans.video, k.videoSeconds}, Stream {"audio", spans.audio, k.audioSeconds}}) {
        SCOPED_TRACE(s.type);
        const testsupport::StreamFacts *probed = facts.first(QString::fromLatin1(s.type));
        EXPECT_EQ(s.span.known, s.seconds > 0);
        ASSERT_EQ(probed != nullptr, s.seconds > 0);
        if (!probed)
            continue;
        EXPECT_NEAR(s.span.start, probed->start, 0.001);
        EXPECT_NEAR(s.span.end, probed->end, 0.001);
        EXPECT_NEAR(s.span.length(), s.seconds, 0.05);
    }
    if (k.fps > 0)
        EXPECT_NEAR(spans.video.frameRate, k.fps, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpanKindTest, ::testing::ValuesIn(testsupport::mediaKinds()),
    [](const ::testing::TestParamInfo<testsupport::MediaKind> &info) { return std::string(info.param.name); });

// The format a note names is the one the file is: an MP4 from a phone is no MOV.
TEST(FormatNameTest, NamesTheFormatTheFileIs)
{
    struct Case
    {
        const char *kind;
        const char *name;
    };
    for (const Case &c : {Case {"plain25", "MP4"}, Case {"phone60_rot90", "MP4"}, Case {"late_mov", "MOV"},
                          Case {"avi_h264", "AVI"}, Case {"recorder_flv", "FLV"}, Case {"camera_m2ts", "MPEGTS"}}) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(QMediaCheck::formatName(kind(c.kind)).toStdString(), std::string(c.name));
    }
}
