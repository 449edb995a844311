#pragma once

#include <cstdint>
#include <functional>

#include <QString>
#include <QStringList>

#include "vlmfilekey.h"

// The source of a re-encode as libvlc's transcode reads it right, made by ffmpeg in the run's
// private work folder: Matroska with the times from 0, the edit list applied, the sound as
// 16-bit PCM at the chain's rate and long enough for the pictures, and a tail past the end of
// both that libvlc may drop (the encrypting remux cuts the output back to the source's spans).
//
// The pictures are copied where that is enough; they are encoded again (x264, fast, high
// quality, display matrix applied) where the container keeps frames it marks as not shown
// (an edit list's pre-roll), where the pictures come slower than two a second (libvlc's mp4
// output can't take a video stream whose first frame comes that late) and where a copy fails.
//
// ffmpeg runs as a tied child (it ends with this program) and reads the source through the
// descriptor it inherits; it is ended (SIGTERM, then SIGKILL) when the run is asked to stop or
// its progress stalls.
class QSourceNormalizer
{
public:
    // What the source holds, read with libavformat (every packet, none decoded).
    struct Facts
    {
        bool readable = false;
        int videoIndex = -1;
        int audioIndex = -1;
        long long videoFrames = 0;   // shown frames
        double videoStart = 0.0;     // shown span of the pictures, seconds
        double videoEnd = 0.0;
        double firstGap = 0.0;       // between the first two shown frames
        bool preroll = false;        // frames the container marks as not shown
        bool hasMatrix = false;      // display matrix (rotation)
        int32_t matrix[9] = {0};
        int rotation = 0;            // of the matrix, degrees 0..359 as ffprobe tells them
        double audioStart = 0.0;     // of the sound
        double audioEnd = 0.0;
        int audioChannels = 0;
        double fps() const;
    };

    struct Result
    {
        bool ok = false;
        QString error;
        QString path;                    // the normalised file
        bool copiedVideo = false;
        qint64 bytes = 0;
        platform::VlmOutputShape shape;  // what the remux keeps of libvlc's output
    };

    // Percent of the normalising step (0..100; -1 between reports); false when the run must stop.
    using Progress = std::function<bool(int percent)>;

    // `input`: the opened source as a path ("/proc/self/fd/<n>", the descriptor inherited by
    // the child); `folder`: the private work folder, ending with "/"; `sampleRate` of the chain.
    QSourceNormalizer(const QString &input, int inputFd, const QString &folder, int sampleRate);

    // `goOn` is asked now and then while the packets are read (a long file on a slow disk);
    // false ends the reading (the facts are then not readable).
    static Facts probe(const QString &path, const std::function<bool()> &goOn = {});
    // Frames of x264's pipeline in libvlc (lookahead, B-frames, frame threads) plus a margin:
    // a re-encode shorter than this gives no frame at all, so the tail makes up the rest.
    static int pipelineFrames(int threads);
    // The rate of the chain's sound: "samplerate=" of the task's format, else 48000.
    static int chainSampleRate(const QString &format);
    // Bytes the normalised copy takes at most for a source of `sourceBytes` and `seconds`:
    // the pictures' bytes (or an encode's), the sound as PCM, and the tail.
    static qint64 roomNeeded(qint64 sourceBytes, double seconds);

    void setPipelineFrames(int frames);
    // Bounds of the ffmpeg run: no progress for `stallMs` ends it.
    void setStallMs(qint64 stallMs);

    Result run(const Facts &facts, const Progress &progress);

    // The ffmpeg arguments for a plan (for the log; no key or secret is in them).
    QStringList arguments(const Facts &facts, bool copyVideo, double total) const;

private:
    Result runOnce(const Facts &facts, bool copyVideo, const Progress &progress);
    bool measure(const Facts &source, Result &result, double tail) const;

    QString m_input;
    int m_inputFd;
    QString m_folder;
    int m_sampleRate;
    int m_pipelineFrames = 75;
    qint64 m_stallMs = 60000;
};
