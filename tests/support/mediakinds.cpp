#include "mediakinds.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "testsupport.h"

namespace testsupport
{
    namespace
    {
        // Test pictures with a moving part, so that every frame differs.
        QStringList pictures(const char *size, double fps, double seconds)
        {
            return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                    QStringLiteral("testsrc2=size=%1:rate=%2:duration=%3").arg(QLatin1String(size)).arg(fps).arg(seconds)};
        }

        QStringList sound(double seconds, int rate)
        {
            return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                    QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2").arg(rate).arg(seconds)};
        }

        // H.264 as phones and recorders write it: High profile with B frames.
        QStringList h264(int gop)
        {
            return {QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"),
                    QStringLiteral("-bf"), QStringLiteral("2"), QStringLiteral("-g"), QString::number(gop),
                    QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p")};
        }

        QString made(const QString &name, const QStringList &args)
        {
            return makeClip(name, args);
        }

        // The pictures of `base` with ffmpeg's rotate tag (a display matrix in MP4).
        QString turned(const QString &name, const QString &base, int degrees)
        {
            if (base.isEmpty())
                return QString();
            return made(name, QStringList {QStringLiteral("-i"), base, QStringLiteral("-c"), QStringLiteral("copy"),
                                           QStringLiteral("-metadata:s:v:0"), QStringLiteral("rotate=%1").arg(degrees)});
        }

        QString phone(const char *name, double fps, int degrees)
        {
            const QString plain = made(QStringLiteral("kind-%1-plain.mp4").arg(QLatin1String(name)),
                                       pictures("320x180", fps, 5) << sound(5, 48000) << h264(int(fps))
                                           << strings({"-c:a", "aac", "-ac", "2"}));
            return turned(QStringLiteral("kind-%1.mp4").arg(QLatin1String(name)), plain, degrees);
        }

        QString slides(const char *name, double fps, double seconds)
        {
            // A slide lecture: few pictures, a key frame every few of them, sound all along.
            return made(QStringLiteral("kind-%1.mp4").arg(QLatin1String(name)),
                        pictures("320x240", fps, seconds) << sound(seconds, 44100) << h264(std::max(1, int(fps * 10)))
                            << strings({"-c:a", "aac", "-ac", "1"}));
        }

        // A 20 s source with key frames 10 s apart, cut by a stream copy at `at` (no key frame
        // there): the pictures from the key frame before stay in the file, an edit list drops them.
        QString trimmed(const char *name, double at, double seconds)
        {
            const QString source = made(QStringLiteral("kind-trim-source-25fps-gop250.mp4"),
                                        pictures("320x180", 25, 24) << sound(24, 48000) << h264(250)
                                            << strings({"-c:a", "aac"}));
            if (source.isEmpty())
                return QString();
            return made(QStringLiteral("kind-%1.mp4").arg(QLatin1String(name)),
                        {QStringLiteral("-ss"), QString::number(at), QStringLiteral("-i"), source, QStringLiteral("-t"),
                         QString::number(seconds), QStringLiteral("-c"), QStringLiteral("copy")});
        }

        struct Recipe
        {
            MediaKind kind;
            std::function<QString()> make;
        };

        const QList<Recipe> &recipes()
        {
            static const QList<Recipe> all {
                {{"phone60_rot90", "a 60 fps phone clip held upright", "mp4", 5, 5, 60, 180, 320, 90, 300},
                 [] { return phone("phone60-rot90", 60, 90); }},
                {{"phone50_rot270", "a 50 fps phone clip held upright the other way", "mp4", 5, 5, 50, 180, 320, 270, 250},
                 [] { return phone("phone50-rot270", 50, 270); }},
                {{"mono22k", "a clip with 22.05 kHz mono sound", "mp4", 5, 5, 25, 320, 180, 0, 125},
                 [] {
                     return made(QStringLiteral("kind-mono22k.mp4"), pictures("320x180", 25, 5) << sound(5, 22050) << h264(50)
                                     << strings({"-c:a", "aac", "-ac", "1"}));
                 }},
                {{"camera_m2ts", "a camera's M2TS with H.264 and AAC", "m2ts", 6, 6, 25, 320, 180, 0, 150},
                 [] {
                     return made(QStringLiteral("kind-camera.m2ts"), pictures("320x180", 25, 6) << sound(6, 48000) << h264(25)
                                     << strings({"-c:a", "aac", "-f", "mpegts", "-mpegts_m2ts_mode", "1"}));
                 }},
                {{"recorder_flv", "a screen recorder's FLV with B frames and AAC", "flv", 12, 12, 25, 320, 180, 0, 300},
                 [] {
                     return made(QStringLiteral("kind-recorder.flv"), pictures("320x180", 25, 12) << sound(12, 44100) << h264(250)
                                     << strings({"-c:a", "aac"}));
                 }},
                {{"recorder_flv_silent", "a recorder's FLV without sound", "flv", 10, 0, 25, 320, 180, 0, 250},
                 [] { return made(QStringLiteral("kind-recorder-silent.flv"), pictures("320x180", 25, 10) << h264(250)); }},
                {{"slides05", "slides at one picture in two seconds", "mp4", 60, 60, 0.5, 320, 240, 0, 30},
                 [] { return slides("slides05", 0.5, 60); }},
                {{"slides1", "slides at one picture a second", "mp4", 45, 45, 1, 320, 240, 0, 45},
                 [] { return slides("slides1", 1, 45); }},
                {{"slides2", "slides at two pictures a second", "mp4", 30, 30, 2, 320, 240, 0, 60},
                 [] { return slides("slides2", 2, 30); }},
                {{"slides5", "slides at five pictures a second", "mp4", 30, 30, 5, 320, 240, 0, 150},
                 [] { return slides("slides5", 5, 30); }},
                {{"plain25", "a plain 25 fps clip", "mp4", 5, 5, 25, 320, 180, 0, 125},
                 [] {
                     return made(QStringLiteral("kind-plain25.mp4"), pictures("320x180", 25, 5) << sound(5, 48000) << h264(50)
                                     << strings({"-c:a", "aac"}));
                 }},
                {{"short_sound", "a talk whose sound stops at a third", "mp4", 12, 4, 25, 320, 180, 0, 300},
                 [] {
                     return made(QStringLiteral("kind-short-sound.mp4"), pictures("320x180", 25, 12) << sound(4, 48000) << h264(50)
                                     << strings({"-c:a", "aac"}));
                 }},
                {{"long_sound", "pictures that end before the sound", "mp4", 6, 9, 25, 320, 180, 0, 150},
                 [] {
                     return made(QStringLiteral("kind-long-sound.mp4"), pictures("320x180", 25, 6) << sound(9, 48000) << h264(50)
                                     << strings({"-c:a", "aac"}));
                 }},
                {{"trim_short", "a clip trimmed by a stream copy, cut at a non-key frame", "mp4", 8.16, 8, 25, 320, 180, 0, 202},
                 [] { return trimmed("trim-short", 3.3, 8); }},
                {{"trim_long", "a long cut with seconds of pre-roll", "mp4", 12.16, 12, 25, 320, 180, 0, 302},
                 [] { return trimmed("trim-long", 7.6, 12); }},
                {{"late_mov", "a MOV whose streams start 10 s in", "mov", 8, 8, 25, 320, 180, 0, 200},
                 [] {
                     const QString base = made(QStringLiteral("kind-late-base.mp4"), pictures("320x180", 25, 8) << sound(8, 48000)
                                                   << h264(50) << strings({"-c:a", "aac"}));
                     return base.isEmpty() ? QString()
                                           : made(QStringLiteral("kind-late.mov"),
                                                  {QStringLiteral("-i"), base, QStringLiteral("-c"), QStringLiteral("copy"),
                                                   QStringLiteral("-output_ts_offset"), QStringLiteral("10")});
                 }},
                {{"avi_h264", "a plain H.264 AVI with MP3 sound", "avi", 6, 6, 25, 320, 180, 0, 150},
                 [] {
                     return made(QStringLiteral("kind-h264-mp3.avi"), pictures("320x180", 25, 6) << sound(6, 44100)
                                     << strings({"-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "50", "-pix_fmt",
                                                 "yuv420p", "-c:a", "libmp3lame"}));
                 }},
            };
            return all;
        }

        bool runProbe(const QStringList &args, QByteArray *out)
        {
            QProcess probe;
            probe.setProcessChannelMode(QProcess::SeparateChannels);
            probe.start(QStringLiteral("ffprobe"), QStringList {QStringLiteral("-v"), QStringLiteral("error")} << args);
            if (!probe.waitForFinished(120000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
                probe.kill();
                probe.waitForFinished(5000);
                *out = probe.readAllStandardError();
                return false;
            }
            *out = probe.readAllStandardOutput();
            return true;
        }

        QStringList keyArgs(const QString &decryptionKey)
        {
            return decryptionKey.isEmpty() ? QStringList() : QStringList {QStringLiteral("-decryption_key"), decryptionKey};
        }

        int turnedDegrees(double degrees)
        {
            const long d = std::lround(std::fmod(degrees, 360.0)) % 360;
            return int(d < 0 ? d + 360 : d);
        }
    }

    const QList<MediaKind> &mediaKinds()
    {
        static const QList<MediaKind> kinds = [] {
            QList<MediaKind> out;
            for (const Recipe &recipe : recipes())
                out << recipe.kind;
            return out;
        }();
        return kinds;
    }

    const MediaKind *findMediaKind(const QString &name)
    {
        for (const MediaKind &kind : mediaKinds())
            if (name == QLatin1String(kind.name))
                return &kind;
        return nullptr;
    }

    QString makeMediaKind(const MediaKind &kind)
    {
        for (const Recipe &recipe : recipes())
            if (qstrcmp(recipe.kind.name, kind.name) == 0)
                return recipe.make();
        return QString();
    }

    const StreamFacts *MediaFacts::first(const QString &type) const
    {
        for (const StreamFacts &stream : streams)
            if (stream.type == type)
                return &stream;
        return nullptr;
    }

    int MediaFacts::shownWidth() const
    {
        const StreamFacts *video = first(QStringLiteral("video"));
        return !video ? 0 : (video->rotation % 180 == 90 ? video->height : video->width);
    }

    int MediaFacts::shownHeight() const
    {
        const StreamFacts *video = first(QStringLiteral("video"));
        return !video ? 0 : (video->rotation % 180 == 90 ? video->width : video->height);
    }

    MediaFacts probeMedia(const QString &path, const QString &decryptionKey)
    {
        MediaFacts facts;
        QByteArray out;
        if (!runProbe(keyArgs(decryptionKey) << QStringLiteral("-print_format") << QStringLiteral("json")
                          << QStringLiteral("-show_streams") << QStringLiteral("-show_format") << path,
                      &out)) {
            facts.error = QString::fromUtf8(out);
            return facts;
        }
        const QJsonObject root = QJsonDocument::fromJson(out).object();
        facts.format = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("format_name")).toString();
        QMap<int, int> byIndex;
        for (const QJsonValue &value : root.value(QStringLiteral("streams")).toArray()) {
            const QJsonObject s = value.toObject();
            StreamFacts stream;
            stream.type = s.value(QStringLiteral("codec_type")).toString();
            stream.codec = s.value(QStringLiteral("codec_name")).toString();
            stream.width = s.value(QStringLiteral("width")).toInt();
            stream.height = s.value(QStringLiteral("height")).toInt();
            stream.sampleRate = s.value(QStringLiteral("sample_rate")).toString().toInt();
            stream.channels = s.value(QStringLiteral("channels")).toInt();
            for (const QJsonValue &side : s.value(QStringLiteral("side_data_list")).toArray())
                if (side.toObject().contains(QStringLiteral("rotation")))
                    stream.rotation = turnedDegrees(side.toObject().value(QStringLiteral("rotation")).toDouble());
            byIndex.insert(s.value(QStringLiteral("index")).toInt(), facts.streams.size());
            facts.streams << stream;
        }

        // The span of every stream from its packets, as a player takes them.
        if (!runProbe(keyArgs(decryptionKey) << QStringLiteral("-of") << QStringLiteral("csv=p=0")
                          << QStringLiteral("-show_entries") << QStringLiteral("packet=stream_index,pts_time,dts_time,duration_time,flags")
                          << path,
                      &out)) {
            facts.error = QString::fromUtf8(out);
            return facts;
        }
        QMap<int, bool> seen;
        for (const QByteArray &line : out.split('\n')) {
            const QList<QByteArray> fields = line.trimmed().split(',');
            // index, pts, dts, duration, flags; a container without presentation times (AVI) has dts only
            if (fields.size() < 5)
                continue;
            bool number = false;
            const int index = fields.at(0).toInt(&number);
            if (!number || !byIndex.contains(index) || fields.at(4).contains('D'))
                continue;
            bool timed = false;
            double pts = fields.at(1).toDouble(&timed);
            if (!timed)
                pts = fields.at(2).toDouble(&timed);
            if (!timed)
                continue;
            const double duration = std::max(0.0, fields.at(3).toDouble());
            StreamFacts &stream = facts.streams[byIndex.value(index)];
            if (!seen.value(index)) {
                stream.start = pts;
                stream.end = pts + duration;
                seen.insert(index, true);
            }
            stream.start = std::min(stream.start, pts);
            stream.end = std::max(stream.end, pts + duration);
            ++stream.packets;
        }
        facts.ok = true;
        return facts;
    }

    int countShownFrames(const QString &path, const QString &decryptionKey)
    {
        QByteArray out;
        if (!runProbe(keyArgs(decryptionKey) << QStringLiteral("-select_streams") << QStringLiteral("v:0")
                          << QStringLiteral("-count_frames") << QStringLiteral("-of") << QStringLiteral("csv=p=0")
                          << QStringLiteral("-show_entries") << QStringLiteral("stream=nb_read_frames") << path,
                      &out))
            return -1;
        // The first line: a transport stream repeats the stream under its program.
        QByteArray first = out.trimmed().split('\n').value(0).trimmed();
        while (first.endsWith(','))
            first.chop(1);
        bool number = false;
        const int frames = first.toInt(&number);
        return number ? frames : -1;
    }
}
