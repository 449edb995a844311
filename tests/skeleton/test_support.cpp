#include <QFileInfo>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "mediakinds.h"
#include "testsupport.h"

// The wrapper gives every test its own HOME and runtime folder.
TEST(TestSupport, RunsIsolated)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    EXPECT_TRUE(env.value(QStringLiteral("HOME")).contains(QStringLiteral("vantrel-test.")));
    EXPECT_TRUE(env.value(QStringLiteral("XDG_RUNTIME_DIR")).contains(QStringLiteral("vantrel-test.")));
    EXPECT_EQ(env.value(QStringLiteral("QT_QPA_PLATFORM")), QStringLiteral("offscreen"));
    EXPECT_NE(testsupport::freePort(), 0);
}

TEST(TestSupport, MakesClips)
{
    const QString clip = testsupport::clipH264Mp4();
    ASSERT_FALSE(clip.isEmpty());
    EXPECT_GT(QFileInfo(clip).size(), 1000);
}

namespace
{
    class MediaKindTest : public ::testing::TestWithParam<testsupport::MediaKind>
    {
    };

    std::string kindName(const ::testing::TestParamInfo<testsupport::MediaKind> &info)
    {
        return info.param.name;
    }
}

// Each kind of the table is what it says it is, as ffprobe reads it: the spans a player shows,
// the frames it shows, the size it shows them at.
TEST_P(MediaKindTest, IsWhatItSays)
{
    const testsupport::MediaKind &kind = GetParam();
    const QString clip = testsupport::makeMediaKind(kind);
    ASSERT_FALSE(clip.isEmpty()) << kind.what;
    const testsupport::MediaFacts facts = testsupport::probeMedia(clip);
    ASSERT_TRUE(facts.ok) << facts.error.toStdString();
    const testsupport::StreamFacts *video = facts.first(QStringLiteral("video"));
    const testsupport::StreamFacts *audio = facts.first(QStringLiteral("audio"));
    ASSERT_NE(video, nullptr);
    const double frame = 1.0 / kind.fps;
    EXPECT_NEAR(video->length(), kind.videoSeconds, frame + 0.05) << kind.what;
    EXPECT_EQ(facts.shownWidth(), kind.shownWidth);
    EXPECT_EQ(facts.shownHeight(), kind.shownHeight);
    EXPECT_EQ(video->rotation, kind.rotation);
    EXPECT_EQ(testsupport::countShownFrames(clip), kind.shownFrames) << kind.what;
    if (kind.audioSeconds > 0) {
        ASSERT_NE(audio, nullptr) << kind.what;
        EXPECT_NEAR(audio->length(), kind.audioSeconds, 0.1) << kind.what;
    } else {
        EXPECT_EQ(audio, nullptr) << kind.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MediaKindTest, ::testing::ValuesIn(testsupport::mediaKinds()), kindName);
