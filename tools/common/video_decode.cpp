#include "common/video_decode.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace tv::video {
namespace {

// A seek's landing is checked on the first keyframe decoded after it; a stream that shows none
// within this many frames is taken as it comes.
constexpr int MAX_FRAMES_TO_KEY = 1000;
constexpr int MAX_PACKETS_TO_KEY = 5000;
constexpr int SEEK_ATTEMPTS = 6;
constexpr std::size_t MAX_KEYS = 1 << 20;

// The demuxers a video may be read with (FFmpeg's names): containers and raw video streams that
// keep their media in the one file. Left out on purpose: playlists and manifests (hls, dash, imf,
// webm_dash_manifest), lists (concat), image sequences (image2, which expands %d and globs), and
// anything that reaches the network (rtsp, rtp, sdp) or runs other code (avisynth).
constexpr const char* SINGLE_FILE_FORMATS =
    "mov,matroska,webm,avi,mpegts,mpeg,mpegvideo,m4v,h264,hevc,av1,obu,vc1,h261,h263,cavsvideo,"
    "avs2,avs3,dirac,dnxhd,ivf,flv,live_flv,asf,nut,ogg,mxf,gxf,dv,wtv,rm,nuv,smjpeg,mjpeg,"
    "mjpeg_2000,yuv4mpegpipe,gif,apng,webp_pipe,png_pipe,jpeg_pipe,bmp_pipe,tiff_pipe,"
    "image2pipe";

// Why a file could not be opened. A format outside SINGLE_FILE_FORMATS shows up as a bare
// "Invalid argument"; the format FFmpeg would have used is named instead.
std::string open_error_text(const std::string& url, int code) {
    if (code != AVERROR(EINVAL)) return error_text(code);
    const AVInputFormat* guess = nullptr;
    AVIOContext* pb = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    if (avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts) >= 0) {
        if (av_probe_input_buffer2(pb, &guess, url.c_str(), nullptr, 0, 0) < 0) guess = nullptr;
        avio_closep(&pb);
    } else {
        int score = 0;
        AVProbeData by_name{url.c_str(), nullptr, 0, nullptr};
        guess = av_probe_input_format3(&by_name, 0, &score);
    }
    av_dict_free(&opts);
    if (!guess) return error_text(code);
    return "the " + std::string(guess->name) +
           " format is not read: it is not a single-file video container";
}

std::int64_t packet_time(const AVPacket* p) {
    return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
}

bool usable_size(int w, int h) {
    return w > 0 && h > 0 && w <= MAX_SIDE && h <= MAX_SIDE &&
           static_cast<std::int64_t>(w) * h <= MAX_PIXELS;
}

const AVStream* first_video_stream(const AVFormatContext* fmt) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return st;
    }
    return nullptr;
}

// A decoded frame's bytes at the stream's stated size and pixel format (8 bytes a pixel when the
// format is not known yet); 0 for an unknown size.
std::size_t decoded_frame_bytes(const AVCodecParameters* par) {
    if (par->width <= 0 || par->height <= 0) return 0;
    const int known = par->format >= 0
                          ? av_image_get_buffer_size(static_cast<AVPixelFormat>(par->format),
                                                     par->width, par->height, 1)
                          : -1;
    return known > 0 ? static_cast<std::size_t>(known)
                     : 8 * static_cast<std::size_t>(par->width) * par->height;
}

int open_decoder(Stream& s) {
    const AVStream* st = s.fmt->streams[s.index];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) return AVERROR_DECODER_NOT_FOUND;
    // A stream that states a size too large for any frame is refused before its decoder is set up.
    if ((st->codecpar->width || st->codecpar->height) &&
        !usable_size(st->codecpar->width, st->codecpar->height))
        return AVERROR(ERANGE);
    CodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) return AVERROR(ENOMEM);
    int err = avcodec_parameters_to_context(codec.get(), st->codecpar);
    if (err < 0) return err;
    codec->pkt_timebase = st->time_base;
    // The decoder refuses larger frames itself, even when the size changes mid-stream.
    codec->max_pixels = MAX_PIXELS;
    // One thread per core (the decoded pictures do not depend on it), but each thread decoding a
    // frame holds one: no more threads than frames fit the reader's part of the budget.
    codec->thread_count = 0;
    const int cores = av_cpu_count();
    const std::size_t frame_bytes = decoded_frame_bytes(st->codecpar);
    const std::size_t own = 4 * static_cast<std::size_t>(std::max(st->codecpar->width, 0)) *
                            static_cast<std::size_t>(std::max(st->codecpar->height, 0));
    if (frame_bytes > 0 && own < READER_BUDGET) {
        const std::size_t fit = (READER_BUDGET - own) / frame_bytes;
        if (fit < static_cast<std::size_t>(cores)) codec->thread_count = std::max<int>(1, fit);
    } else if (frame_bytes > 0) {
        codec->thread_count = 1;
    }
    err = avcodec_open2(codec.get(), decoder, nullptr);
    if (err < 0) return err;
    s.codec = std::move(codec);
    return 0;
}

// Reopening is the sure way back to the very first frame of a stream that cannot seek there.
Status reopen(Stream& s) {
    Result<Stream> fresh = open_stream(s.path);
    if (!fresh.ok()) return fresh.error();
    if (!fresh->codec) return error_at(s, Stage::open, fresh->open_error);
    fresh->origin = s.origin;
    fresh->reached = s.reached;
    s = std::move(*fresh);
    return ok_status();
}

// The next packet of the stream into s.pkt (noting keyframe positions), or an FFmpeg error code.
int read_video_packet(Stream& s) {
    for (;;) {
        const int err = av_read_frame(s.fmt.get(), s.pkt.get());
        if (err < 0) return err;
        if (s.pkt->stream_index != s.index) {
            av_packet_unref(s.pkt.get());
            continue;
        }
        if ((s.pkt->flags & AV_PKT_FLAG_KEY) && s.pkt->pos >= 0 && s.keys.size() < MAX_KEYS) {
            const std::int64_t t = packet_time(s.pkt.get());
            if (t != AV_NOPTS_VALUE) s.keys.emplace(t, s.pkt->pos);
        }
        return 0;
    }
}

// Hands s.pkt to the decoder. An error when the decoder rejects it and bad says to fail.
Status send_packet(Stream& s, OnBadPacket bad) {
    const int err = avcodec_send_packet(s.codec.get(), s.pkt.get());
    av_packet_unref(s.pkt.get());
    if (err >= 0 || err == AVERROR(EAGAIN) || bad == OnBadPacket::skip) return ok_status();
    return error_at(s, Stage::decode, err);
}

bool is_key(const AVFrame* f) {
    return f->key_frame || f->pict_type == AV_PICTURE_TYPE_I;
}

// After a seek: the first keyframe (decoders may hand out the frames that reference pictures from
// before the seek point). Stops early, with that frame, once the frames pass ts: the keyframe
// wanted lies before the landing point.
Result<Step> first_key_frame(Stream& s, std::int64_t ts, AVFrame* frame, OnBadPacket bad) {
    for (int i = 0; i < MAX_FRAMES_TO_KEY; ++i) {
        Result<Step> st = next_frame(s, frame, bad);
        if (!st.ok() || *st != Step::frame || is_key(frame) || frame_pts(frame) > ts) return st;
        av_frame_unref(frame);
    }
    return next_frame(s, frame, bad);
}

// Decoding restarts at the first keyframe packet after a seek; the packets before it are dropped
// undecoded. Landing::late when that keyframe lies after ts (or nothing follows); otherwise the
// first frame decoded there is in frame.
enum class Landing { here, late };
Result<Landing> land(Stream& s, std::int64_t ts, AVFrame* frame, OnBadPacket bad) {
    avcodec_flush_buffers(s.codec.get());
    s.draining = false;
    // Untimed streams only come back to their start.
    s.next_pts = s.untimed ? s.origin : AV_NOPTS_VALUE;
    for (int i = 0;; ++i) {
        const int err = read_video_packet(s);
        if (err == AVERROR_EOF) return Landing::late;
        if (err < 0) return error_at(s, Stage::demux, err);
        // A stream that marks no keyframes is decoded from wherever the seek put it.
        if (!(s.pkt->flags & AV_PKT_FLAG_KEY) && i < MAX_PACKETS_TO_KEY) {
            av_packet_unref(s.pkt.get());
            continue;
        }
        const std::int64_t t = packet_time(s.pkt.get());
        if (t != AV_NOPTS_VALUE && t > ts) {
            av_packet_unref(s.pkt.get());
            return Landing::late;
        }
        break;
    }
    if (Status sent = send_packet(s, bad); !sent.ok()) return sent.error();
    const Result<Step> st = first_key_frame(s, ts, frame, bad);
    if (!st.ok()) return st.error();
    return *st == Step::frame && frame_pts(frame) <= ts ? Landing::here : Landing::late;
}

// A seek's outcome: an error or a frame at or before ts end the search (its answer); a late
// landing sends it on (nullopt).
std::optional<Result<Step>> settled(const Result<Landing>& landed) {
    if (!landed.ok()) return std::optional<Result<Step>>(std::in_place, landed.error());
    if (*landed == Landing::late) return std::nullopt;
    return std::optional<Result<Step>>(std::in_place, Step::frame);
}

// Back to the stream's first frame: a time seek to it, else a byte seek to the file's start, else
// a fresh open.
Result<Step> rewind(Stream& s, AVFrame* frame, OnBadPacket bad) {
    const AVStream* st = s.fmt->streams[s.index];
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : s.origin;
    // A time seek in a stream without times may land anywhere: its frames would be miscounted.
    if (!s.untimed && av_seek_frame(s.fmt.get(), s.index, start, AVSEEK_FLAG_BACKWARD) >= 0)
        if (std::optional<Result<Step>> r = settled(land(s, start, frame, bad))) return *r;
    if (!(s.fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
        av_seek_frame(s.fmt.get(), s.index, 0, AVSEEK_FLAG_BYTE) >= 0)
        if (std::optional<Result<Step>> r = settled(land(s, start, frame, bad))) return *r;
    if (Status reopened = reopen(s); !reopened.ok()) return reopened.error();
    return next_frame(s, frame, bad);
}

int sws_colorspace(const AVFrame* f) {
    switch (f->colorspace) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return f->colorspace;
        default:
            // Untagged video: HD sizes are BT.709 by convention, smaller ones BT.601.
            return f->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool full_range(const AVFrame* f) {
    switch (f->format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return f->color_range == AVCOL_RANGE_JPEG;
    }
}

// Scales and converts frame into dst (w x h BGRA).
bool scale_into(Converter& c, const AVFrame* f, int w, int h, std::uint8_t* dst, int stride) {
    if (!usable_size(f->width, f->height) || f->format < 0) return false;
    const bool same = c.sws && c.src_w == f->width && c.src_h == f->height &&
                      c.src_format == f->format && c.dst_w == w && c.dst_h == h;
    if (!same) {
        c.sws.reset(sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!c.sws) return false;
        c.src_w = f->width;
        c.src_h = f->height;
        c.src_format = f->format;
        c.dst_w = w;
        c.dst_h = h;
        c.colorspace = c.range = -1;
    }
    const int cs = sws_colorspace(f);
    const int range = full_range(f) ? 1 : 0;
    if (cs != c.colorspace || range != c.range) {
        // Fails harmlessly for RGB sources, which have no matrix to set.
        sws_setColorspaceDetails(c.sws.get(), sws_getCoefficients(cs), range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        c.colorspace = cs;
        c.range = range;
    }
    std::uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    return sws_scale(c.sws.get(), f->data, f->linesize, 0, f->height, planes, strides) == h;
}

}  // namespace

FramePtr make_frame() {
    return FramePtr(av_frame_alloc());
}

Error error_at(const Stream& s, Stage stage, int code) {
    Error e{stage, code == AVERROR(ERANGE) ? "the frame size is too large" : error_text(code)};
    if (s.reached != AV_NOPTS_VALUE) e.time = seconds(s, s.reached);
    return e;
}

std::string error_text(int error) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, buf, sizeof buf) < 0)
        (void)std::snprintf(buf, sizeof buf, "error %d", error);
    return buf;
}

Result<Stream> open_stream(const std::string& path) {
    Stream s;
    s.path = path;
    AVFormatContext* raw = nullptr;
    // The path names a local file, whatever it looks like: "file:" keeps FFmpeg from reading a
    // prefix such as "http:" or "concat:" as a protocol. The protocol list alone would still let
    // a playlist or a list file open the other local files it names; the format list admits only
    // containers that hold their media in the one file. mp4's external data references are off.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", SINGLE_FILE_FORMATS, 0);
    av_dict_set(&opts, "enable_drefs", "0", 0);
    const std::string url = "file:" + path;
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (opened < 0) return Error{Stage::open, open_error_text(url, opened)};
    s.fmt.reset(raw);
    // Probing may decode a frame of each stream: the same size limit applies to it. A refused
    // frame leaves the stream without a size; the size the container states is kept to say why.
    std::vector<std::pair<int, int>> stated;
    for (unsigned i = 0; i < s.fmt->nb_streams; ++i)
        stated.emplace_back(s.fmt->streams[i]->codecpar->width,
                            s.fmt->streams[i]->codecpar->height);
    std::vector<AVDictionary*> probe_opts(s.fmt->nb_streams, nullptr);
    for (AVDictionary*& o : probe_opts) av_dict_set_int(&o, "max_pixels", MAX_PIXELS, 0);
    const int found = avformat_find_stream_info(s.fmt.get(), probe_opts.data());
    for (AVDictionary*& o : probe_opts) av_dict_free(&o);
    if (found < 0) return Error{Stage::demux, error_text(found)};
    const AVStream* st = first_video_stream(s.fmt.get());
    if (!st) return Error{Stage::open, "the file has no video stream"};
    s.index = st->index;
    s.tb = st->time_base;
    if (s.tb.num <= 0 || s.tb.den <= 0)
        return Error{Stage::open, "the video stream has no time base"};
    if (s.fmt->start_time != AV_NOPTS_VALUE)
        s.origin = av_rescale_q(s.fmt->start_time, AV_TIME_BASE_Q, s.tb);
    else if (st->start_time != AV_NOPTS_VALUE)
        s.origin = st->start_time;
    else
        s.untimed = true;  // probing found no time in the first packets
    s.next_pts = s.origin;
    AVRational rate = st->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        s.frame_ticks = std::max<std::int64_t>(0, av_rescale_q(1, av_inv_q(rate), s.tb));
    // Only this stream's packets are wanted; the demuxer may skip the others.
    for (unsigned i = 0; i < s.fmt->nb_streams; ++i)
        if (static_cast<int>(i) != s.index) s.fmt->streams[i]->discard = AVDISCARD_ALL;
    s.pkt.reset(av_packet_alloc());
    if (!s.pkt) return Error{Stage::open, error_text(AVERROR(ENOMEM))};
    const auto [w, h] = static_cast<std::size_t>(s.index) < stated.size()
                            ? stated[static_cast<std::size_t>(s.index)]
                            : std::pair<int, int>{0, 0};
    s.open_error = (w || h) && !usable_size(w, h) ? AVERROR(ERANGE) : open_decoder(s);
    return s;
}

std::int64_t frame_pts(const AVFrame* f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

std::int64_t ticks_from_600(const Stream& s, std::int64_t k600) {
    return av_rescale_q_rnd(k600, AVRational{1, 600}, s.tb, AV_ROUND_DOWN);
}

Result<Step> next_frame(Stream& s, AVFrame* frame, OnBadPacket bad) {
    if (!s.codec) {
        const int why = s.open_error ? s.open_error : AVERROR_DECODER_NOT_FOUND;
        return error_at(s, why == AVERROR(ERANGE) ? Stage::decode : Stage::open, why);
    }
    for (;;) {
        int err = avcodec_receive_frame(s.codec.get(), frame);
        if (err == 0) {
            if (!usable_size(frame->width, frame->height)) {
                av_frame_unref(frame);
                return error_at(s, Stage::decode, AVERROR(ERANGE));
            }
            if (frame_pts(frame) == AV_NOPTS_VALUE) {
                if (s.next_pts == AV_NOPTS_VALUE) {
                    av_frame_unref(frame);  // no frame before it to place it after
                    continue;
                }
                frame->pts = frame->best_effort_timestamp = s.next_pts;
            }
            const std::int64_t duration =
                frame->pkt_duration > 0 ? frame->pkt_duration : s.frame_ticks;
            if (s.untimed && duration <= 0) {
                av_frame_unref(frame);
                return Error{Stage::decode,
                             "the frames carry no times and the stream states no frame rate"};
            }
            s.next_pts = duration > 0 ? frame_pts(frame) + duration : AV_NOPTS_VALUE;
            s.reached = frame_pts(frame);
            return Step::frame;
        }
        if (err == AVERROR_EOF) return Step::end;
        if (err != AVERROR(EAGAIN)) {
            if (bad == OnBadPacket::skip && err == AVERROR_INVALIDDATA) continue;
            return error_at(s, Stage::decode, err);
        }
        if (s.draining) return Step::end;  // cannot happen after a flush packet; be safe
        // The size the decoder is set up for (the stream's, or the latest frame's): refused before
        // a single frame of it is decoded.
        if ((s.codec->width || s.codec->height) && !usable_size(s.codec->width, s.codec->height))
            return error_at(s, Stage::decode, AVERROR(ERANGE));
        err = read_video_packet(s);
        if (err == AVERROR_EOF) {
            s.draining = true;
            err = avcodec_send_packet(s.codec.get(), nullptr);
            if (err < 0 && err != AVERROR_EOF) return error_at(s, Stage::decode, err);
            continue;
        }
        if (err < 0) return error_at(s, Stage::demux, err);
        if (Status sent = send_packet(s, bad); !sent.ok()) return sent.error();
    }
}

Result<Step> seek_before(Stream& s, std::int64_t ts, std::int64_t back_hint, AVFrame* frame,
                         OnBadPacket bad) {
    if (!s.codec) return next_frame(s, frame, bad);
    if (s.untimed) return rewind(s, frame, bad);
    const AVStream* st = s.fmt->streams[s.index];
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : s.origin;
    back_hint = std::max<std::int64_t>(back_hint, av_rescale_q(1, AVRational{1, 1}, s.tb));
    const bool byte_seeks = !(s.fmt->iformat->flags & AVFMT_NO_BYTE_SEEK);

    // A keyframe demuxed before, found again by its byte position: exact where time seeks are
    // not (MPEG-TS). Taken first when no unknown keyframe is likely to lie between it and ts.
    std::int64_t known_pos = -1, known_key = 0;
    if (auto it = s.keys.upper_bound(ts); byte_seeks && it != s.keys.begin()) {
        --it;
        known_key = it->first;
        known_pos = it->second;
        if (ts - it->first <= 2 * back_hint &&
            av_seek_frame(s.fmt.get(), s.index, known_pos, AVSEEK_FLAG_BYTE) >= 0)
            if (std::optional<Result<Step>> r = settled(land(s, ts, frame, bad))) return *r;
    }
    std::int64_t back = 0;
    for (int attempt = 0; attempt < SEEK_ATTEMPTS; ++attempt) {
        const std::int64_t aim = ts - back;
        if (aim <= start || (known_pos >= 0 && aim <= known_key)) break;
        if (av_seek_frame(s.fmt.get(), s.index, aim, AVSEEK_FLAG_BACKWARD) < 0) break;
        if (std::optional<Result<Step>> r = settled(land(s, ts, frame, bad))) return *r;
        back = back ? 2 * back : back_hint;
    }
    if (known_pos >= 0 && av_seek_frame(s.fmt.get(), s.index, known_pos, AVSEEK_FLAG_BYTE) >= 0)
        if (std::optional<Result<Step>> r = settled(land(s, ts, frame, bad))) return *r;
    return rewind(s, frame, bad);
}

bool key_between(Stream& s, std::int64_t lo, std::int64_t hi) {
    if (s.untimed) return false;  // not a place to seek to
    if (auto it = s.keys.upper_bound(lo); it != s.keys.end() && it->first <= hi) return true;
    AVStream* st = s.fmt->streams[s.index];
    if (avformat_index_get_entries_count(st) == 0) return false;
    const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(st, hi, AVSEEK_FLAG_BACKWARD);
    return e && e->timestamp > lo;
}

Orientation orientation_of(const AVStream* st) {
    const auto* m = reinterpret_cast<const std::int32_t*>(
        av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    Orientation o;
    if (!m) return o;
    // The matrix maps a stored pixel (p, q) to the shown (a p + c q, b p + d q) plus a shift, with
    // a = m[0], b = m[1], c = m[3], d = m[4] (16.16 fixed point); only the signs of the larger
    // pair matter once the turn is snapped to a quarter.
    const double a = m[0], b = m[1], c = m[3], d = m[4];
    if (std::abs(a) + std::abs(d) >= std::abs(b) + std::abs(c)) {
        o.flip_col = a < 0;
        o.flip_row = d < 0;
    } else {
        o.transpose = true;
        o.flip_row = c < 0;  // shown x runs along the stored rows
        o.flip_col = b < 0;  // shown y runs along the stored columns
    }
    return o;
}

void MemoryFreer::operator()(std::uint8_t* p) const {
    std::free(p);
}

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Large pictures go in memory the kernel may back with huge pages: a 960 x 540 picture then
// costs one page fault instead of about 500, which matters when a cache of them fills up.
// The memory (null when there is none) and its size, at least the bytes asked for.
struct Allocation {
    std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
};
Allocation allocate_picture(std::size_t bytes) {
    if (bytes < HUGE_PAGE / 2) return {static_cast<std::uint8_t*>(std::malloc(bytes)), bytes};
    bytes = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* p = std::aligned_alloc(HUGE_PAGE, bytes);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return {static_cast<std::uint8_t*>(p), bytes};
}

// A frame that cannot be turned into BGRA. ENOSYS stands for a pixel format or size the scaler
// refuses.
Error convert_error(int code) {
    std::string text = code == AVERROR(ERANGE)   ? "the frame size is too large"
                       : code == AVERROR(ENOSYS) ? "the frame cannot be converted to BGRA"
                                                 : error_text(code);
    return Error{Stage::convert, std::move(text)};
}

}  // namespace

bool reshape(Picture& p, int width, int height) {
    const int stride = (4 * width + 63) / 64 * 64;
    const std::size_t need = static_cast<std::size_t>(stride) * height;
    if (!p.data || p.capacity < need) {
        const Allocation got = allocate_picture(need);
        p.data.reset(got.data);
        p.capacity = p.data ? got.bytes : 0;
        if (!p.data) return false;
    }
    p.width = width;
    p.height = height;
    p.stride = stride;
    return true;
}

Size fit_within(int w, int h, int box) {
    if (w <= box && h <= box) return {w, h};
    const double f = static_cast<double>(box) / std::max(w, h);
    return {std::clamp(static_cast<int>(std::lround(w * f)), 1, box),
            std::clamp(static_cast<int>(std::lround(h * f)), 1, box)};
}

Status to_bgra(Converter& c, const AVFrame* f, Picture& out) {
    if (!usable_size(f->width, f->height)) return convert_error(AVERROR(ERANGE));
    if (!reshape(out, f->width, f->height)) return convert_error(AVERROR(ENOMEM));
    if (!scale_into(c, f, f->width, f->height, out.data.get(), out.stride))
        return convert_error(AVERROR(ENOSYS));
    return ok_status();
}

Status to_upright(Converter& c, const AVFrame* f, const Orientation& o, int box, Picture& out) {
    if (!usable_size(f->width, f->height)) return convert_error(AVERROR(ERANGE));
    const int uw = o.transpose ? f->height : f->width;
    const int uh = o.transpose ? f->width : f->height;
    const auto [tw, th] = fit_within(uw, uh, box);
    if (!reshape(out, tw, th)) return convert_error(AVERROR(ENOMEM));
    if (!o.transpose && !o.flip_col && !o.flip_row) {
        if (!scale_into(c, f, tw, th, out.data.get(), out.stride))
            return convert_error(AVERROR(ENOSYS));
        return ok_status();
    }
    // Scale in the stored orientation, then move whole pixels.
    const int sw = o.transpose ? th : tw;
    const int sh = o.transpose ? tw : th;
    if (!reshape(c.scratch, sw, sh)) return convert_error(AVERROR(ENOMEM));
    if (!scale_into(c, f, sw, sh, c.scratch.data.get(), c.scratch.stride))
        return convert_error(AVERROR(ENOSYS));
    for (int y = 0; y < th; ++y) {
        auto* dst = reinterpret_cast<std::uint32_t*>(out.data.get() + std::size_t(y) * out.stride);
        for (int x = 0; x < tw; ++x) {
            int col = o.transpose ? y : x;
            int row = o.transpose ? x : y;
            if (o.flip_col) col = sw - 1 - col;
            if (o.flip_row) row = sh - 1 - row;
            std::memcpy(
                &dst[x],
                c.scratch.data.get() + std::size_t(row) * c.scratch.stride + std::size_t(4) * col,
                4);
        }
    }
    return ok_status();
}

}  // namespace tv::video
