// Instance selection on arbitrary label images, selections and tracks, including centres and
// sizes that are huge, infinite or not a number: no crash, no overflow, and the chosen labels
// are a non-empty subset of the labels found.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pick.h"

namespace {

struct Bytes {
    const std::uint8_t* p;
    std::size_t n;

    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    double number() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
        // Half the time a raw bit pattern (NaN, inf, huge), else a small fraction near 0..1.
        if (bits & 1) {
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        return static_cast<double>(bits >> 40) / (1 << 20) - 3.0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    static const char* const KINDS[] = {"subject", "box", "point", "person"};
    tv::Select select;
    select.kind = KINDS[in.byte() % 4];
    const std::uint8_t present = in.byte();
    if (present & 1) select.x = in.number();
    if (present & 2) select.y = in.number();
    if (present & 4) select.w = in.number();
    if (present & 8) select.h = in.number();
    tv::Opts opts;
    for (int i = 0, n = in.byte() % 4; i < n; ++i) {
        const double t = in.number(), x = in.number(), y = in.number();
        opts.track.push_back({t, x, y});
    }
    const double time = in.number();
    const int mw = 1 + in.byte() % 24;
    const int mh = 1 + in.byte() % 24;
    const int stride = mw + in.byte() % 3;
    std::vector<std::int32_t> px(static_cast<std::size_t>(stride) * mh, 0);
    tv::mattecut::Labels all;
    for (int r = 0; r < mh; ++r) {
        for (int k = 0; k < mw; ++k) {
            const int label = in.byte() % 5;
            px[static_cast<std::size_t>(r * stride + k)] = label;
            if (label != 0) all.push_back(label);
        }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const tv::mattecut::LabelImage img{px.data(), mw, mh, stride};

    const tv::mattecut::Labels chosen = tv::mattecut::pick(img, all, select, opts, time);
    if (!all.empty() && chosen.empty()) std::abort();
    for (const int l : chosen) {
        if (!std::binary_search(all.begin(), all.end(), l)) std::abort();
    }
    if (chosen.size() != 1 && chosen != all) std::abort();
    return 0;
}
