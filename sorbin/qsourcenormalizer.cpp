#include "qsourcenormalizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <QElapsedTimer>
#include <QFile>

extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include "logger.h"
#include "qchildprocess.h"

namespace
{
    // The pictures of a copy come at least this often (seconds between two frames); slower
    // ones are encoded again at kSlowRate (fewer than two a second: libvlc's decoder holds the
    // first picture back until its mp4 output has begun without it).
    const double kLongestFrameGap = 0.5;
    const double kSlowestCopy = 2.0;
    const double kSlowRate = 5.0;
    // The tail lasts at least this long and this many frames.
    const double kTailSeconds = 1.0;
    const int kTailFrames = 8;
    // How long ffmpeg may take to start and to end once asked.
    const int kStartMs = 10000;
    const int kTermMs = 500;
    const int kKillMs = 2000;
    const int kPollMs = 200;
    // Of ffmpeg's standard error, the last this many bytes go to the log.
    const int kErrorTail = 4096;
    const char kFileName[] = "source.mkv";

    double seconds(int64_t ts, AVRational base)
    {
        return ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * av_q2d(base);
    }

    // The display matrix of a stream, where it has one.
    bool displayMatrix(const AVStream *st, int32_t matrix[9])
    {
        size_t size = 0;
        const uint8_t *data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (!data || size < 9 * sizeof(int32_t))
            return false;
        std::memcpy(matrix, data, 9 * sizeof(int32_t));
        return true;
    }

    bool folderFull(const QString &folder)
    {
        struct statvfs fs {};
        return ::statvfs(QFile::encodeName(folder).constData(), &fs) == 0
            && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 1024ULL * 1024ULL;
    }

    // The rate of re-encoded pictures: slow ones repeated at kSlowRate, a late second frame
    // evened out at the usual rate, else as they come (0: no fps filter).
    double encodeRate(const QSourceNormalizer::Facts &facts)
    {
        const double rate = facts.fps();
        if (rate < kSlowestCopy)
            return kSlowRate;
        if (facts.firstGap > kLongestFrameGap)
            return std::min(60.0, std::round(rate));
        return 0.0;
    }

    QString number(double value)
    {
        return QString::number(value, 'f', 3);
    }
}

double QSourceNormalizer::Facts::fps() const
{
    const double span = videoEnd - videoStart;
    return videoFrames > 0 && span > 0 ? static_cast<double>(videoFrames) / span : 0.0;
}

QSourceNormalizer::QSourceNormalizer(const QString &input, int inputFd, const QString &folder, int sampleRate)
    : m_input(input)
    , m_inputFd(inputFd)
    , m_folder(folder)
    , m_sampleRate(sampleRate > 0 ? sampleRate : 48000)
{
}

int QSourceNormalizer::pipelineFrames(int threads)
{
    // rc-lookahead 40, 3 B-frames, one frame per thread, and a margin.
    return 40 + 3 + std::max(1, threads) + 16;
}

int QSourceNormalizer::chainSampleRate(const QString &format)
{
    for (const QString &item : format.split(QLatin1Char(',')))
    {
        const QString trimmed = item.trimmed();
        if (!trimmed.startsWith(QLatin1String("samplerate=")))
            continue;
        bool ok = false;
        const int rate = trimmed.mid(11).toInt(&ok);
        if (ok && rate >= 8000 && rate <= 192000)
            return rate;
    }
    return 48000;
}

qint64 QSourceNormalizer::roomNeeded(qint64 sourceBytes, double seconds)
{
    // An encode at high quality may take twice the source; stereo PCM is 192 kB a second at
    // 48 kHz (the chain's rate may be higher: a margin); the tail a few seconds more.
    const double span = std::max(0.0, seconds) + 8.0;
    return 2 * std::max<qint64>(0, sourceBytes) + static_cast<qint64>(span * 400000.0) + 16 * 1024 * 1024;
}

void QSourceNormalizer::setPipelineFrames(int frames)
{
    m_pipelineFrames = std::max(1, frames);
}

void QSourceNormalizer::setStallMs(qint64 stallMs)
{
    m_stallMs = std::max<qint64>(1000, stallMs);
}

QSourceNormalizer::Facts QSourceNormalizer::probe(const QString &path, const std::function<bool()> &goOn)
{
    Facts facts;
    AVFormatContext *in = nullptr;
    const QByteArray native = QFile::encodeName(path);
    if (avformat_open_input(&in, native.constData(), nullptr, nullptr) < 0)
        return facts;
    if (avformat_find_stream_info(in, nullptr) < 0)
    {
        avformat_close_input(&in);
        return facts;
    }
    facts.readable = true;
    for (unsigned i = 0; i < in->nb_streams; ++i)
    {
        AVStream *st = in->streams[i];
        if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
            st->discard = AVDISCARD_ALL;
    }
    const int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, video >= 0 ? video : -1, nullptr, 0);
    facts.videoIndex = video >= 0 && !(in->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC) ? video : -1;
    facts.audioIndex = audio >= 0 ? audio : -1;
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (static_cast<int>(i) != facts.videoIndex && static_cast<int>(i) != facts.audioIndex)
            in->streams[i]->discard = AVDISCARD_ALL;
    if (facts.videoIndex >= 0)
    {
        const AVStream *st = in->streams[facts.videoIndex];
        facts.hasMatrix = displayMatrix(st, facts.matrix);
        if (facts.hasMatrix)
        {
            // As ffprobe tells it (counter-clockwise).
            const double degrees = av_display_rotation_get(facts.matrix);
            long d = std::isnan(degrees) ? 0 : std::lround(std::fmod(degrees, 360.0)) % 360;
            facts.rotation = static_cast<int>(d < 0 ? d + 360 : d);
        }
    }
    if (facts.audioIndex >= 0)
        facts.audioChannels = in->streams[facts.audioIndex]->codecpar->ch_layout.nb_channels;

    // The spans as a player shows them, from the packets: those marked discarded are left out.
    std::vector<double> firstTimes;
    bool videoSeen = false, audioSeen = false;
    AVPacket *pkt = av_packet_alloc();
    long long read = 0;
    while (pkt && av_read_frame(in, pkt) >= 0)
    {
        if (++read % 256 == 0 && goOn && !goOn())
        {
            av_packet_unref(pkt);
            facts.readable = false;
            break;
        }
        const int si = pkt->stream_index;
        if (si != facts.videoIndex && si != facts.audioIndex)
        {
            av_packet_unref(pkt);
            continue;
        }
        const AVStream *st = in->streams[si];
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pkt->flags & AV_PKT_FLAG_DISCARD)
        {
            if (si == facts.videoIndex)
                facts.preroll = true;
            av_packet_unref(pkt);
            continue;
        }
        if (ts == AV_NOPTS_VALUE)
        {
            av_packet_unref(pkt);
            continue;
        }
        const double start = seconds(ts, st->time_base);
        const double end = start + std::max(0.0, seconds(pkt->duration, st->time_base));
        if (si == facts.videoIndex)
        {
            facts.videoStart = videoSeen ? std::min(facts.videoStart, start) : start;
            facts.videoEnd = videoSeen ? std::max(facts.videoEnd, end) : end;
            videoSeen = true;
            ++facts.videoFrames;
            // The first frames in display order, for the gap between the first two.
            if (firstTimes.size() < 64)
                firstTimes.push_back(start);
        }
        else
        {
            facts.audioStart = audioSeen ? std::min(facts.audioStart, start) : start;
            facts.audioEnd = audioSeen ? std::max(facts.audioEnd, end) : end;
            audioSeen = true;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (!videoSeen)
        facts.videoIndex = -1;
    if (!audioSeen)
        facts.audioIndex = -1;
    std::sort(firstTimes.begin(), firstTimes.end());
    if (firstTimes.size() >= 2)
        facts.firstGap = firstTimes[1] - firstTimes[0];
    avformat_close_input(&in);
    return facts;
}

QStringList QSourceNormalizer::arguments(const Facts &facts, bool copyVideo, double total) const
{
    const bool video = facts.videoIndex >= 0;
    const bool audio = facts.audioIndex >= 0;
    QStringList args {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-nostats"),
                      QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-progress"), QStringLiteral("pipe:1")};
    // A copy's tail is the source again: its pictures can only be had whole.
    if (copyVideo)
        args << QStringLiteral("-stream_loop") << QStringLiteral("-1");
    args << QStringLiteral("-i") << m_input;
    if (video)
        args << QStringLiteral("-map") << QStringLiteral("0:%1").arg(facts.videoIndex);
    if (audio)
        args << QStringLiteral("-map") << QStringLiteral("0:%1").arg(facts.audioIndex);
    args << QStringLiteral("-t") << number(total);
    if (video && copyVideo)
        args << QStringLiteral("-c:v") << QStringLiteral("copy");
    else if (video)
    {
        // Decoding applies the edit list and the display matrix; the last picture is held
        // through the tail (and through sound that lasts longer).
        QStringList filters;
        if (encodeRate(facts) > 0)
            filters << QStringLiteral("fps=%1").arg(encodeRate(facts));
        filters << QStringLiteral("tpad=stop_mode=clone:stop_duration=%1").arg(number(total))
                << QStringLiteral("format=yuv420p");
        args << QStringLiteral("-vf") << filters.join(QLatin1Char(','))
             << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset") << QStringLiteral("ultrafast")
             << QStringLiteral("-crf") << QStringLiteral("12");
    }
    if (audio)
    {
        // The chain's rate, from 0 (a late start is filled with silence), then silence for as
        // long as the pictures and the tail last.
        args << QStringLiteral("-af")
             << QStringLiteral("aresample=%1:async=1:first_pts=0,apad").arg(m_sampleRate)
             << QStringLiteral("-c:a") << QStringLiteral("pcm_s16le")
             // Always two channels: libvlc's MPEG audio encoder was seen to crash on padded mono.
             << QStringLiteral("-ac") << QStringLiteral("2");
    }
    // Strict interleaving: libvlc's mp4 output takes no stream whose first packet comes late.
    args << QStringLiteral("-sn") << QStringLiteral("-dn") << QStringLiteral("-map_metadata") << QStringLiteral("-1")
         << QStringLiteral("-map_chapters") << QStringLiteral("-1") << QStringLiteral("-max_interleave_delta") << QStringLiteral("0")
         << QStringLiteral("-f") << QStringLiteral("matroska") << QStringLiteral("-y") << m_folder + QLatin1String(kFileName);
    return args;
}

QSourceNormalizer::Result QSourceNormalizer::run(const Facts &facts, const Progress &progress)
{
    const bool video = facts.videoIndex >= 0;
    const double rate = facts.fps();
    const bool copyable = video && !facts.preroll && rate >= kSlowestCopy && facts.firstGap <= kLongestFrameGap;
    if (copyable)
    {
        Result copy = runOnce(facts, true, progress);
        if (copy.ok || !copy.error.startsWith(QLatin1String("ffmpeg")))
            return copy;
        LOG_WARNING(L"the pictures could not be copied (%s); they are encoded again", copy.error);
    }
    return runOnce(facts, false, progress);
}

QSourceNormalizer::Result QSourceNormalizer::runOnce(const Facts &facts, bool copyVideo, const Progress &progress)
{
    Result result;
    result.path = m_folder + QLatin1String(kFileName);
    result.copiedVideo = copyVideo && facts.videoIndex >= 0;
    const bool video = facts.videoIndex >= 0;
    const bool audio = facts.audioIndex >= 0;
    if (!video && !audio)
    {
        result.error = QStringLiteral("the source has neither pictures nor sound that can be read");
        return result;
    }

    // The tail: long enough for what libvlc drops at the end, and, for a short clip, for x264's
    // whole pipeline (a pass that never fills it gives no frame at all).
    const double rate = video ? (copyVideo || encodeRate(facts) <= 0 ? facts.fps() : encodeRate(facts)) : 0.0;
    double tail = kTailSeconds;
    if (video && rate > 0)
    {
        // Frames of the normalised pictures: slow ones come repeated at kSlowRate.
        const double have = rate > facts.fps() ? (facts.videoEnd - facts.videoStart) * rate : static_cast<double>(facts.videoFrames);
        const double frames = std::max<double>(kTailFrames, static_cast<double>(m_pipelineFrames) - have);
        tail = std::max(tail, frames / rate);
    }
    const double start = video && audio ? std::min(facts.videoStart, facts.audioStart) : (video ? facts.videoStart : facts.audioStart);
    const double end = std::max(video ? facts.videoEnd : 0.0, audio ? facts.audioEnd : 0.0);
    const double total = std::max(0.0, end - start) + tail;

    const QStringList args = arguments(facts, copyVideo, total);
    const QString program = QChildProcess::program("VANTREL_FFMPEG", QStringLiteral("ffmpeg"));
    LOG_INFO(L"normalising the source (%s pictures, tail %s s): %s %s", copyVideo ? "copied" : "encoded", number(tail), program,
             args.join(QLatin1Char(' ')));

    QFile::remove(result.path);
    QTiedProcess ffmpeg;
    ffmpeg.keepOpen(m_inputFd);
    ffmpeg.setProcessChannelMode(QProcess::SeparateChannels);
    ffmpeg.start(program, args, QIODevice::ReadOnly);
    if (!ffmpeg.waitForStarted(kStartMs))
    {
        result.error = QStringLiteral("ffmpeg could not be started: %1").arg(ffmpeg.errorString());
        QChildProcess::end(ffmpeg, kTermMs, kKillMs);
        return result;
    }

    QByteArray errors;
    QByteArray pending;
    QElapsedTimer quiet;
    quiet.start();
    bool stopped = false;
    bool stalled = false;
    auto takeOutput = [&]() {
        pending += ffmpeg.readAllStandardOutput();
        const QByteArray err = ffmpeg.readAllStandardError();
        if (!err.isEmpty())
            errors = (errors + err).right(kErrorTail);
        int at;
        bool heard = false;
        while ((at = pending.indexOf('\n')) >= 0)
        {
            const QByteArray line = pending.left(at).trimmed();
            pending.remove(0, at + 1);
            heard = true;
            if (line.startsWith("out_time_us="))
            {
                bool ok = false;
                const double done = line.mid(12).toDouble(&ok) / 1e6;
                if (ok && total > 0 && progress && !progress(qBound(0, static_cast<int>(done / total * 100.0), 100)))
                    stopped = true;
            }
        }
        if (heard)
            quiet.restart();
    };
    while (ffmpeg.state() != QProcess::NotRunning)
    {
        ffmpeg.waitForFinished(kPollMs);
        takeOutput();
        if (progress && !stopped && !progress(-1))
            stopped = true;
        if (stopped)
            break;
        if (quiet.elapsed() > m_stallMs)
        {
            stalled = true;
            break;
        }
    }
    if (ffmpeg.state() != QProcess::NotRunning)
        QChildProcess::end(ffmpeg, kTermMs, kKillMs);
    takeOutput();
    const QString said = QString::fromUtf8(errors).trimmed();
    if (!said.isEmpty())
        LOG_INFO(L"ffmpeg said: %s", said);

    if (stopped)
        result.error = QStringLiteral("stopped");
    else if (stalled)
        result.error = QStringLiteral("ffmpeg made no progress for %1 ms").arg(m_stallMs);
    else if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        result.error = QStringLiteral("ffmpeg could not normalise the source (exit %1): %2")
                           .arg(ffmpeg.exitStatus() == QProcess::NormalExit ? ffmpeg.exitCode() : -1)
                           .arg(said.right(400));
    else if (!measure(facts, result, tail))
        result.error = QStringLiteral("ffmpeg wrote no usable file: %1").arg(result.error);
    if (!result.error.isEmpty())
    {
        if (folderFull(m_folder))
            result.error = QStringLiteral("no room: ") + result.error;
        QFile::remove(result.path);
        return result;
    }
    result.ok = true;
    return result;
}

bool QSourceNormalizer::measure(const Facts &source, Result &result, double tail) const
{
    AVFormatContext *in = nullptr;
    const QByteArray native = QFile::encodeName(result.path);
    if (avformat_open_input(&in, native.constData(), nullptr, nullptr) < 0)
    {
        result.error = QStringLiteral("cannot open it");
        return false;
    }
    if (avformat_find_stream_info(in, nullptr) < 0)
    {
        avformat_close_input(&in);
        result.error = QStringLiteral("cannot read it");
        return false;
    }
    int video = -1, audio = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i)
    {
        const AVMediaType type = in->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && video < 0)
            video = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO && audio < 0)
            audio = static_cast<int>(i);
    }
    std::vector<double> videoTimes;
    double audioFirst = 0.0;
    bool audioSeen = false;
    AVPacket *pkt = av_packet_alloc();
    while (pkt && av_read_frame(in, pkt) >= 0)
    {
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE)
        {
            const double t = seconds(ts, in->streams[pkt->stream_index]->time_base);
            if (pkt->stream_index == video)
                videoTimes.push_back(t);
            else if (pkt->stream_index == audio)
            {
                audioFirst = audioSeen ? std::min(audioFirst, t) : t;
                audioSeen = true;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    struct stat st;
    result.bytes = ::stat(native.constData(), &st) == 0 ? static_cast<qint64>(st.st_size) : 0;
    avformat_close_input(&in);
    std::sort(videoTimes.begin(), videoTimes.end());

    const bool wantVideo = source.videoIndex >= 0;
    const bool wantAudio = source.audioIndex >= 0;
    if ((wantVideo && videoTimes.empty()) || (wantAudio && !audioSeen))
    {
        result.error = QStringLiteral("a stream is missing");
        return false;
    }

    // Where the source's times lie in the normalised file: its first picture, else its sound,
    // starts there.
    const double offset = wantVideo ? source.videoStart - videoTimes.front() : source.audioStart - audioFirst;
    platform::VlmOutputShape &shape = result.shape;
    shape.set = true;
    if (wantVideo)
    {
        const double cut = source.videoEnd - offset;
        // The usual distance of two frames: the median of the first few hundred.
        std::vector<double> gaps;
        for (size_t k = 1; k < videoTimes.size() && k < 400; ++k)
            gaps.push_back(videoTimes[k] - videoTimes[k - 1]);
        std::sort(gaps.begin(), gaps.end());
        double gap = gaps.empty() ? 0.0 : gaps[gaps.size() / 2];
        if (gap <= 0)
            gap = 0.04;
        long long frames = 0;
        for (double t : videoTimes)
            if (t < cut - gap / 2)
                ++frames;
        // A copy holds the source's frames one for one before its tail.
        if (result.copiedVideo)
            frames = std::min(frames, source.videoFrames);
        frames = std::max<long long>(1, frames);
        shape.videoFrames = frames;
        shape.videoStart = videoTimes.front();
        shape.videoSecond = frames >= 2 ? videoTimes[1] : -1.0;
        if (result.copiedVideo && source.hasMatrix)
        {
            shape.hasMatrix = true;
            std::copy(source.matrix, source.matrix + 9, shape.matrix);
        }
    }
    if (wantAudio)
    {
        shape.audioStart = audioFirst;
        shape.audioEnd = source.audioEnd - offset;
    }
    LOG_INFO(L"normalised source: %lld bytes, %lld frames kept of %d (start %s, second %s), sound %s to %s, tail %s s, rotation %d",
             static_cast<long long>(result.bytes), shape.videoFrames, int(videoTimes.size()), number(shape.videoStart),
             number(shape.videoSecond), number(shape.audioStart), number(shape.audioEnd), number(tail),
             shape.hasMatrix ? source.rotation : 0);
    return true;
}
