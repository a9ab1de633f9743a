#include "upsample.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/vector_clones.h"

namespace tv::mattecut {

namespace {

// The mean over a (2 GUIDE_RADIUS + 1)-square window, edges replicated, of a CV_32F plane: sums
// of shifted whole rows, which vectorise (cv::boxFilter took 0.45 ms for each of the six
// 512 x 288 planes of a frame, this about a fifth of it).
constexpr int GUIDE_TAPS = 2 * GUIDE_RADIUS + 1;

TV_VECTOR_CLONES void add_row(const float* __restrict in, int n, float* __restrict acc) {
    for (int c = 0; c < n; ++c) acc[c] += in[c];
}

TV_VECTOR_CLONES void scale_row(float* row, int n, float f) {
    for (int c = 0; c < n; ++c) row[c] *= f;
}

cv::Mat box(const cv::Mat& m) {
    const int w = m.cols, h = m.rows;
    // Across: each row padded with GUIDE_RADIUS copies of its end cells, then shifted and summed.
    cv::Mat across(h, w, CV_32F, cv::Scalar(0));
    std::vector<float> padded(static_cast<std::size_t>(w + 2 * GUIDE_RADIUS));
    for (int r = 0; r < h; ++r) {
        const float* src = m.ptr<float>(r);
        std::fill_n(padded.begin(), GUIDE_RADIUS, src[0]);
        std::copy(src, src + w, padded.begin() + GUIDE_RADIUS);
        std::fill_n(padded.end() - GUIDE_RADIUS, GUIDE_RADIUS, src[w - 1]);
        for (int t = 0; t < GUIDE_TAPS; ++t) add_row(padded.data() + t, w, across.ptr<float>(r));
    }
    // Down: the rows of the window, the first and last repeated beyond the edges.
    cv::Mat out(h, w, CV_32F, cv::Scalar(0));
    for (int r = 0; r < h; ++r) {
        float* o = out.ptr<float>(r);
        for (int t = -GUIDE_RADIUS; t <= GUIDE_RADIUS; ++t)
            add_row(across.ptr<float>(std::clamp(r + t, 0, h - 1)), w, o);
        scale_row(o, w, 1.0f / (GUIDE_TAPS * GUIDE_TAPS));
    }
    return out;
}

// Two rows of the stretched coefficients and the blend between them (0 = the first).
struct RowPair {
    const float *a0, *a1, *b0, *b1;
    float w;
};

// One output row: A x luma + B, clamped and rounded to a byte. Written so that it vectorises
// (with -fno-trapping-math, see CMakeLists.txt): the scalar loop took 7 ms per 1080p frame.
TV_VECTOR_CLONES void blend_row(RowPair p, const std::uint8_t* __restrict luma, int n,
                                std::uint8_t* __restrict out) {
    const float* __restrict a0 = p.a0;
    const float* __restrict a1 = p.a1;
    const float* __restrict b0 = p.b0;
    const float* __restrict b1 = p.b1;
    for (int c = 0; c < n; ++c) {
        const float ac = a0[c] + p.w * (a1[c] - a0[c]);
        const float bc = b0[c] + p.w * (b1[c] - b0[c]);
        const float v = std::min(std::max(ac * static_cast<float>(luma[c]) + bc, 0.0f), 255.0f);
        // NOLINTNEXTLINE(bugprone-incorrect-roundings): not negative after the clamp
        out[c] = static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
    }
}

// Where each output cell of an area reduction from n to m (m <= n) cells takes its input: the
// input cells [first, first + weights.size()) in the proportions given, which sum to 1.
struct AreaTaps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<AreaTaps> area_taps(int n, int m) {
    std::vector<AreaTaps> out(static_cast<std::size_t>(m));
    const double scale = static_cast<double>(n) / m;
    for (int j = 0; j < m; ++j) {
        const double lo = j * scale, hi = std::min<double>(n, (j + 1) * scale);
        AreaTaps& t = out[static_cast<std::size_t>(j)];
        t.first = static_cast<int>(lo);
        for (int i = t.first; i < hi; ++i) {
            const double cover = std::min<double>(i + 1, hi) - std::max<double>(i, lo);
            t.weights.push_back(static_cast<float>(cover / scale));
        }
    }
    return out;
}

TV_VECTOR_CLONES void add_scaled(const std::uint8_t* __restrict in, int n, float w,
                                 float* __restrict acc) {
    for (int c = 0; c < n; ++c) acc[c] += w * static_cast<float>(in[c]);
}

// The luma averaged over the cells of a grid of low.width x low.height, as cv::resize's
// INTER_AREA does when it reduces, but kept in float and scaled to 0..1: rows are added into
// each cell row first (whole rows at once, vectorised), then columns. INTER_AREA on a 1080p
// picture at a factor of 3.75 took 4 ms, this under 1.
cv::Mat area_mean(const cv::Mat& full, cv::Size low) {
    const std::vector<AreaTaps> rows = area_taps(full.rows, low.height);
    const std::vector<AreaTaps> cols = area_taps(full.cols, low.width);
    cv::Mat out(low, CV_32F);
    std::vector<float> acc(static_cast<std::size_t>(full.cols));
    for (int j = 0; j < low.height; ++j) {
        const AreaTaps& rt = rows[static_cast<std::size_t>(j)];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t i = 0; i < rt.weights.size(); ++i)
            add_scaled(full.ptr<std::uint8_t>(rt.first + static_cast<int>(i)), full.cols,
                       rt.weights[i] / 255.0f, acc.data());
        float* o = out.ptr<float>(j);
        for (int k = 0; k < low.width; ++k) {
            const AreaTaps& ct = cols[static_cast<std::size_t>(k)];
            float v = 0;
            for (std::size_t i = 0; i < ct.weights.size(); ++i)
                v += ct.weights[i] * acc[static_cast<std::size_t>(ct.first) + i];
            o[k] = v;
        }
    }
    return out;
}

}  // namespace

Guide make_guide(const tv::FrameView& frame, cv::Size low) {
    Guide g;
    const cv::Mat bgra(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.data),
                       static_cast<std::size_t>(frame.stride));
    cv::cvtColor(bgra, g.full, cv::COLOR_BGRA2GRAY);
    if (low.width <= frame.width && low.height <= frame.height) {
        g.low = area_mean(g.full, low);
        return g;
    }
    // A map finer than the picture (a small crop): OpenCV's INTER_AREA, which then interpolates.
    cv::Mat small;
    cv::resize(g.full, small, low, 0, 0, cv::INTER_AREA);
    small.convertTo(g.low, CV_32F, 1 / 255.0);
    return g;
}

void guided_upsample(const cv::Mat& mask, const Guide& guide, cv::Mat& out) {
    // The filter's sums at the map's resolution, one cell at a time: the mask p (clamped to 0..1,
    // not-a-number to 0), the guide I, I x I and I x p, their window means, and from those each
    // window's fit a x I + b.
    const cv::Mat& in = guide.low;
    const int lw = in.cols, lh = in.rows;
    cv::Mat p(lh, lw, CV_32F), ii(lh, lw, CV_32F), ip(lh, lw, CV_32F);
    for (int r = 0; r < lh; ++r) {
        const float* m = mask.ptr<float>(r);
        const float* i = in.ptr<float>(r);
        float* pr = p.ptr<float>(r);
        float* iir = ii.ptr<float>(r);
        float* ipr = ip.ptr<float>(r);
        for (int c = 0; c < lw; ++c) {
            pr[c] = m[c] > 0.0f ? std::min(m[c], 1.0f) : 0.0f;
            iir[c] = i[c] * i[c];
            ipr[c] = i[c] * pr[c];
        }
    }
    const cv::Mat mean_i = box(in), mean_p = box(p), mean_ii = box(ii), mean_ip = box(ip);
    cv::Mat a(lh, lw, CV_32F), b(lh, lw, CV_32F);
    const float eps = static_cast<float>(GUIDE_EPS);
    for (int r = 0; r < lh; ++r) {
        const float* mi = mean_i.ptr<float>(r);
        const float* mp = mean_p.ptr<float>(r);
        const float* mii = mean_ii.ptr<float>(r);
        const float* mip = mean_ip.ptr<float>(r);
        float* ar = a.ptr<float>(r);
        float* br = b.ptr<float>(r);
        for (int c = 0; c < lw; ++c) {
            ar[c] = (mip[c] - mi[c] * mp[c]) / (mii[c] - mi[c] * mi[c] + eps);
            br[c] = mp[c] - ar[c] * mi[c];
        }
    }
    // The coefficients are stretched to the frame's width here and blended between two of these
    // rows per output row in the loop below: the same linear stretch, without writing and reading
    // back two full-size float planes (16 MB per 1080p frame). The steepening is folded in first:
    // alpha = 255 x (0.5 + STEEPNESS x (a x luma / 255 + b - 0.5)) = A x luma + B, with
    // A = STEEPNESS x a and B = 255 x STEEPNESS x b + 127.5 x (1 - STEEPNESS), both linear in the
    // coefficients and so stretched and blended as they are.
    const cv::Size size = guide.full.size();
    const double k = STEEPNESS;
    cv::Mat wide_a, wide_b;
    cv::resize(box(a) * k, wide_a, {size.width, a.rows}, 0, 0, cv::INTER_LINEAR);
    cv::resize(box(b) * (255.0 * k) + 127.5 * (1.0 - k), wide_b, {size.width, b.rows}, 0, 0,
               cv::INTER_LINEAR);
    out.create(size, CV_8U);
    const double row_scale = static_cast<double>(a.rows) / size.height;
    for (int r = 0; r < size.height; ++r) {
        // Source row as a linear resize places it: centres aligned, clamped at both ends.
        const double at = std::clamp((r + 0.5) * row_scale - 0.5, 0.0, a.rows - 1.0);
        const int r0 = static_cast<int>(at);
        const int r1 = std::min(r0 + 1, a.rows - 1);
        blend_row({wide_a.ptr<float>(r0), wide_a.ptr<float>(r1), wide_b.ptr<float>(r0),
                   wide_b.ptr<float>(r1), static_cast<float>(at - r0)},
                  guide.full.ptr<std::uint8_t>(r), size.width, out.ptr<std::uint8_t>(r));
    }
}

}  // namespace tv::mattecut
