#pragma once

#include <atomic>

#include <QString>

// Checks of a media file through libavformat. Each opens the file itself, never blocks on a
// FIFO and ends within a few seconds (or as soon as `abort` is set), whatever the file holds.
class QMediaCheck
{
public:
    QMediaCheck() = delete;

    // Why the file is not whole, as a text for the job's row: a box or an index entry of the
    // container that lies beyond the end of the file, an MP4 without its index, or a declared
    // length the data near its end can't cover. Empty when it is whole, and when that can't be
    // told (not a container libavformat reads, or the time ran out).
    static QString wholeRefusal(const QString &path, const std::atomic<bool> *abort = nullptr);

    // Why the first video stream would not play as the source looks once copied into MPEG-TS
    // for a browser (a rotation or mirroring, pixels other than 8-bit 4:2:0, odd dimensions,
    // pictures an edit list keeps from being shown, B frames in a container that keeps no
    // presentation times, frame durations that don't span the gaps between frames, sound that
    // goes on well after the last picture), as a short text; empty when a copy plays as it is,
    // or when it can't be told. `fileName`, where given, is the file's own name (`path` may be
    // a descriptor's).
    static QString browserCopyObstacle(const QString &path, const QString &fileName = QString());

    // The file's format as a teacher knows it ("MP4", "MOV", "AVI", "FLV"...); empty when
    // libavformat can't read it. `fileName` as above.
    static QString formatName(const QString &path, const QString &fileName = QString());

    // Seconds a player shows of the file as its streams declare them: from the first one's
    // start to the last one's end (edit lists and late starts taken into account); negative
    // when it can't be read.
    static double declaredSeconds(const QString &path);

    // What a player shows of one stream, from its packets (those the container marks as dropped
    // left out): from the first shown time to the last one plus its duration, in seconds.
    struct Span
    {
        bool present = false;  // the file has such a stream
        bool known = false;    // its packets were read
        double start = 0.0;
        double end = 0.0;
        double frameRate = 0.0; // pictures a second (video)
        double length() const { return end - start; }
    };

    struct Spans
    {
        bool read = false; // libavformat read the file as media in time
        Span video;        // the first video stream (not a cover picture)
        Span audio;        // the first audio stream
    };

    static Spans readSpans(const QString &path, const std::atomic<bool> *abort = nullptr);

    // Seconds the sound goes on after the last picture ends; 0 when it ends with the pictures
    // or before them, or when either can't be read.
    static double soundPastPictures(const Spans &spans);

    // Why a re-encoded `output` does not show its `source` whole, as a text for the job's row:
    // a stream of the source missing, or one that starts or ends elsewhere than the source's,
    // each judged against the source's own stream (the output starts at 0 where the source's
    // first stream starts). Empty when it is whole.
    static QString lengthRefusal(const QString &source, const QString &output, const std::atomic<bool> *abort = nullptr);
    static QString lengthRefusal(const Spans &source, const Spans &output);

    // How far a re-encode's video may start or end from where the source's does, in frames of
    // the source's rate: the re-encode keeps every frame, the last one's duration may round.
    static constexpr int kReencodeFramesShort = 1;
    // How far its sound may, in seconds (the encoder's delay and its last partial frame).
    static constexpr double kReencodeSoundShort = 0.1;

    // Whether the file holds a video stream and an audio stream, as `video` and `audio` (both
    // false when libavformat can't read it as media). False when that could not be told in time.
    static bool readStreams(const QString &path, bool *video, bool *audio, const std::atomic<bool> *abort = nullptr);

    // The bound of one check in milliseconds.
    static int boundMs();
};
