#include "run.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/memory.h"
#include "common/out.h"
#include "common/png.h"
#include "prompt.h"
#include "shape.h"
#include "subject.h"

namespace tv::mattecut {

void keep_working_memory() {
    // Every frame allocates and frees its working pictures again (OpenCV's temporaries, the
    // model's tensors, megabytes each). By default glibc gives the large ones back to the kernel
    // at each free and takes them again, a page fault per 4 KiB, on the next frame: 2800 faults
    // and about 7 ms of kernel time per 1080p frame (about 500 and 2.5 ms kept). Kept in the
    // heap, they serve the next frame, so the peak stays that of the frames in flight. Advice only:
    // a malloc without these options (a sanitizer's) just goes on as before.
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest allowed value
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

SourceChoice choose_source(const std::string& kind, bool have_instances) {
    if (kind == "person") return SourceChoice::person;
    return have_instances ? SourceChoice::instances : SourceChoice::fallback_person;
}

int worker_count(const std::string& kind, unsigned cores) {
    // ISNet's kinds: two workers, ISNet one run at a time over the whole pool (run_isnet), so
    // that one frame's colour cut (one thread, 0.3 to 0.6 s at 1080p on a loaded core) overlaps
    // the next frame's ISNet. On the quality bench's plant clip (12 frames, 6 cores with a load
    // of 18 to 29) subject took 38-49 s -> 31-37 s, point 34 -> 26 s, box 35 -> 30 s, for 90 to
    // 160 MB more at the peak (1.48 -> 1.64 GB in subject mode).
    if (kind != "person") return 2;
    // One worker per core: the reader's share (decode and model input, about 6 ms of a worker's
    // 60 ms per 1080p frame) does not earn a core of its own. With cores - 1, a 2-core run kept
    // its second core mostly idle: 17.0 frames/s, against 24.8 with two workers.
    return static_cast<int>(std::clamp(cores, 2u, MAX_PERSON_WORKERS));
}

tv::Status load_sources(Run& run, int workers) {
    run.workers.clear();
    // One model, loaded once: the workers share its session.
    if (run.args.select.kind == "person") {
        const tv::Result<int> size = person_size_setting(std::getenv("TV_PERSON_SIZE"));
        if (!size.ok()) return size.error();
        const tv::Result<PersonSource> loaded = load_person(*size);
        if (!loaded.ok()) return loaded.error();
        run.workers.assign(static_cast<std::size_t>(workers), {*loaded, std::nullopt});
        return tv::ok_status();
    }
    const tv::Result<int> size = isnet_size_setting(std::getenv("TV_ISNET_SIZE"));
    if (!size.ok()) return size.error();
    const tv::Result<InstanceSource> loaded = load_instances(*size);
    if (!loaded.ok()) return loaded.error();
    run.workers.assign(static_cast<std::size_t>(workers), {std::nullopt, *loaded});
    return tv::ok_status();
}

InputSpec input_spec(const Args& args, const Sources& sources, int w, int h) {
    if (choose_source(args.select.kind, sources.instances.has_value()) == SourceChoice::instances ||
        !sources.person) {
        return {};
    }
    return person_input_spec(*sources.person, w, h);
}

namespace {

// A part of the frame as a frame view of its own.
tv::FrameView part_of(const tv::FrameView& frame, cv::Rect r) {
    return {frame.data + static_cast<std::ptrdiff_t>(r.y) * frame.stride + 4 * r.x, r.width,
            r.height, frame.stride, frame.time};
}

}  // namespace

MaskWork infer_mask(const Args& args, const Sources& sources, const tv::FrameView& frame,
                    const cv::Mat& input, double t) {
    MaskWork work;
    work.area = cv::Rect(0, 0, frame.width, frame.height);
    switch (choose_source(args.select.kind, sources.instances.has_value())) {
        case SourceChoice::instances: {
            // Every object for "subject" and without a centre; else the object the prompt means,
            // found on a crop around it.
            const std::optional<Point> c =
                args.select.kind == "subject" ? std::nullopt : centreAt(args.select, args.opts, t);
            if (c) {
                std::optional<PromptMask> m =
                    prompt_mask(*sources.instances, frame, args.select, *c);
                if (!m || m->map.empty()) return work;
                work.map = std::move(m->map);
                work.area = m->area;
                break;
            }
            tv::Result<Instances> inst = find_instances(*sources.instances, frame);
            if (!inst.ok() || inst->all.empty()) return work;
            *inst = with_partial_cuts(*inst, frame);
            work.map = instances_mask(*inst, inst->all);
            break;
        }
        case SourceChoice::fallback_person:  // the point, box and track are not used then
        case SourceChoice::person: {
            if (!sources.person) return work;
            tv::Result<cv::Mat> map = person_map(*sources.person, input);
            if (!map.ok()) return work;
            work.map = std::move(*map);
            for (PersonCrop& c : refine_small_people(*sources.person, frame, work.map)) {
                Guide g = make_guide(part_of(frame, c.area), c.map.size());
                work.crops.push_back({std::move(c.map), c.area, std::move(g)});
            }
            break;
        }
    }
    work.guide = make_guide(part_of(frame, work.area), work.map.size());
    return work;
}

void settle_mask(MaskHistory& history, MaskWork& work) {
    // A map of another part of the frame (a crop that moved) starts afresh.
    if (work.map.empty() || work.area != history.area) history = {};
    if (work.map.empty()) return;
    smooth_in_time(history, work.map, work.guide.low);
    history.area = work.area;
    std::vector<MaskHistory> parts;
    for (MaskPart& c : work.crops) {
        parts.push_back(smooth_part_in_time(history.parts, c.map, c.guide.low, c.area));
    }
    history.parts = std::move(parts);
}

RawMask finish_mask(const MaskWork& work, int w, int h) {
    if (work.map.empty()) return std::nullopt;
    cv::Mat out(h, w, CV_8U, cv::Scalar(0));
    cv::Mat part = out(work.area);
    guided_upsample(work.map, work.guide, part);
    // Confirmed small people, each from its own crop.
    for (const MaskPart& c : work.crops) {
        cv::Mat up;
        guided_upsample(c.map, c.guide, up);
        cv::Mat m = out(c.area);
        cv::max(m, up, m);
    }
    return out;
}

RawMask frame_mask(const Args& args, const Sources& sources, MaskHistory& history,
                   const tv::FrameView& frame, double t) {
    const InputSpec spec = input_spec(args, sources, frame.width, frame.height);
    const cv::Mat input = spec.size.empty() ? cv::Mat() : model_input(frame, spec);
    MaskWork work = infer_mask(args, sources, frame, input, t);
    settle_mask(history, work);
    return finish_mask(work, frame.width, frame.height);
}

tv::Status encode_frame(Encoder& enc, const tv::FrameView& frame, const RawMask& raw,
                        const tv::Opts& opts, std::vector<std::uint8_t>& png) {
    const int w = frame.width;
    const int h = frame.height;
    // buf follows the frame's size: a stream whose size changes gets a matte of each frame's own
    // size, never one laid out for another.
    if (w != enc.bw || h != enc.bh) {
        enc.buf.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        enc.bw = w;
        enc.bh = h;
    }
    shape(raw, w, h, opts, enc.buf);
    // The matte is the frame's colour with buf as its alpha: the encoder reads both where they are.
    return tv::encode_png_bgra(frame.data, static_cast<std::size_t>(frame.stride), enc.buf.data(),
                               w, h, png);
}

namespace {

// One frame in flight: its pixels (rows of exactly 4 x width bytes), the model's input and the PNG.
struct Slot {
    std::vector<std::uint8_t> bgra;
    int width = 0;
    int height = 0;
    double time = 0;
    std::uint64_t seq = 0;  // the frame's place in the range: settle_mask goes in this order
    cv::Mat input;
    std::vector<std::uint8_t> png;
    Encoder enc;                           // the mask and the matte, for the worker
    tv::Status encoded = tv::ok_status();  // png holds the file unless an Error
    bool done = false;                     // the worker has finished with it
    std::size_t bytes = 0;                 // its share of the budget while in flight
    tv::FrameView view() const { return {bgra.data(), width, height, 4 * width, time}; }
};

// The queues between the threads, under one lock. Slots cycle: free -> decoded (reader) ->
// jobs (main) -> done (worker) -> written and free again (main), in the order they were read.
struct Pipeline {
    Pipeline(std::size_t workers, std::size_t bytes) : slots(workers + 3), budget(bytes) {}
    std::mutex mu;
    std::condition_variable wake_reader, wake_main, wake_workers, wake_settle;
    std::vector<Slot> slots;
    std::deque<Slot*> free, decoded, jobs, pending;
    std::size_t budget;         // bytes for the frames in flight
    std::size_t in_flight = 0;  // what the slots between reader and write hold of it
    bool read_end = false;
    std::optional<tv::Error> read_error;  // the reader's failure, set with read_end
    bool stopping = false;
    std::uint64_t next_settle = 0;  // the frame whose turn it is to settle its mask
    std::vector<std::thread> threads;
};

// What one frame in flight holds: its BGRA copy (4 bytes a pixel), mask (1), the PNG file and the
// encoder's working memory (at most about 13), and the model's float input.
std::size_t frame_bytes(int width, int height, const InputSpec& spec) {
    const std::size_t w = static_cast<std::size_t>(std::max(spec.size.width, 0));
    const std::size_t h = static_cast<std::size_t>(std::max(spec.size.height, 0));
    return 18 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height) +
           3 * sizeof(float) * w * h;
}

void read_loop(Pipeline& p, tv::RangeReader& reader, const Args& args, const Sources& sources) {
    for (std::uint64_t seq = 0;; ++seq) {
        const tv::Result<std::optional<tv::FrameView>> next = tv::next_frame(reader);
        const std::optional<tv::FrameView> f = next.ok() ? *next : std::nullopt;
        // The loop's three ends: no further frame, one without a picture, one at or after to.
        if (!f || f->data == nullptr || f->width <= 0 || f->height <= 0 ||
            f->time >= args.to - tv::TIME_SLACK) {
            std::lock_guard lock(p.mu);
            p.read_end = true;
            if (!next.ok()) p.read_error = next.error();
            p.wake_main.notify_one();
            return;
        }
        // Frames in flight are bounded by bytes, not only by slots: the frame waits until it
        // fits beside the others. One frame alone always may go (the reader refuses frames that
        // could not).
        const InputSpec spec = input_spec(args, sources, f->width, f->height);
        const std::size_t bytes = frame_bytes(f->width, f->height, spec);
        Slot* s = nullptr;
        {
            std::unique_lock lock(p.mu);
            p.wake_reader.wait(lock, [&] {
                return p.stopping ||
                       (!p.free.empty() && (p.in_flight == 0 || p.in_flight + bytes <= p.budget));
            });
            if (p.stopping) return;
            s = p.free.front();
            p.free.pop_front();
            s->bytes = bytes;
            p.in_flight += bytes;
        }
        const std::size_t row = 4 * static_cast<std::size_t>(f->width);
        s->bgra.resize(row * static_cast<std::size_t>(f->height));
        for (int r = 0; r < f->height; ++r) {
            std::memcpy(s->bgra.data() + row * static_cast<std::size_t>(r),
                        f->data + static_cast<std::size_t>(f->stride) * static_cast<std::size_t>(r),
                        row);
        }
        s->width = f->width;
        s->height = f->height;
        s->time = f->time;
        s->seq = seq;
        if (!spec.size.empty()) s->input = model_input(s->view(), spec);
        std::lock_guard lock(p.mu);
        p.decoded.push_back(s);
        p.wake_main.notify_one();
    }
}

void work_loop(Pipeline& p, const Args& args, const Sources& sources, MaskHistory& history) {
    for (;;) {
        Slot* s = nullptr;
        {
            std::unique_lock lock(p.mu);
            p.wake_workers.wait(lock, [&] { return p.stopping || !p.jobs.empty(); });
            if (p.stopping) return;
            s = p.jobs.front();
            p.jobs.pop_front();
        }
        MaskWork work = infer_mask(args, sources, s->view(), s->input, s->time);
        {
            std::unique_lock lock(p.mu);
            p.wake_settle.wait(lock, [&] { return p.stopping || p.next_settle == s->seq; });
            if (p.stopping) return;
        }
        // Only this frame's worker gets here until next_settle moves on: no lock needed.
        settle_mask(history, work);
        {
            std::lock_guard lock(p.mu);
            ++p.next_settle;
        }
        p.wake_settle.notify_all();
        const RawMask raw = finish_mask(work, s->width, s->height);
        s->encoded = encode_frame(s->enc, s->view(), raw, args.opts, s->png);
        std::lock_guard lock(p.mu);
        s->done = true;
        p.wake_main.notify_one();
    }
}

void stop(Pipeline& p) {
    {
        std::lock_guard lock(p.mu);
        p.stopping = true;
    }
    p.wake_reader.notify_all();
    p.wake_workers.notify_all();
    p.wake_settle.notify_all();
    for (std::thread& t : p.threads) t.join();
    p.threads.clear();
}

// Writes the oldest pending frame's PNG and frees its slot. Every way out of the run goes through
// the main thread after the other threads are stopped.
void write_oldest(Pipeline& p) {
    Slot* s = p.pending.front();
    if (!s->encoded.ok()) {
        stop(p);
        tv::Error e = s->encoded.error();
        e.time = s->time;
        tv::fail(e, "encode failed: " + e.text, 1);
    }
    if (!tv::write_all(STDOUT_FILENO, s->png)) {
        const int err = errno;
        stop(p);
        tv::fail(std::string("output failed: ") + std::strerror(err), 1);
    }
    std::lock_guard lock(p.mu);
    p.pending.pop_front();
    s->done = false;
    s->encoded = tv::ok_status();
    s->input.release();
    p.in_flight -= s->bytes;
    // Buffers are kept for the next frame while every slot's frames fit the budget at once;
    // larger frames give theirs back, so that idle slots hold nothing.
    if (s->bytes * p.slots.size() > p.budget) *s = Slot{};
    p.free.push_back(s);
    p.wake_reader.notify_one();
}

}  // namespace

int run_frames(Run& run, tv::RangeReaderPtr reader) {
    // The budget left for frames in flight once the reader has its part and each worker thread
    // keeps its encoder's working memory.
    const std::size_t kept = run.workers.size() * tv::PNG_KEPT_PER_THREAD;
    const std::size_t left = tv::PICTURE_BUDGET - tv::READER_BUDGET;
    Pipeline p(run.workers.size(), left > kept ? left - kept : 0);
    for (Slot& s : p.slots) p.free.push_back(&s);
    const bool fallback =
        !run.workers.empty() &&
        choose_source(run.args.select.kind, run.workers[0].instances.has_value()) ==
            SourceChoice::fallback_person;
    static const Sources NO_SOURCES;
    const Sources& first = run.workers.empty() ? NO_SOURCES : run.workers[0];
    p.threads.emplace_back(read_loop, std::ref(p), std::ref(*reader), std::cref(run.args),
                           std::cref(first));
    for (const Sources& sources : run.workers) {
        p.threads.emplace_back(work_loop, std::ref(p), std::cref(run.args), std::cref(sources),
                               std::ref(run.history));
    }
    for (;;) {
        Slot* s = nullptr;
        {
            std::unique_lock lock(p.mu);
            p.wake_main.wait(lock, [&] {
                return !p.decoded.empty() || p.read_end ||
                       (!p.pending.empty() && p.pending.front()->done);
            });
            if (p.decoded.empty() && !(!p.pending.empty() && p.pending.front()->done)) break;
            if (!p.decoded.empty()) {
                s = p.decoded.front();
                p.decoded.pop_front();
            }
        }
        if (s == nullptr) {  // the oldest frame is ready before the next one is decoded
            write_oldest(p);
            continue;
        }
        if (!run.said) {
            tv::note(std::to_string(s->width) + "x" + std::to_string(s->height));
            run.said = true;
        }
        if (fallback && !run.fellBack) {
            tv::note("fallback person");
            run.fellBack = true;
        }
        {
            std::lock_guard lock(p.mu);
            p.jobs.push_back(s);
            p.pending.push_back(s);
            p.wake_workers.notify_one();
        }
    }
    // The reader has ended: write the frames still being worked on, in order.
    while (!p.pending.empty()) {
        {
            std::unique_lock lock(p.mu);
            p.wake_main.wait(lock, [&] { return p.pending.front()->done; });
        }
        write_oldest(p);
    }
    stop(p);
    if (p.read_error) tv::fail(*p.read_error, "read failed: " + p.read_error->text, 1);
    return 0;
}

}  // namespace tv::mattecut
