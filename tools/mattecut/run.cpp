#include "run.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/out.h"
#include "common/png.h"
#include "compose.h"
#include "shape.h"

namespace mattecut {

SourceChoice choose_source(const std::string& kind, bool have_instances) {
    if (kind == "person") return SourceChoice::person;
    return have_instances ? SourceChoice::instances : SourceChoice::fallback_person;
}

std::optional<std::string> load_sources(Run& run) {
    if (run.args.select.kind == "person") {
        auto loaded = load_person();
        if (auto* error = std::get_if<std::string>(&loaded)) return *error;
        run.person = std::move(std::get<PersonSource>(loaded));
        return std::nullopt;
    }
    const auto size = isnet_size_setting(std::getenv("TV_ISNET_SIZE"));
    if (auto* error = std::get_if<std::string>(&size)) return *error;
    auto loaded = load_instances(std::get<int>(size));
    if (auto* error = std::get_if<std::string>(&loaded)) return *error;
    run.instances = std::move(std::get<InstanceSource>(loaded));
    return std::nullopt;
}

InputSpec input_spec(const Run& run) {
    if (choose_source(run.args.select.kind, run.instances.has_value()) == SourceChoice::instances) {
        return instance_input_spec(*run.instances);
    }
    return person_input_spec();
}

RawMask frame_mask(Run& run, const cv::Mat& input) {
    switch (choose_source(run.args.select.kind, run.instances.has_value())) {
        case SourceChoice::instances: {
            const std::optional<Instances> inst = find_instances(*run.instances, input);
            if (!inst || inst->all.empty()) return std::nullopt;
            const Labels chosen =
                pick(label_image(*inst), inst->all, run.args.select, run.args.opts, run.t);
            return instances_mask(*inst, chosen);
        }
        case SourceChoice::fallback_person:
            if (!run.fellBack) {
                tv::note("fallback person");
                run.fellBack = true;
            }
            [[fallthrough]];
        case SourceChoice::person:
            if (!run.person) return std::nullopt;
            return person_mask(*run.person, input);
    }
    return std::nullopt;
}

bool encode_frame(Encoder& enc, const tv::FrameView& frame, const RawMask& raw,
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
    compose(frame, enc.buf.data(), enc.matte);
    return tv::encode_png_bgra(enc.matte.data(), w, h, png);
}

namespace {

// One frame in flight: its pixels (rows of exactly 4 x width bytes), the model's input, the mask
// and the PNG.
struct Slot {
    std::vector<std::uint8_t> bgra;
    int width = 0;
    int height = 0;
    double time = 0;
    cv::Mat input;
    RawMask raw;
    std::vector<std::uint8_t> png;
    bool encoded = false;  // png holds the file
    bool done = false;     // the encoder has finished with it
    tv::FrameView view() const { return {bgra.data(), width, height, 4 * width, time}; }
};

// The queues between the threads, under one lock. Slots cycle: free -> decoded (reader) ->
// jobs (main) -> done (encoder) -> written and free again (main), in the order they were read.
struct Pipeline {
    std::mutex mu;
    std::condition_variable wake_reader, wake_main, wake_encoders;
    std::vector<Slot> slots = std::vector<Slot>(RUN_SLOTS);
    std::deque<Slot*> free, decoded, jobs, pending;
    bool read_end = false;
    std::string read_error;  // the reader's failure, set with read_end
    bool stopping = false;
    std::vector<std::thread> threads;
};

void read_loop(Pipeline& p, tv::RangeReader& reader, double to, InputSpec spec) {
    for (;;) {
        Slot* s = nullptr;
        {
            std::unique_lock lock(p.mu);
            p.wake_reader.wait(lock, [&] { return p.stopping || !p.free.empty(); });
            if (p.stopping) return;
            s = p.free.front();
            p.free.pop_front();
        }
        const std::optional<tv::FrameView> f = tv::next_frame(reader);
        // The loop's three ends: no further frame, one without a picture, one at or after to.
        if (!f || f->data == nullptr || f->width <= 0 || f->height <= 0 ||
            f->time >= to - 0.000001) {
            std::lock_guard lock(p.mu);
            p.read_end = true;
            p.read_error = tv::range_error(reader);
            p.wake_main.notify_one();
            return;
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
        s->input = model_input(s->view(), spec);
        std::lock_guard lock(p.mu);
        p.decoded.push_back(s);
        p.wake_main.notify_one();
    }
}

void encode_loop(Pipeline& p, const tv::Opts& opts) {
    Encoder enc;
    for (;;) {
        Slot* s = nullptr;
        {
            std::unique_lock lock(p.mu);
            p.wake_encoders.wait(lock, [&] { return p.stopping || !p.jobs.empty(); });
            if (p.stopping) return;
            s = p.jobs.front();
            p.jobs.pop_front();
        }
        s->encoded = encode_frame(enc, s->view(), s->raw, opts, s->png);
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
    p.wake_encoders.notify_all();
    for (std::thread& t : p.threads) t.join();
    p.threads.clear();
}

// Writes the oldest pending frame's PNG and frees its slot. Every way out of the run goes through
// the main thread after the other threads are stopped.
void write_oldest(Pipeline& p) {
    Slot* s = p.pending.front();
    if (!s->encoded) {
        stop(p);
        std::exit(1);
    }
    if (!tv::write_all(STDOUT_FILENO, s->png)) {
        const int err = errno;
        stop(p);
        tv::fail(std::string("output failed: ") + std::strerror(err), 1);
    }
    std::lock_guard lock(p.mu);
    p.pending.pop_front();
    s->done = s->encoded = false;
    s->raw.reset();
    s->input.release();
    p.free.push_back(s);
    p.wake_reader.notify_one();
}

}  // namespace

int run_frames(Run& run, tv::RangeReaderPtr reader) {
    Pipeline p;
    for (Slot& s : p.slots) p.free.push_back(&s);
    run.t = run.args.from;
    p.threads.emplace_back(read_loop, std::ref(p), std::ref(*reader), run.args.to, input_spec(run));
    for (int i = 0; i < ENCODER_THREADS; ++i) {
        p.threads.emplace_back(encode_loop, std::ref(p), std::cref(run.args.opts));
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
        run.t = s->time;
        if (!run.said) {
            tv::note(std::to_string(s->width) + "x" + std::to_string(s->height));
            run.said = true;
        }
        s->raw = frame_mask(run, s->input);
        {
            std::lock_guard lock(p.mu);
            p.jobs.push_back(s);
            p.pending.push_back(s);
            p.wake_encoders.notify_one();
        }
        // Write whatever is finished, in order, before masking the next frame.
        for (;;) {
            {
                std::lock_guard lock(p.mu);
                if (p.pending.empty() || !p.pending.front()->done) break;
            }
            write_oldest(p);
        }
    }
    // The reader has ended: write the frames still being encoded, in order.
    while (!p.pending.empty()) {
        {
            std::unique_lock lock(p.mu);
            p.wake_main.wait(lock, [&] { return p.pending.front()->done; });
        }
        write_oldest(p);
    }
    stop(p);
    if (!p.read_error.empty()) tv::fail("read failed: " + p.read_error, 1);
    return 0;
}

}  // namespace mattecut
