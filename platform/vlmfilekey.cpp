#include "vlmfilekey.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QByteArray>

extern "C"
{
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/md5.h>
}

#include "fdio.h"

namespace
{
    struct MediaState
    {
        std::string dest;
        std::string tempDir;
        std::string plain;
        bool passEnded = false;
        bool positiveSeen = false;
        platform::VlmOutputShape shape;
    };

    struct InstanceState
    {
        bool flag = false;
        bool haveKey = false;
        std::string key;
        std::string indexPath;
        std::string workPath;
        std::string lastError;
        platform::VlmFullFolder fullFolder = platform::VlmFullFolder::None;
        platform::VlmOutputShape shape;
        libvlc_event_manager_t *events = nullptr;
        std::map<std::string, MediaState> media;
    };

    std::mutex g_mutex;
    std::map<libvlc_instance_t *, std::unique_ptr<InstanceState>> g_instances;

    // The folder of `path` has (almost) no room left: a write there has run out of it.
    bool folderFull(const std::string &path)
    {
        const std::string::size_type slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        struct statvfs fs {};
        return ::statvfs(folder.c_str(), &fs) == 0
            && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 1024ULL * 1024ULL;
    }

    // libvlc's own entry points: the program's references to these names are wrapped.
    template <typename Fn>
    Fn realCall(const char *name)
    {
        return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    }

    using AddBroadcastFn = int (*)(libvlc_instance_t *, const char *, const char *, const char *, int,
                                   const char *const *, int, int);
    using PositionFn = float (*)(libvlc_instance_t *, const char *, int);
    using DelMediaFn = int (*)(libvlc_instance_t *, const char *);
    using ReleaseFn = void (*)(libvlc_instance_t *);

    InstanceState &stateOf(libvlc_instance_t *inst)
    {
        std::unique_ptr<InstanceState> &s = g_instances[inst];
        if (!s)
            s.reset(new InstanceState);
        return *s;
    }

    InstanceState *findState(libvlc_instance_t *inst)
    {
        auto it = g_instances.find(inst);
        return it == g_instances.end() ? nullptr : it->second.get();
    }

    MediaState *findMedia(libvlc_instance_t *inst, const char *name)
    {
        InstanceState *s = findState(inst);
        if (!s || !name)
            return nullptr;
        auto it = s->media.find(name);
        return it == s->media.end() ? nullptr : &it->second;
    }

    void onVlmEvent(const libvlc_event_t *event, void *opaque)
    {
        if (event->type != libvlc_VlmMediaInstanceStatusEnd || !event->u.vlm_media_event.psz_media_name)
            return;
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_instances.find(static_cast<libvlc_instance_t *>(opaque));
        if (it == g_instances.end())
            return;
        auto m = it->second->media.find(event->u.vlm_media_event.psz_media_name);
        if (m != it->second->media.end())
            m->second.passEnded = true;
    }

    // Value of dst="..." in a stream-output chain: [begin, end) of the quoted text, unescaped.
    bool findDestination(const std::string &chain, size_t &begin, size_t &end, std::string &value)
    {
        const std::string mark = "dst=\"";
        const size_t at = chain.rfind(mark);
        if (at == std::string::npos)
            return false;
        begin = at + mark.size();
        value.clear();
        for (size_t i = begin; i < chain.size(); ++i)
        {
            const char c = chain[i];
            if (c == '\\' && i + 1 < chain.size())
                value += chain[++i];
            else if (c == '"')
            {
                end = i;
                return !value.empty();
            }
            else
                value += c;
        }
        return false;
    }

    std::string escapeQuoted(const std::string &text)
    {
        std::string out;
        for (char c : text)
        {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out;
    }

    void removePlain(MediaState &m)
    {
        if (!m.plain.empty())
            ::unlink(m.plain.c_str());
        if (!m.tempDir.empty())
            ::rmdir(m.tempDir.c_str());
        m.plain.clear();
        m.tempDir.clear();
    }

    std::string hex(const std::string &bytes)
    {
        return QByteArray::fromStdString(bytes).toHex().toStdString();
    }

    bool isHexText(const std::string &text)
    {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return c != '\0' && std::strchr("0123456789abcdefABCDEF", c) != nullptr;
        });
    }

    std::string md5(const std::string &bytes)
    {
        uint8_t digest[16];
        av_md5_sum(digest, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        return std::string(reinterpret_cast<const char *>(digest), 16);
    }

    std::string avError(int code)
    {
        char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(code, buf, sizeof buf);
        return buf;
    }

    std::string jsonText(const std::string &text)
    {
        std::string out = "\"";
        for (unsigned char c : text)
        {
            if (c == '"' || c == '\\')
                out += '\\', out += char(c);
            else if (c < 0x20)
            {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
            else
                out += char(c);
        }
        return out + "\"";
    }

    // A new file of our own (the index lives in the shared temp folder: no following links).
    bool writeFile(const std::string &path, const std::string &bytes)
    {
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool written = platform::writeAll(fd, bytes.data(), bytes.size());
        return ::close(fd) == 0 && written;
    }

    struct TrackInfo
    {
        int index = 0;
        std::string type;
        std::string codec;
        long long samples = 0;
        long long durationMs = 0;
    };

    // Timestamps of one stream of the plain transcode, in decode order.
    struct StreamTimes
    {
        std::vector<int64_t> pts;     // presentation time (decode time where it has none)
        std::vector<int64_t> duration;
        AVRational base {1, 1};
        bool video = false;
        bool audio = false;
    };

    // What the write pass does with one stream.
    struct StreamPlan
    {
        int64_t shift = 0;            // subtracted from every time
        long long keepPackets = -1;   // decode-order packets kept (-1: all)
        int64_t audioEnd = INT64_MAX; // sound packets from here on are left out (after the shift)
        int64_t raiseFirst = AV_NOPTS_VALUE; // the first frame is shown no earlier (after the shift)
        int64_t firstPts = AV_NOPTS_VALUE;   // of that frame, before the shift
        double shownEnd = -1.0;       // seconds: frames kept for decoding only are hidden from here
        double shownStart = 0.0;
    };

    int64_t ticks(double secondsValue, AVRational base)
    {
        return static_cast<int64_t>(std::llround(secondsValue / av_q2d(base)));
    }

    double secondsOf(int64_t value, AVRational base)
    {
        return static_cast<double>(value) * av_q2d(base);
    }

    // Plans every stream from its times and the shape. Without a shape the streams keep their
    // distance from the earliest, which starts at 0, save one that starts hours after the others
    // (a wrapped time): that one starts with them.
    std::vector<StreamPlan> planStreams(const std::vector<StreamTimes> &times, const platform::VlmOutputShape &shape)
    {
        std::vector<StreamPlan> plans(times.size());
        std::vector<double> starts(times.size(), 0.0);
        double earliest = 0.0;
        bool any = false;
        for (size_t i = 0; i < times.size(); ++i)
        {
            if (times[i].pts.empty())
                continue;
            starts[i] = secondsOf(*std::min_element(times[i].pts.begin(), times[i].pts.end()), times[i].base);
            earliest = any ? std::min(earliest, starts[i]) : starts[i];
            any = true;
        }
        const double kWrapped = 3600.0;
        double videoShift = 0.0;
        bool haveVideoShift = false;
        for (size_t i = 0; i < times.size(); ++i)
        {
            const StreamTimes &t = times[i];
            StreamPlan &plan = plans[i];
            if (t.pts.empty() || !t.video)
                continue;
            std::vector<int64_t> sorted = t.pts;
            std::sort(sorted.begin(), sorted.end());
            const long long count = static_cast<long long>(sorted.size());
            const long long shown = shape.set && shape.videoFrames > 0 ? std::min(shape.videoFrames, count) : count;
            // The frames shown and, before the last of them in decode order, those that are
            // only needed to decode them.
            const int64_t last = sorted[static_cast<size_t>(shown - 1)];
            long long keep = 0;
            for (long long k = 0; k < count; ++k)
                if (t.pts[static_cast<size_t>(k)] <= last)
                    keep = k + 1;
            plan.keepPackets = keep;
            double shift = starts[i] - earliest;
            if (shape.set)
            {
                shift = secondsOf(sorted[0], t.base) - shape.videoStart;
                if (shown >= 2 && shape.videoSecond >= 0)
                {
                    const double bySecond = secondsOf(sorted[1], t.base) - shape.videoSecond;
                    // A first frame shown a frame or so early; anything further off is no such thing.
                    if (std::fabs(bySecond - shift) < 1.0)
                        shift = bySecond;
                }
            }
            else if (starts[i] - earliest > kWrapped)
                shift = starts[i];
            else
                shift = earliest;
            plan.shift = ticks(shift, t.base);
            videoShift = shift;
            haveVideoShift = true;
            const int64_t wanted = shape.set ? ticks(shape.videoStart, t.base) : 0;
            plan.firstPts = sorted[0];
            if (sorted[0] - plan.shift < wanted && (count < 2 || wanted + plan.shift < sorted[1]))
                plan.raiseFirst = wanted;
            plan.shownStart = secondsOf(std::max(sorted[0] - plan.shift, plan.raiseFirst == AV_NOPTS_VALUE ? INT64_MIN : plan.raiseFirst), t.base);
            int64_t frame = 0;
            if (shown < count)
                frame = sorted[static_cast<size_t>(shown)] - last;
            else
                for (size_t k = 0; k < t.pts.size(); ++k)
                    if (t.pts[k] == last)
                        frame = t.duration[k];
            plan.shownEnd = secondsOf(last - plan.shift + std::max<int64_t>(0, frame), t.base);
            break;
        }
        for (size_t i = 0; i < times.size(); ++i)
        {
            const StreamTimes &t = times[i];
            StreamPlan &plan = plans[i];
            if (t.pts.empty() || t.video)
                continue;
            double shift;
            const double wanted = shape.set && t.audio ? shape.audioStart : 0.0;
            if (shape.set && haveVideoShift && std::fabs(starts[i] - videoShift - wanted) < 1.0)
                shift = videoShift;
            else if (shape.set)
                shift = starts[i] - wanted;
            else if (starts[i] - earliest > kWrapped)
                shift = starts[i];
            else
                shift = haveVideoShift && std::fabs(starts[i] - videoShift) < kWrapped ? videoShift : earliest;
            plan.shift = ticks(shift, t.base);
            if (shape.set && t.audio && shape.audioEnd >= 0)
                plan.audioEnd = ticks(shape.audioEnd, t.base);
        }
        return plans;
    }

    // Reads the timestamps of every stream (a first pass over the plain transcode).
    bool readTimes(const std::string &plainPath, std::vector<StreamTimes> &times, std::string &error)
    {
        AVFormatContext *in = nullptr;
        if (avformat_open_input(&in, plainPath.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
        {
            avformat_close_input(&in);
            error = "cannot read the transcoded file";
            return false;
        }
        times.assign(in->nb_streams, StreamTimes());
        for (unsigned i = 0; i < in->nb_streams; ++i)
        {
            times[i].base = in->streams[i]->time_base;
            times[i].video = in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            times[i].audio = in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        }
        AVPacket *pkt = av_packet_alloc();
        while (pkt && av_read_frame(in, pkt) >= 0)
        {
            StreamTimes &t = times[static_cast<size_t>(pkt->stream_index)];
            t.pts.push_back(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : (pkt->dts != AV_NOPTS_VALUE ? pkt->dts : 0));
            t.duration.push_back(pkt->duration);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&in);
        return true;
    }

    uint32_t be32(const unsigned char *p)
    {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }

    void putBe32(unsigned char *p, uint32_t v)
    {
        p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    }

    uint64_t be64(const unsigned char *p)
    {
        return uint64_t(be32(p)) << 32 | be32(p + 4);
    }

    void putBe64(unsigned char *p, uint64_t v)
    {
        putBe32(p, uint32_t(v >> 32));
        putBe32(p + 4, uint32_t(v));
    }

    // The boxes directly inside [begin, end) of an MP4's bytes: type and [body, end).
    struct Box
    {
        std::string type;
        size_t start = 0, body = 0, end = 0;
    };

    std::vector<Box> boxes(const std::vector<unsigned char> &data, size_t begin, size_t end)
    {
        std::vector<Box> out;
        size_t at = begin;
        while (at + 8 <= end)
        {
            uint64_t size = be32(&data[at]);
            size_t header = 8;
            if (size == 1 && at + 16 <= end)
            {
                size = be64(&data[at + 8]);
                header = 16;
            }
            else if (size == 0)
                size = end - at;
            if (size < header || at + size > end)
                break;
            Box box;
            box.type.assign(reinterpret_cast<const char *>(&data[at + 4]), 4);
            box.start = at;
            box.body = at + header;
            box.end = at + static_cast<size_t>(size);
            out.push_back(box);
            at = box.end;
        }
        return out;
    }

    const Box *child(const std::vector<Box> &list, const char *type)
    {
        for (const Box &b : list)
            if (b.type == type)
                return &b;
        return nullptr;
    }

    // Ends the shown span of the video track at `seconds` from its start: the last entry of
    // its edit list, its track header and the movie header no longer reach past it. The muxer
    // wrote the boxes just before; only their durations change.
    bool endVideoEdit(const std::string &path, double shownSeconds, std::string &error)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            error = "cannot reopen the output";
            return false;
        }
        struct stat st;
        bool ok = false;
        if (::fstat(fd, &st) == 0)
        {
            // The movie box: find it among the top boxes by reading their headers only.
            off_t at = 0;
            unsigned char head[16];
            off_t moovAt = -1;
            uint64_t moovSize = 0;
            while (at + 8 <= st.st_size)
            {
                if (::pread(fd, head, 16, at) < 8)
                    break;
                uint64_t size = be32(head);
                if (size == 1)
                    size = be64(head + 8);
                else if (size == 0)
                    size = static_cast<uint64_t>(st.st_size - at);
                if (size < 8)
                    break;
                if (std::memcmp(head + 4, "moov", 4) == 0)
                {
                    moovAt = at;
                    moovSize = size;
                    break;
                }
                at += static_cast<off_t>(size);
            }
            if (moovAt >= 0 && moovSize < 256ULL * 1024 * 1024)
            {
                std::vector<unsigned char> moov(static_cast<size_t>(moovSize));
                if (::pread(fd, moov.data(), moov.size(), moovAt) == static_cast<ssize_t>(moov.size()))
                {
                    const std::vector<Box> top = boxes(moov, 0, moov.size());
                    const Box *moovBox = top.empty() ? nullptr : &top[0];
                    const std::vector<Box> inMoov = moovBox ? boxes(moov, moovBox->body, moovBox->end) : std::vector<Box>();
                    const Box *mvhd = child(inMoov, "mvhd");
                    uint32_t movieScale = 0;
                    if (mvhd && mvhd->body + 24 <= mvhd->end)
                        movieScale = moov[mvhd->body] == 1 ? be32(&moov[mvhd->body + 20]) : be32(&moov[mvhd->body + 12]);
                    uint64_t longest = 0;
                    bool patched = false;
                    for (const Box &trak : inMoov)
                    {
                        if (trak.type != "trak" || movieScale == 0)
                            continue;
                        const std::vector<Box> inTrak = boxes(moov, trak.body, trak.end);
                        const Box *tkhd = child(inTrak, "tkhd");
                        const Box *mdia = child(inTrak, "mdia");
                        const Box *edts = child(inTrak, "edts");
                        if (!tkhd || !mdia)
                            continue;
                        const std::vector<Box> inMdia = boxes(moov, mdia->body, mdia->end);
                        const Box *hdlr = child(inMdia, "hdlr");
                        const bool isVideo = hdlr && hdlr->body + 12 <= hdlr->end && std::memcmp(&moov[hdlr->body + 8], "vide", 4) == 0;
                        const bool v1 = moov[tkhd->body] == 1;
                        const size_t durAt = tkhd->body + (v1 ? 28 : 20);
                        if (durAt + (v1 ? 8 : 4) > tkhd->end)
                            continue;
                        uint64_t trackDuration = v1 ? be64(&moov[durAt]) : be32(&moov[durAt]);
                        if (isVideo && edts && !patched)
                        {
                            const std::vector<Box> inEdts = boxes(moov, edts->body, edts->end);
                            const Box *elst = child(inEdts, "elst");
                            if (elst && elst->body + 8 <= elst->end)
                            {
                                const bool e1 = moov[elst->body] == 1;
                                const uint32_t entries = be32(&moov[elst->body + 4]);
                                const size_t entrySize = e1 ? 20 : 12;
                                if (entries > 0 && elst->body + 8 + entries * entrySize <= elst->end)
                                {
                                    const size_t lastAt = elst->body + 8 + (entries - 1) * entrySize;
                                    uint64_t before = 0;
                                    for (uint32_t k = 0; k + 1 < entries; ++k)
                                    {
                                        const size_t e = elst->body + 8 + k * entrySize;
                                        before += e1 ? be64(&moov[e]) : be32(&moov[e]);
                                    }
                                    const uint64_t wanted = static_cast<uint64_t>(std::llround(shownSeconds * movieScale));
                                    const uint64_t current = e1 ? be64(&moov[lastAt]) : be32(&moov[lastAt]);
                                    if (wanted > 0 && wanted < current)
                                    {
                                        if (e1)
                                            putBe64(&moov[lastAt], wanted);
                                        else
                                            putBe32(&moov[lastAt], static_cast<uint32_t>(wanted));
                                        trackDuration = before + wanted;
                                        if (v1)
                                            putBe64(&moov[durAt], trackDuration);
                                        else
                                            putBe32(&moov[durAt], static_cast<uint32_t>(trackDuration));
                                    }
                                    patched = true;
                                }
                            }
                        }
                        longest = std::max(longest, trackDuration);
                    }
                    if (patched && mvhd)
                    {
                        const bool m1 = moov[mvhd->body] == 1;
                        const size_t durAt = mvhd->body + (m1 ? 24 : 16);
                        if (m1)
                            putBe64(&moov[durAt], longest);
                        else
                            putBe32(&moov[durAt], static_cast<uint32_t>(longest));
                    }
                    ok = !patched || ::pwrite(fd, moov.data(), moov.size(), moovAt) == static_cast<ssize_t>(moov.size());
                    if (!patched)
                        error = "the video track has no edit list to end";
                    ok = ok && patched;
                }
            }
            if (!ok && error.empty())
                error = "cannot end the video track's edit list";
        }
        if (::close(fd) != 0)
            ok = false;
        return ok;
    }

    // The remux itself; the caller removes partial output on failure.
    bool remuxEncrypted(const std::string &plainPath, const std::string &destPath, const std::string &key,
                        const std::string &kid, std::vector<TrackInfo> &tracks, std::string &error,
                        const platform::VlmOutputShape &shape)
    {
        std::vector<StreamTimes> times;
        if (!readTimes(plainPath, times, error))
            return false;
        const std::vector<StreamPlan> plans = planStreams(times, shape);

        AVFormatContext *in = nullptr;
        AVFormatContext *out = nullptr;
        AVPacket *pkt = av_packet_alloc();
        AVDictionary *opts = nullptr;
        std::vector<int> map;
        std::vector<int64_t> lastDts;
        std::vector<long long> decoded;
        bool ok = false;
        bool headerWritten = false;
        double hiddenFrom = -1.0;
        int r = 0;

        auto fail = [&](const std::string &what, int code) {
            error = what + (code < 0 ? ": " + avError(code) : std::string());
        };

        if (!pkt)
        {
            fail("out of memory", 0);
            return false;
        }
        if ((r = avformat_open_input(&in, plainPath.c_str(), nullptr, nullptr)) < 0)
            fail("cannot open the transcoded file", r);
        else if ((r = avformat_find_stream_info(in, nullptr)) < 0)
            fail("cannot read the transcoded file", r);
        else if (in->nb_streams != times.size())
            fail("the transcoded file changed between two reads", 0);
        else if ((r = avformat_alloc_output_context2(&out, nullptr, "mp4", destPath.c_str())) < 0 || !out)
            fail("cannot create the mp4 muxer", r);
        else
        {
            bool streamsOk = true;
            for (unsigned i = 0; i < in->nb_streams && streamsOk; ++i)
            {
                const AVCodecParameters *par = in->streams[i]->codecpar;
                if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
                {
                    map.push_back(-1);
                    continue;
                }
                AVStream *st = avformat_new_stream(out, nullptr);
                if (!st || avcodec_parameters_copy(st->codecpar, par) < 0)
                {
                    streamsOk = false;
                    break;
                }
                st->codecpar->codec_tag = 0;
                st->time_base = in->streams[i]->time_base;
                // The source's rotation: the muxer writes it as the track header's matrix.
                if (par->codec_type == AVMEDIA_TYPE_VIDEO && shape.set && shape.hasMatrix)
                {
                    uint8_t *side = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof shape.matrix);
                    if (side)
                        std::memcpy(side, shape.matrix, sizeof shape.matrix);
                }
                map.push_back(st->index);
                TrackInfo t;
                t.index = st->index;
                t.type = par->codec_type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
                t.codec = avcodec_get_name(par->codec_id);
                tracks.push_back(t);
                if (par->codec_type == AVMEDIA_TYPE_VIDEO && plans[i].keepPackets >= 0
                    && plans[i].keepPackets < static_cast<long long>(times[i].pts.size()))
                {
                    // Frames kept only to decode the last shown ones: hidden when any is shown later.
                    const std::vector<int64_t> &pts = times[i].pts;
                    int64_t lastShown = *std::max_element(pts.begin(), pts.begin() + plans[i].keepPackets);
                    std::vector<int64_t> sorted = pts;
                    std::sort(sorted.begin(), sorted.end());
                    const long long shown = shape.set && shape.videoFrames > 0 ? std::min<long long>(shape.videoFrames, sorted.size()) : sorted.size();
                    if (lastShown > sorted[static_cast<size_t>(shown - 1)])
                        hiddenFrom = plans[i].shownEnd - plans[i].shownStart;
                }
            }
            lastDts.assign(tracks.size(), AV_NOPTS_VALUE);
            decoded.assign(in->nb_streams, 0);
            if (!streamsOk)
                fail("cannot copy the streams", 0);
            else if (tracks.empty())
                fail("the transcoded file has no audio or video", 0);
            else if ((r = avio_open(&out->pb, destPath.c_str(), AVIO_FLAG_WRITE)) < 0)
                fail("cannot create the output", r);
            else
            {
                av_dict_set(&opts, "encryption_scheme", "cenc-aes-ctr", 0);
                av_dict_set(&opts, "encryption_key", hex(key).c_str(), 0);
                av_dict_set(&opts, "encryption_kid", hex(kid).c_str(), 0);
                av_dict_set(&opts, "use_editlist", "1", 0);
                if ((r = avformat_write_header(out, &opts)) < 0)
                    fail("cannot start the encrypted mp4", r);
                else if (av_dict_count(opts) != 0)
                    fail("the mp4 muxer does not support encryption", 0);
                else
                {
                    headerWritten = true;
                    ok = true;
                    while ((r = av_read_frame(in, pkt)) >= 0)
                    {
                        const int si = pkt->stream_index;
                        if (si < 0 || si >= static_cast<int>(map.size()) || map[si] < 0)
                        {
                            av_packet_unref(pkt);
                            continue;
                        }
                        const StreamPlan &plan = plans[static_cast<size_t>(si)];
                        const long long index = decoded[static_cast<size_t>(si)]++;
                        const int64_t first = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                        if ((plan.keepPackets >= 0 && index >= plan.keepPackets)
                            || (first != AV_NOPTS_VALUE && plan.audioEnd != INT64_MAX
                                && first - plan.shift + std::max<int64_t>(0, pkt->duration) / 2 > plan.audioEnd))
                        {
                            av_packet_unref(pkt);
                            continue;
                        }
                        if (plan.raiseFirst != AV_NOPTS_VALUE && pkt->pts == plan.firstPts)
                            pkt->pts = plan.raiseFirst + plan.shift;
                        if (pkt->pts != AV_NOPTS_VALUE)
                            pkt->pts -= plan.shift;
                        if (pkt->dts != AV_NOPTS_VALUE)
                            pkt->dts -= plan.shift;
                        AVStream *ist = in->streams[si];
                        AVStream *ost = out->streams[map[si]];
                        TrackInfo &t = tracks[map[si]];
                        ++t.samples;
                        if (pkt->duration > 0)
                            t.durationMs += av_rescale_q(pkt->duration, ist->time_base, AVRational {1, 1000});
                        av_packet_rescale_ts(pkt, ist->time_base, ost->time_base);
                        // libvlc's mp4 output may repeat a decoding time (its first frames do);
                        // the muxer takes strictly rising ones only, so a repeat moves on by one tick.
                        int64_t &last = lastDts[map[si]];
                        if (pkt->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE && pkt->dts <= last)
                        {
                            if (pkt->pts != AV_NOPTS_VALUE && pkt->pts >= pkt->dts)
                                pkt->pts = std::max<int64_t>(pkt->pts, last + 1);
                            pkt->dts = last + 1;
                        }
                        if (pkt->dts != AV_NOPTS_VALUE)
                            last = pkt->dts;
                        pkt->stream_index = map[si];
                        pkt->pos = -1;
                        if ((r = av_interleaved_write_frame(out, pkt)) < 0)
                        {
                            fail("cannot write a sample", r);
                            ok = false;
                            break;
                        }
                    }
                    if (ok && r != AVERROR_EOF)
                    {
                        fail("cannot read the transcoded file", r);
                        ok = false;
                    }
                }
            }
        }

        if (headerWritten && (r = av_write_trailer(out)) < 0 && ok)
        {
            fail("cannot finish the encrypted mp4", r);
            ok = false;
        }
        if (out && out->pb && avio_closep(&out->pb) < 0 && ok)
        {
            fail("cannot close the output", 0);
            ok = false;
        }
        for (const TrackInfo &t : tracks)
            if (ok && t.samples == 0 && t.type == "video")
            {
                fail("the transcoded video has no frames (libvlc writes none for a single-frame clip)", 0);
                ok = false;
            }
        // A stream of the input that the transcode left out (libvlc's mp4 output drops one that
        // comes late) fails the pass: an output without its pictures or its sound is no output.
        if (ok && shape.set)
        {
            auto has = [&tracks](const char *type) {
                for (const TrackInfo &t : tracks)
                    if (t.type == type && t.samples > 0)
                        return true;
                return false;
            };
            if (shape.videoFrames > 0 && !has("video"))
            {
                fail("the transcode left out the pictures", 0);
                ok = false;
            }
            else if (shape.audioEnd >= 0 && !has("audio"))
            {
                fail("the transcode left out the sound", 0);
                ok = false;
            }
        }
        if (ok && hiddenFrom > 0 && !endVideoEdit(destPath, hiddenFrom, error))
            ok = false;
        av_dict_free(&opts);
        avformat_free_context(out);
        avformat_close_input(&in);
        av_packet_free(&pkt);
        return ok;
    }
}

namespace platform
{
    std::string vlmFileError(libvlc_instance_t *instance)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const InstanceState *s = findState(instance);
        return s ? s->lastError : std::string();
    }

    std::string vlmContentKey(const std::string &keyText)
    {
        if (keyText.size() == 32 && isHexText(keyText))
            return QByteArray::fromHex(QByteArray::fromStdString(keyText)).toStdString();
        return md5(keyText);
    }

    void vlmSetOutputShape(libvlc_instance_t *instance, const VlmOutputShape &shape)
    {
        if (!instance)
            return;
        std::lock_guard<std::mutex> lock(g_mutex);
        stateOf(instance).shape = shape;
    }

    VlmFullFolder vlmFullFolder(libvlc_instance_t *instance)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const InstanceState *s = findState(instance);
        return s ? s->fullFolder : VlmFullFolder::None;
    }

    bool vlmEncryptFile(const std::string &plainPath, const std::string &destPath, const std::string &indexPath,
                        const std::string &keyText, std::string *error, bool *destFull, const VlmOutputShape &shape)
    {
        if (destFull)
            *destFull = false;
        const std::string key = vlmContentKey(keyText);
        const std::string kid = md5(key);
        std::vector<TrackInfo> tracks;
        std::string why;
        bool ok = remuxEncrypted(plainPath, destPath, key, kid, tracks, why, shape);
        if (ok)
        {
            std::string index = "{\"scheme\":\"cenc-aes-ctr\",\"kid\":\"" + hex(kid) + "\",\"tracks\":[";
            for (size_t i = 0; i < tracks.size(); ++i)
            {
                const TrackInfo &t = tracks[i];
                if (i)
                    index += ",";
                index += "{\"index\":" + std::to_string(t.index) + ",\"type\":" + jsonText(t.type)
                    + ",\"codec\":" + jsonText(t.codec) + ",\"samples\":" + std::to_string(t.samples)
                    + ",\"duration_ms\":" + std::to_string(t.durationMs) + "}";
            }
            index += "]}\n";
            if (indexPath.empty() || !writeFile(indexPath, index))
            {
                why = "cannot write the index file";
                ok = false;
            }
        }
        if (!ok)
        {
            // Asked before the partial output gives its room back.
            if (destFull)
                *destFull = folderFull(destPath);
            ::unlink(destPath.c_str());
            if (!indexPath.empty())
                ::unlink(indexPath.c_str());
            if (error)
                *error = why;
        }
        return ok;
    }
}

extern "C"
{
    int libvlc_vlm_set_file_flag(libvlc_instance_t *p_instance, int flag)
    {
        if (!p_instance)
            return -1;
        libvlc_event_manager_t *events = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            InstanceState &s = stateOf(p_instance);
            s.flag = flag != 0;
            if (!s.flag || s.events)
                return 0;
        }
        // Outside the lock: the event manager may start the VLM, whose threads send events.
        events = libvlc_vlm_get_event_manager(p_instance);
        if (!events || libvlc_event_attach(events, libvlc_VlmMediaInstanceStatusEnd, onVlmEvent, p_instance) != 0)
            return -1;
        std::lock_guard<std::mutex> lock(g_mutex);
        stateOf(p_instance).events = events;
        return 0;
    }

    int libvlc_vlm_set_file_key(libvlc_instance_t *p_instance, const char *key)
    {
        if (!p_instance || !key)
            return -1;
        std::lock_guard<std::mutex> lock(g_mutex);
        InstanceState &s = stateOf(p_instance);
        s.key = key;
        s.haveKey = true;
        return 0;
    }

    int libvlc_vlm_set_index_path(libvlc_instance_t *p_instance, const char *path)
    {
        if (!p_instance || !path)
            return -1;
        std::lock_guard<std::mutex> lock(g_mutex);
        stateOf(p_instance).indexPath = path;
        return 0;
    }

    int libvlc_vlm_set_work_path(libvlc_instance_t *p_instance, const char *path)
    {
        if (!p_instance || !path || !*path)
            return -1;
        std::lock_guard<std::mutex> lock(g_mutex);
        std::string &work = stateOf(p_instance).workPath;
        work = path;
        if (work.back() != '/')
            work += '/';
        return 0;
    }

    int __wrap_libvlc_vlm_add_broadcast(libvlc_instance_t *p_instance, const char *psz_name, const char *psz_input,
                                        const char *psz_output, int i_options, const char *const *ppsz_options,
                                        int b_enabled, int b_loop)
    {
        static const AddBroadcastFn real = realCall<AddBroadcastFn>("libvlc_vlm_add_broadcast");
        if (!real)
            return -1;
        std::string output = psz_output ? psz_output : "";
        std::string name = psz_name ? psz_name : "";
        MediaState media;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            InstanceState *s = findState(p_instance);
            if (!s || !s->flag)
                return real(p_instance, psz_name, psz_input, psz_output, i_options, ppsz_options, b_enabled, b_loop);
            if (!s->haveKey || s->indexPath.empty() || s->workPath.empty() || name.empty() || s->media.count(name))
                return -1;

            // The broadcast writes a plain MP4 into a private folder of the work folder.
            size_t begin = 0, end = 0;
            if (!findDestination(output, begin, end, media.dest))
                return -1;
            std::vector<char> templ;
            const std::string pattern = s->workPath + "vlm-XXXXXX";
            templ.assign(pattern.begin(), pattern.end());
            templ.push_back('\0');
            if (!mkdtemp(templ.data()))
            {
                s->lastError = "cannot create a private folder in " + s->workPath;
                return -1;
            }
            media.tempDir = templ.data();
            media.plain = media.tempDir + "/plain.mp4";
            media.shape = s->shape;
            output.replace(begin, end - begin, escapeQuoted(media.plain));
            s->media[name] = media;
        }
        const int r = real(p_instance, psz_name, psz_input, output.c_str(), i_options, ppsz_options, b_enabled, b_loop);
        if (r != 0)
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (InstanceState *s = findState(p_instance))
            {
                auto it = s->media.find(name);
                if (it != s->media.end())
                {
                    removePlain(it->second);
                    s->media.erase(it);
                }
            }
        }
        return r;
    }

    float __wrap_libvlc_vlm_get_media_instance_position(libvlc_instance_t *p_instance, const char *psz_name,
                                                        int i_instance)
    {
        static const PositionFn real = realCall<PositionFn>("libvlc_vlm_get_media_instance_position");
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            MediaState *m = findMedia(p_instance, psz_name);
            if (m && m->passEnded)
            {
                // The pass is over; the loop's restarts only fail (and block the VLM), so don't ask.
                const bool first = !m->positiveSeen;
                m->positiveSeen = true;
                return first ? 1.0f : 0.0f;
            }
        }
        if (!real)
            return -1.0f;
        const float p = real(p_instance, psz_name, i_instance);
        if (p > 0)
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (MediaState *m = findMedia(p_instance, psz_name))
                m->positiveSeen = true;
        }
        return p;
    }

    int __wrap_libvlc_vlm_del_media(libvlc_instance_t *p_instance, const char *psz_name)
    {
        static const DelMediaFn real = realCall<DelMediaFn>("libvlc_vlm_del_media");
        if (!real)
            return -1;
        // Deleting stops the broadcast: its file output is closed when this returns.
        const int r = real(p_instance, psz_name);

        MediaState media;
        std::string key, indexPath;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            InstanceState *s = findState(p_instance);
            if (!s || !psz_name)
                return r;
            auto it = s->media.find(psz_name);
            if (it == s->media.end())
                return r;
            media = it->second;
            key = s->key;
            indexPath = s->indexPath;
            s->media.erase(it);
        }
        bool ok = false;
        bool destFull = false;
        platform::VlmFullFolder full = platform::VlmFullFolder::None;
        std::string why;
        struct stat st;
        if (r != 0)
            why = "libvlc could not delete the broadcast";
        else if (!media.passEnded)
            why = "the pass did not reach the end of the source";
        else if (::stat(media.plain.c_str(), &st) != 0 || st.st_size == 0)
            why = "the pass wrote no output (the source could not be opened or has no frames)";
        else
            ok = platform::vlmEncryptFile(media.plain, media.dest, indexPath, key, &why, &destFull, media.shape);
        // Asked while the plain copy still takes its room.
        if (!ok && !destFull && !media.plain.empty() && folderFull(media.plain))
            full = platform::VlmFullFolder::Work;
        if (!ok && destFull)
            full = platform::VlmFullFolder::Destination;
        removePlain(media);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (InstanceState *s = findState(p_instance)) {
                s->lastError = ok ? std::string() : why;
                s->fullFolder = full;
            }
        }
        return ok ? 0 : -1;
    }

    void __wrap_libvlc_vlm_release(libvlc_instance_t *p_instance)
    {
        static const ReleaseFn real = realCall<ReleaseFn>("libvlc_vlm_release");
        std::unique_ptr<InstanceState> state;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_instances.find(p_instance);
            if (it != g_instances.end())
            {
                state = std::move(it->second);
                g_instances.erase(it);
            }
        }
        if (state && state->events)
            libvlc_event_detach(state->events, libvlc_VlmMediaInstanceStatusEnd, onVlmEvent, p_instance);
        if (real)
            real(p_instance);
        // Broadcasts that were never deleted leave no plain copy behind.
        if (state)
            for (auto &m : state->media)
                removePlain(m.second);
    }
}
