#pragma once

#include <ostream>

#include <QList>
#include <QMap>
#include <QString>

// The kinds of video teachers really bring, made by ffmpeg (once per build, in the test cache),
// and what ffprobe reads of a media file. Small pictures keep them quick; the timing is the
// real thing: frame rates, sample rates, edit lists, start offsets, containers.
namespace testsupport
{
    struct MediaKind
    {
        const char *name;       // short, for test names: letters, digits and '_'
        const char *what;       // what a teacher would call it
        QString suffix;         // file suffix, without the dot
        double videoSeconds;    // what a player shows of the pictures (0: no video)
        double audioSeconds;    // of the sound (0: no sound)
        double fps;             // the pictures' rate (0: no video)
        int shownWidth;         // the size a player shows (rotation applied)
        int shownHeight;
        int rotation;           // degrees of the display matrix, as ffprobe says them
        int shownFrames;        // frames a player shows (-1 when no video)
    };

    inline void PrintTo(const MediaKind &kind, std::ostream *os)
    {
        *os << kind.name;
    }

    // Every kind, each made on first use by makeMediaKind().
    const QList<MediaKind> &mediaKinds();
    const MediaKind *findMediaKind(const QString &name);
    // The clip of a kind (its path in the test cache), empty when ffmpeg failed.
    QString makeMediaKind(const MediaKind &kind);

    // One stream as ffprobe reads it, from its packets: the span a player shows (packets the
    // container marks as discarded are left out) and the decoded frames where asked.
    struct StreamFacts
    {
        QString type;           // "video", "audio", ...
        QString codec;
        double start = 0.0;     // first shown presentation time, seconds
        double end = 0.0;       // last shown presentation time plus its duration
        int packets = 0;        // shown packets
        int width = 0;
        int height = 0;
        int rotation = 0;       // display matrix, 0..359
        int sampleRate = 0;
        int channels = 0;
        double length() const { return end - start; }
    };

    struct MediaFacts
    {
        bool ok = false;
        QString error;
        QString format;         // ffprobe's format_name
        QList<StreamFacts> streams;
        const StreamFacts *first(const QString &type) const;
        int shownWidth() const;  // of the first video, rotation applied
        int shownHeight() const;
    };

    // ffprobe of a file. `decryptionKey` (32 hex digits) reads an encrypted MP4.
    MediaFacts probeMedia(const QString &path, const QString &decryptionKey = QString());
    // ffprobe's count of decoded video frames of the first video stream; -1 when it can't tell.
    int countShownFrames(const QString &path, const QString &decryptionKey = QString());
}
