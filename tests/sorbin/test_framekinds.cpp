#include <cmath>
#include <cstdio>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "mediakinds.h"
#include "qsourcenormalizer.h"
#include "qworkfolder.h"
#include "sorbintestutil.h"
#include "testsupport.h"

using testsupport::MediaKind;

namespace
{
    const QByteArray kKey = "00112233445566778899AABBCCDDEEFF";

    QStringList entries(const QString &dir)
    {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::string kindName(const ::testing::TestParamInfo<MediaKind> &info)
    {
        return info.param.name;
    }
}

class HighStrengthKinds : public ::testing::TestWithParam<MediaKind>
{
};

// Every kind a teacher brings comes out whole in high-strength mode: the video from near 0 for
// the source's video length, the sound from near 0 for the source's sound length, at the size a
// player shows the source, and nothing left beside it.
TEST_P(HighStrengthKinds, ReencodesWholeFromZeroAtTheShownSize)
{
    const MediaKind &kind = GetParam();
    const QString clip = testsupport::makeMediaKind(kind);
    ASSERT_FALSE(clip.isEmpty()) << "ffmpeg could not make " << kind.name;

    const QString dir = testsupport::newTempDir() + QStringLiteral("课程/");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString fileName = QStringLiteral("第1讲.") + kind.suffix;
    const QString videoKey = QStringLiteral("7_12_99_第1讲.vep");
    ASSERT_TRUE(QFile::copy(clip, dir + fileName));
    const QString pipe = sorbintest::newPipeName();

    const sorbintest::RunResult r = sorbintest::runSorbin(
        {sorbintest::taskJson(8, dir, fileName, videoKey, QStringLiteral("samplerate=48000,vb=512")), QString::fromLatin1(kKey), pipe},
        pipe);
    ASSERT_EQ(r.exitCode, 0) << r.output.constData();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().text, "0:success\n");
    EXPECT_EQ(entries(dir), (QStringList {videoKey, fileName})) << "only the source and the output";
    EXPECT_TRUE(entries(QWorkFolder::defaultRoot()).isEmpty()) << "no normalised copy or plain transcode is left";

    sorbintest::Package package;
    ASSERT_TRUE(sorbintest::splitPackage(testsupport::readAll(dir + videoKey), package));
    const QString video = testsupport::newTempDir() + QStringLiteral("video.mp4");
    ASSERT_TRUE(testsupport::writeAll(video, package.video));
    const testsupport::MediaFacts out = testsupport::probeMedia(video, QString::fromLatin1(kKey));
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    const testsupport::StreamFacts *v = out.first(QStringLiteral("video"));
    const testsupport::StreamFacts *a = out.first(QStringLiteral("audio"));
    const int frames = testsupport::countShownFrames(video, QString::fromLatin1(kKey));
    std::printf("KIND %-20s video %s start %.3f length %.3f (source %.3f) frames %d (source %d) | audio %s start %.3f length %.3f (source %.3f) | shown %dx%d (source %dx%d)\n",
                kind.name, v ? v->codec.toUtf8().constData() : "-", v ? v->start : 0.0, v ? v->length() : 0.0,
                kind.videoSeconds, frames, kind.shownFrames, a ? a->codec.toUtf8().constData() : "-", a ? a->start : 0.0,
                a ? a->length() : 0.0, kind.audioSeconds, out.shownWidth(), out.shownHeight(), kind.shownWidth, kind.shownHeight);
    std::fflush(stdout);

    ASSERT_NE(v, nullptr) << "no video";
    EXPECT_EQ(v->codec, QStringLiteral("h264"));
    // One frame of the source's rate at most, or 40 ms where the rate is higher.
    const double frame = 1.0 / kind.fps;
    EXPECT_NEAR(v->start, 0.0, 0.05);
    EXPECT_NEAR(v->length(), kind.videoSeconds, std::max(frame, 0.05));
    // Pictures slower than two a second come out repeated at five a second.
    EXPECT_EQ(frames, kind.fps < 2 ? int(std::lround(kind.videoSeconds * 5)) : kind.shownFrames);
    EXPECT_EQ(out.shownWidth(), kind.shownWidth);
    EXPECT_EQ(out.shownHeight(), kind.shownHeight);
    if (kind.audioSeconds > 0)
    {
        ASSERT_NE(a, nullptr) << "no sound";
        // MPEG audio: ffprobe names it after the mp4 object type or after the frames it parsed.
        EXPECT_TRUE(a->codec == QLatin1String("mp2") || a->codec == QLatin1String("mp3")) << a->codec.toStdString();
        EXPECT_EQ(a->sampleRate, 48000);
        EXPECT_NEAR(a->start, 0.0, 0.05);
        EXPECT_NEAR(a->length(), kind.audioSeconds, 0.1);
    }
    else
        EXPECT_EQ(a, nullptr) << "sound where the source has none";
}

INSTANTIATE_TEST_SUITE_P(Sorbin, HighStrengthKinds, ::testing::ValuesIn(testsupport::mediaKinds()), kindName);

class SourceFactsOfKinds : public ::testing::TestWithParam<MediaKind>
{
};

// What decides how a source is normalised, read from its packets: the shown frames and spans
// (an edit list's pre-roll left out and noted), the rotation, the rate.
TEST_P(SourceFactsOfKinds, ProbeReadsWhatAPlayerShows)
{
    const MediaKind &kind = GetParam();
    const QString clip = testsupport::makeMediaKind(kind);
    ASSERT_FALSE(clip.isEmpty());
    const QSourceNormalizer::Facts facts = QSourceNormalizer::probe(clip);
    ASSERT_TRUE(facts.readable);
    ASSERT_GE(facts.videoIndex, 0);
    EXPECT_EQ(facts.videoFrames, kind.shownFrames);
    EXPECT_NEAR(facts.videoEnd - facts.videoStart, kind.videoSeconds, 1.0 / kind.fps + 0.01);
    EXPECT_NEAR(facts.fps(), kind.fps, kind.fps * 0.05);
    EXPECT_EQ(facts.rotation, kind.rotation);
    EXPECT_EQ(facts.hasMatrix, kind.rotation != 0);
    EXPECT_EQ(facts.preroll, QByteArray(kind.name).startsWith("trim_")) << "frames marked as not shown";
    if (kind.audioSeconds > 0)
    {
        ASSERT_GE(facts.audioIndex, 0);
        EXPECT_NEAR(facts.audioEnd - facts.audioStart, kind.audioSeconds, 0.1);
    }
    else
        EXPECT_LT(facts.audioIndex, 0);
}

INSTANTIATE_TEST_SUITE_P(Sorbin, SourceFactsOfKinds, ::testing::ValuesIn(testsupport::mediaKinds()), kindName);

// Files that hold no pictures: sound alone, and bytes that are no media at all.
TEST(SourceFacts, SoundOnlyAndNoMedia)
{
    const QSourceNormalizer::Facts sound = QSourceNormalizer::probe(testsupport::clipMp3());
    EXPECT_TRUE(sound.readable);
    EXPECT_LT(sound.videoIndex, 0);
    EXPECT_GE(sound.audioIndex, 0);
    EXPECT_NEAR(sound.audioEnd - sound.audioStart, 3.0, 0.1);

    const QString garbage = testsupport::newTempDir() + QStringLiteral("garbage.mp4");
    ASSERT_TRUE(testsupport::writeAll(garbage, QByteArray(4096, 'x')));
    EXPECT_FALSE(QSourceNormalizer::probe(garbage).readable);
    EXPECT_FALSE(QSourceNormalizer::probe(garbage + QStringLiteral(".missing")).readable);
}

// The chain's sound rate comes from the task's format, 48000 where it names none or a bad one.
TEST(SourceFacts, ChainSampleRateFromTheFormat)
{
    const struct { const char *format; int rate; } cases[] = {
        {"samplerate=48000,vb=512", 48000}, {"vb=512,samplerate=44100,ab=128", 44100}, {"", 48000},
        {"samplerate=abc", 48000}, {"samplerate=100", 48000}, {" samplerate=32000 ", 32000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QSourceNormalizer::chainSampleRate(QString::fromLatin1(c.format)), c.rate) << c.format;
}
