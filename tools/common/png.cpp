// A PNG writer specialised for one job: 8-bit RGBA mattes, written fast.
//
// General-purpose encoders spend most of their time searching for LZ77 matches, which buy little
// on filtered photographic rows. This one does what fast PNG writers do instead:
//   - each row gets the filter (Sub, Up or Paeth) with the smallest sum of absolute residuals;
//   - the residuals are Huffman coded with a table built from their own histogram, one dynamic
//     deflate block per image, and the only matches are runs of zero residuals (distance 1),
//     which is what flat areas and static backgrounds turn into after filtering;
//   - bits are packed four literals at a time into a 64-bit accumulator.
// Checksums come from libdeflate (vectorised Adler-32 and CRC-32).
#include "common/png.h"

#include <libdeflate.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "common/vector_clones.h"

namespace tv {

namespace {

// Longest literal/length code: four of them plus up to 7 pending bits fit in 64 bits.
constexpr int LIT_MAX_BITS = 14;
constexpr int CL_MAX_BITS = 7;  // the code-length code's limit set by deflate
constexpr int LIT_SYMBOLS = 286;
constexpr int END_OF_BLOCK = 256;
constexpr int MAX_MATCH = 258;
// The rows whose symbols set the Huffman code: one in this many.
constexpr int HISTOGRAM_STEP = 4;

// ---- Huffman codes --------------------------------------------------------------------------

// Code lengths, limited to max_bits, for the symbols with a non-zero frequency. At least two
// symbols always get a code so that the code is complete (zlib refuses incomplete ones).
void huffman_lengths(std::uint64_t* freq, int n, int max_bits, std::uint8_t* len) {
    struct Sym {
        std::uint64_t f;
        int s;
    };
    std::array<Sym, LIT_SYMBOLS> syms;
    int used = 0;
    for (int s = 0; s < n; ++s) {
        len[s] = 0;
        if (freq[s]) syms[used++] = {freq[s], s};
    }
    for (int s = 0; used < 2 && s < n; ++s)
        if (!freq[s]) syms[used++] = {1, s};
    std::sort(syms.begin(), syms.begin() + used,
              [](const Sym& a, const Sym& b) { return a.f != b.f ? a.f < b.f : a.s < b.s; });

    // In-place minimum-redundancy code lengths (Moffat and Katajainen) on ascending weights.
    std::array<std::uint64_t, LIT_SYMBOLS> a;
    for (int i = 0; i < used; ++i) a[i] = syms[i].f;
    a[0] += a[1];
    int root = 0, leaf = 2, next;
    for (next = 1; next < used - 1; ++next) {
        if (leaf >= used || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = static_cast<std::uint64_t>(next);
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= used || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = static_cast<std::uint64_t>(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    a[used - 2] = 0;
    for (next = used - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int avail = 1, taken = 0, depth = 0;
    root = used - 2;
    next = used - 1;
    while (avail > 0) {
        while (root >= 0 && a[root] == static_cast<std::uint64_t>(depth)) {
            ++taken;
            --root;
        }
        while (avail > taken) {
            a[next--] = static_cast<std::uint64_t>(depth);
            --avail;
        }
        avail = 2 * taken;
        ++depth;
        taken = 0;
    }

    // Lengths per count; fold anything longer than max_bits back in and restore Kraft's sum.
    std::array<int, 64> count{};
    for (int i = 0; i < used; ++i) ++count[std::min<std::uint64_t>(a[i], 63)];
    for (int b = max_bits + 1; b < 64; ++b) {
        count[max_bits] += count[b];
        count[b] = 0;
    }
    std::uint64_t kraft = 0;
    for (int b = 1; b <= max_bits; ++b) kraft += std::uint64_t(count[b]) << (max_bits - b);
    while (kraft > (std::uint64_t{1} << max_bits)) {
        --count[max_bits];
        for (int b = max_bits - 1; b > 0; --b)
            if (count[b]) {
                --count[b];
                count[b + 1] += 2;
                break;
            }
        --kraft;
    }
    // Rarest symbols get the longest codes.
    int i = 0;
    for (int b = max_bits; b > 0; --b)
        for (int k = count[b]; k > 0; --k) len[syms[i++].s] = static_cast<std::uint8_t>(b);
}

// Canonical codes, bit-reversed because deflate sends Huffman codes first bit first.
void huffman_codes(const std::uint8_t* len, int n, std::uint16_t* code) {
    std::array<int, 16> count{}, next{};
    for (int s = 0; s < n; ++s) ++count[len[s]];
    count[0] = 0;
    for (int b = 1, c = 0; b < 16; ++b) {
        c = (c + count[b - 1]) << 1;
        next[b] = c;
    }
    for (int s = 0; s < n; ++s) {
        if (!len[s]) {
            code[s] = 0;
            continue;
        }
        unsigned c = static_cast<unsigned>(next[len[s]]++), r = 0;
        for (int b = 0; b < len[s]; ++b) r |= ((c >> b) & 1u) << (len[s] - 1 - b);
        code[s] = static_cast<std::uint16_t>(r);
    }
}

// Length symbol and extra bits for every match length 3..258.
struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t extra_bits;
    std::uint16_t extra;
};

const std::array<LengthCode, MAX_MATCH + 1>& length_codes() {
    static const auto table = [] {
        static constexpr int base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                         15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                         67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        std::array<LengthCode, MAX_MATCH + 1> t{};
        for (int i = 0; i < 29; ++i) {
            const int last = i == 28 ? 258 : base[i] + (1 << extra[i]) - 1;
            for (int l = base[i]; l <= last && l <= MAX_MATCH; ++l)
                t[l] = {static_cast<std::uint16_t>(257 + i), static_cast<std::uint8_t>(extra[i]),
                        static_cast<std::uint16_t>(l - base[i])};
        }
        return t;
    }();
    return table;
}

// ---- tokens: literals and runs of zero bytes -------------------------------------------------

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Splits a run of zero bytes that follows a zero byte into matches of distance 1.
template <class Sink>
void zero_run(std::size_t run, Sink& sink) {
    while (run >= 3) {
        std::size_t m = run;
        if (m > MAX_MATCH) m = run - MAX_MATCH < 3 ? run - 3 : MAX_MATCH;
        sink.match(static_cast<int>(m));
        run -= m;
    }
    while (run--) sink.literal(0);
}

// Walks one row's bytes (filter byte included) as literals and zero runs. The counting pass and
// the writing pass both go through here, so they always see the same symbols.
template <class Sink>
void tokens(const std::uint8_t* p, std::size_t n, Sink& sink) {
    std::size_t i = 0;
    bool after_zero = false;
    while (i + 8 <= n) {
        if (load64(p + i) == 0) {
            std::size_t j = i + 8;
            while (j + 8 <= n && load64(p + j) == 0) j += 8;
            while (j < n && p[j] == 0) ++j;
            std::size_t run = j - i;
            if (!after_zero) {
                sink.literal(0);
                --run;
            }
            zero_run(run, sink);
            after_zero = true;
            i = j;
        } else {
            sink.literals8(p + i);
            after_zero = p[i + 7] == 0;
            i += 8;
        }
    }
    for (; i < n; ++i) sink.literal(p[i]);
}

struct Counter {
    std::uint64_t freq[4][LIT_SYMBOLS] = {};
    const std::array<LengthCode, MAX_MATCH + 1>& lengths = length_codes();

    void literal(std::uint8_t b) { ++freq[0][b]; }
    void literals8(const std::uint8_t* p) {
        // Four tables keep repeated bytes from waiting on each other's increments.
        ++freq[0][p[0]];
        ++freq[1][p[1]];
        ++freq[2][p[2]];
        ++freq[3][p[3]];
        ++freq[0][p[4]];
        ++freq[1][p[5]];
        ++freq[2][p[6]];
        ++freq[3][p[7]];
    }
    void match(int m) { ++freq[0][lengths[m].symbol]; }
};

// The bit packer stores its 64-bit accumulator as bytes in memory order.
static_assert(std::endian::native == std::endian::little);

struct BitWriter {
    std::uint8_t* out;  // needs 8 bytes of slack past the last byte written
    std::uint64_t acc = 0;
    unsigned bits = 0;

    void put(std::uint64_t v, unsigned n) {
        acc |= v << bits;
        bits += n;
        std::memcpy(out, &acc, 8);
        out += bits >> 3;
        acc >>= bits & 56;
        bits &= 7;
    }
    // Pads with zero bits to the next byte boundary.
    void align() {
        if (bits) put(0, 8 - bits);
    }
};

struct Writer {
    BitWriter& w;
    const std::uint16_t* code;
    const std::uint8_t* len;
    const std::array<LengthCode, MAX_MATCH + 1>& lengths = length_codes();

    void literal(std::uint8_t b) { w.put(code[b], len[b]); }
    void literals8(const std::uint8_t* p) { put4(p), put4(p + 4); }
    void put4(const std::uint8_t* p) {
        const unsigned l0 = len[p[0]], l1 = len[p[1]], l2 = len[p[2]], l3 = len[p[3]];
        const std::uint64_t v = std::uint64_t{code[p[0]]} | std::uint64_t{code[p[1]]} << l0 |
                                std::uint64_t{code[p[2]]} << (l0 + l1) |
                                std::uint64_t{code[p[3]]} << (l0 + l1 + l2);
        w.put(v, l0 + l1 + l2 + l3);
    }
    void match(int m) {
        // Length code, its extra bits, then distance code 0 (distance 1), a single 0 bit.
        const LengthCode& c = lengths[m];
        const unsigned l = len[c.symbol];
        w.put(std::uint64_t{code[c.symbol]} | std::uint64_t{c.extra} << l, l + c.extra_bits + 1);
    }
};

// The dynamic block header: both code length tables, run-length coded.
void write_block_header(BitWriter& w, bool final, const std::uint8_t* lit_len) {
    int hlit = LIT_SYMBOLS;
    while (hlit > 257 && lit_len[hlit - 1] == 0) --hlit;
    constexpr int HDIST = 1;
    std::array<std::uint8_t, LIT_SYMBOLS + HDIST> all{};
    std::copy(lit_len, lit_len + hlit, all.begin());
    all[static_cast<std::size_t>(hlit)] = 1;  // the one distance code
    const int n = hlit + HDIST;

    struct Token {
        std::uint8_t sym, extra;
    };
    std::array<Token, LIT_SYMBOLS + HDIST> toks;
    int nt = 0;
    for (int i = 0; i < n;) {
        const std::uint8_t v = all[static_cast<std::size_t>(i)];
        int run = 1;
        while (i + run < n && all[static_cast<std::size_t>(i) + static_cast<std::size_t>(run)] == v)
            ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                toks[nt++] = {18, static_cast<std::uint8_t>(r - 11)};
                run -= r;
            }
            if (run >= 3) {
                toks[nt++] = {17, static_cast<std::uint8_t>(run - 3)};
                run = 0;
            }
        } else {
            toks[nt++] = {v, 0};
            --run;
            while (run >= 3) {
                const int r = std::min(run, 6);
                toks[nt++] = {16, static_cast<std::uint8_t>(r - 3)};
                run -= r;
            }
        }
        while (run-- > 0) toks[nt++] = {v, 0};
    }

    std::uint64_t cl_freq[19] = {};
    for (int i = 0; i < nt; ++i) ++cl_freq[toks[i].sym];
    std::uint8_t cl_len[19];
    std::uint16_t cl_code[19];
    huffman_lengths(cl_freq, 19, CL_MAX_BITS, cl_len);
    huffman_codes(cl_len, 19, cl_code);
    static constexpr int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    int hclen = 19;
    while (hclen > 4 && cl_len[order[hclen - 1]] == 0) --hclen;

    w.put((final ? 1u : 0u) | (2u << 1), 3);
    w.put(static_cast<unsigned>(hlit - 257), 5);
    w.put(HDIST - 1, 5);
    w.put(static_cast<unsigned>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) w.put(cl_len[order[i]], 3);
    static constexpr unsigned extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (int i = 0; i < nt; ++i) {
        const Token t = toks[i];
        w.put(cl_code[t.sym], cl_len[t.sym]);
        if (extra_bits[t.sym]) w.put(t.extra, extra_bits[t.sym]);
    }
}

// ---- filters ---------------------------------------------------------------------------------

// Written without branches on 16-bit values so that the compiler can vectorise the row loops.
inline std::uint8_t paeth(std::uint8_t a8, std::uint8_t b8, std::uint8_t c8) {
    const std::int16_t a = a8, b = b8, c = c8;
    const std::int16_t pa = static_cast<std::int16_t>(std::abs(b - c));
    const std::int16_t pb = static_cast<std::int16_t>(std::abs(a - c));
    const std::int16_t pc = static_cast<std::int16_t>(std::abs(a + b - 2 * c));
    const std::int16_t bc = pb <= pc ? b : c;
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Cost of a residual: its distance from zero as a signed byte.
inline unsigned cost(std::uint8_t r) {
    const std::uint8_t neg = static_cast<std::uint8_t>(-r);
    return r < neg ? r : neg;
}

enum Filter : std::uint8_t { SUB = 1, UP = 2, PAETH = 4 };

// Picks the row filter with the smallest residual sum over a sample of the row: the first pixel
// and then one block of FILTER_BLOCK bytes in every FILTER_SAMPLE. Neighbouring blocks of a
// photograph favour the same filter; the full sum took three times the filtering itself. cur and
// prev are RGBA rows of n >= 4 bytes; prev is all zero for the first row. The first pixel has no
// left neighbour: Sub keeps it as is and Paeth predicts it from above.
constexpr std::size_t FILTER_BLOCK = 64;
constexpr std::size_t FILTER_SAMPLE = 4;

TV_VECTOR_CLONES Filter choose_filter(const std::uint8_t* cur, const std::uint8_t* prev,
                                      std::size_t n) {
    unsigned sub = 0, up = 0, pth = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        sub += cost(cur[i]);
        up += cost(static_cast<std::uint8_t>(cur[i] - prev[i]));
    }
    pth = up;
    for (std::size_t at = 4; at < n; at += FILTER_BLOCK * FILTER_SAMPLE) {
        const std::size_t end = std::min(n, at + FILTER_BLOCK);
        for (std::size_t i = at; i < end; ++i) {
            const std::uint8_t x = cur[i], a = cur[i - 4], b = prev[i], c = prev[i - 4];
            sub += cost(static_cast<std::uint8_t>(x - a));
            up += cost(static_cast<std::uint8_t>(x - b));
            pth += cost(static_cast<std::uint8_t>(x - paeth(a, b, c)));
        }
    }
    if (up <= sub && up <= pth) return UP;
    return sub <= pth ? SUB : PAETH;
}

TV_VECTOR_CLONES void apply_filter(Filter f, const std::uint8_t* cur, const std::uint8_t* prev,
                                   std::size_t n, std::uint8_t* out) {
    out[0] = f;
    ++out;
    switch (f) {
        case SUB:
            for (std::size_t i = 0; i < 4; ++i) out[i] = cur[i];
            for (std::size_t i = 4; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - 4]);
            break;
        case UP:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
            break;
        case PAETH:
            for (std::size_t i = 0; i < 4; ++i)
                out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
            for (std::size_t i = 4; i < n; ++i)
                out[i] =
                    static_cast<std::uint8_t>(cur[i] - paeth(cur[i - 4], prev[i], prev[i - 4]));
            break;
    }
}

// One row to RGBA: colour from src (blue, green, red, then a byte taken from alpha instead when
// there is an alpha row, one byte a pixel).
TV_VECTOR_CLONES void bgra_to_rgba(const std::uint8_t* __restrict src,
                                   const std::uint8_t* __restrict alpha, std::size_t n,
                                   std::uint8_t* __restrict dst) {
    if (alpha == nullptr) {
        for (std::size_t i = 0; i < n; i += 4) {
            dst[i] = src[i + 2];
            dst[i + 1] = src[i + 1];
            dst[i + 2] = src[i];
            dst[i + 3] = src[i + 3];
        }
        return;
    }
    for (std::size_t i = 0; i < n; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = alpha[i / 4];
    }
}

// ---- file layout -----------------------------------------------------------------------------

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), b, b + 4);
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
               std::size_t n) {
    put_be32(out, static_cast<std::uint32_t>(n));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (n) out.insert(out.end(), data, data + n);
    put_be32(out, libdeflate_crc32(0, out.data() + start, n + 4));
}

// Working memory kept per thread across calls: fresh frame-sized buffers would cost a page fault
// per 4 KiB and a zero fill every time, more than the encoding itself. Kept only up to
// SCRATCH_KEPT bytes each (a 1920 x 1080 picture's filtered rows take 8.3 MB): larger ones are
// given back after the call, so that several threads that once encoded a huge picture do not
// each hold 8 bytes per pixel of it for the rest of the run.
constexpr std::size_t SCRATCH_KEPT = PNG_KEPT_PER_THREAD / 3;

struct Scratch {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    void trim() {
        if (size <= SCRATCH_KEPT) return;
        data.reset();
        size = 0;
    }

    std::uint8_t* get(std::size_t n) {
        if (n > size) {
            data.reset();
            size = 0;
            data = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            size = n;
        }
        return data.get();
    }
};

thread_local Scratch filtered_mem, z_mem, rows_mem;

void encode(const std::uint8_t* bgra, std::size_t bgra_stride, const std::uint8_t* alpha, int w,
            int h, std::vector<std::uint8_t>& out) {
    const std::size_t row = std::size_t(w) * 4;
    const std::size_t stride = row + 1;  // filter byte + residuals
    std::uint8_t* const filtered = filtered_mem.get(stride * std::size_t(h));
    std::uint8_t* const rows = rows_mem.get(row * 3);
    std::uint8_t* const rgba[2] = {rows, rows + row};
    std::uint8_t* const zero = rows + 2 * row;
    std::memset(zero, 0, row);

    // Pass 1: filter every row; count the symbols of every HISTOGRAM_STEP-th row while it is still
    // in cache. A sample of the rows gives a code as good as the whole picture's (the residuals'
    // statistics hardly change from one row to the next) for a quarter of the counting.
    auto counter = std::make_unique<Counter>();
    for (int y = 0; y < h; ++y) {
        std::uint8_t* cur = rgba[y & 1];
        const std::uint8_t* prev = y ? rgba[(y - 1) & 1] : zero;
        bgra_to_rgba(bgra + std::size_t(y) * bgra_stride,
                     alpha ? alpha + std::size_t(y) * std::size_t(w) : nullptr, row, cur);
        std::uint8_t* dst = &filtered[std::size_t(y) * stride];
        apply_filter(choose_filter(cur, prev, row), cur, prev, row, dst);
        if (y % HISTOGRAM_STEP == 0) tokens(dst, stride, *counter);
    }

    // Every symbol keeps a code, as the rows not counted may hold any of them.
    std::uint64_t freq[LIT_SYMBOLS];
    for (int s = 0; s < LIT_SYMBOLS; ++s)
        freq[s] = 1 + counter->freq[0][s] + counter->freq[1][s] + counter->freq[2][s] +
                  counter->freq[3][s];
    freq[END_OF_BLOCK] = 1;
    std::uint8_t len[LIT_SYMBOLS];
    std::uint16_t code[LIT_SYMBOLS];
    huffman_lengths(freq, LIT_SYMBOLS, LIT_MAX_BITS, len);
    huffman_codes(len, LIT_SYMBOLS, code);

    // Pass 2: the zlib stream. At worst every byte is a literal of the longest literal code (a
    // run of zeros, coded as a match, costs less than its bytes as literals).
    const unsigned longest = *std::max_element(len, len + END_OF_BLOCK);
    const std::size_t zcap = 2 + 400 + stride * std::size_t(h) / 8 * longest + longest + 4 + 16;
    std::uint8_t* const z = z_mem.get(zcap);
    z[0] = 0x78;  // deflate, 32 KiB window
    z[1] = 0x01;  // fastest compression; (0x78 << 8 | 0x01) is a multiple of 31
    BitWriter bw{z + 2};
    write_block_header(bw, true, len);
    Writer writer{bw, code, len};
    for (int y = 0; y < h; ++y) tokens(&filtered[std::size_t(y) * stride], stride, writer);
    bw.put(code[END_OF_BLOCK], len[END_OF_BLOCK]);
    bw.align();
    std::size_t zlen = static_cast<std::size_t>(bw.out - z);
    const std::uint32_t adler = libdeflate_adler32(1, filtered, stride * std::size_t(h));
    for (int s = 24; s >= 0; s -= 8) z[zlen++] = static_cast<std::uint8_t>(adler >> s);

    static constexpr std::uint8_t SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    out.reserve(zlen + 64 + zlen / (1u << 30) * 12);
    out.assign(SIGNATURE, SIGNATURE + 8);
    std::uint8_t ihdr[13];
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<std::uint8_t>(unsigned(w) >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<std::uint8_t>(unsigned(h) >> (24 - 8 * i));
    }
    ihdr[8] = 8;   // bits per channel
    ihdr[9] = 6;   // truecolour with alpha
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    const std::uint8_t intent = 0;  // perceptual
    put_chunk(out, "sRGB", &intent, 1);
    // Chunks hold at most 2^31 - 1 bytes; very large images get several IDATs.
    constexpr std::size_t IDAT_MAX = std::size_t{1} << 30;
    for (std::size_t at = 0; at < zlen; at += IDAT_MAX)
        put_chunk(out, "IDAT", z + at, std::min(IDAT_MAX, zlen - at));
    put_chunk(out, "IEND", nullptr, 0);
}

}  // namespace

Status encode_png_bgra(const std::uint8_t* bgra, std::size_t stride, const std::uint8_t* alpha,
                       int w, int h, std::vector<std::uint8_t>& out) {
    out.clear();
    // PNG allows up to 2^31 - 1 pixels per side; rows must also fit in memory sizes here.
    if (!bgra || w <= 0 || h <= 0 || w > (1 << 28) || stride < std::size_t(w) * 4)
        return Error{Stage::encode, "the image size is not usable: " + std::to_string(w) + "x" +
                                        std::to_string(h)};
    Status done = ok_status();
    try {
        encode(bgra, stride, alpha, w, h, out);
    } catch (const std::bad_alloc&) {  // an absurd size
        out.clear();
        done = Error{Stage::encode, "out of memory for a " + std::to_string(w) + "x" +
                                        std::to_string(h) + " image"};
    }
    filtered_mem.trim();
    z_mem.trim();
    rows_mem.trim();
    return done;
}

Status encode_png_bgra(const std::uint8_t* bgra, int w, int h, std::vector<std::uint8_t>& out) {
    return encode_png_bgra(bgra, w > 0 ? std::size_t(w) * 4 : 0, nullptr, w, h, out);
}

}  // namespace tv
