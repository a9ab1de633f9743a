#include "run.h"

#include <cstdlib>
#include <string>

#include "common/out.h"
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

RawMask frame_mask(Run& run, const tv::FrameView& frame) {
    switch (choose_source(run.args.select.kind, run.instances.has_value())) {
        case SourceChoice::instances: {
            const std::optional<Instances> inst = find_instances(*run.instances, frame);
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
            return person_mask(*run.person, frame);
    }
    return std::nullopt;
}

void process_frame(Run& run, const tv::FrameView& frame) {
    const int w = frame.width;
    const int h = frame.height;
    if (!run.said) {
        tv::note(std::to_string(w) + "x" + std::to_string(h));
        run.said = true;
    }
    // buf follows the frame's size: a stream whose size changes gets a matte of each frame's own
    // size, never one laid out for another.
    if (w != run.bw || h != run.bh) {
        run.buf.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        run.bw = w;
        run.bh = h;
    }
    const RawMask raw = frame_mask(run, frame);
    shape(raw, w, h, run.args.opts, run.buf);
    compose(frame, run.buf.data(), run.matte);
    write_matte(run.matte, w, h, run.png);
}

int run_frames(Run& run, tv::RangeReader& reader) {
    run.t = run.args.from;
    while (const std::optional<tv::FrameView> frame = tv::next_frame(reader)) {
        if (frame->data == nullptr || frame->width <= 0 || frame->height <= 0) break;
        run.t = frame->time;
        if (run.t >= run.args.to - 0.000001) break;
        process_frame(run, *frame);
    }
    const std::string& error = tv::range_error(reader);
    if (!error.empty()) tv::fail("read failed: " + error, 1);
    return 0;
}

}  // namespace mattecut
