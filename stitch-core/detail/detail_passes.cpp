#include "detail/detail_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "color/srgb.h"
#include "detail/detail_lanes.h"
#include "parallel/thread_pool.h"

namespace {

// Amounts at or below this count as off.
constexpr float kOff = 1.1920929e-7f; // 2^-23
// The clarity radius is bounded as when the passes carried one band of rows between bands, so
// the accepted widths stay the same.
constexpr uint32_t kMaxClarityRadius = kDetailBandRows;

uint32_t wrap_column(int64_t x, uint32_t width) {
    x %= static_cast<int64_t>(width);
    if (x < 0) x += width;
    return static_cast<uint32_t>(x);
}

uint32_t clamp_row(int64_t y, uint32_t height) {
    return static_cast<uint32_t>(std::clamp<int64_t>(y, 0, static_cast<int64_t>(height) - 1));
}

// Rows of floats laid out for the kernels (see detail_lanes.h): `pad` wrapped columns on each
// side and the lanes' slack after. Only the pads and slack start zeroed (the lanes past a row's
// end read numbers there); every row's columns are written before they are read.
struct PaddedRows {
    std::unique_ptr<float[]> data;
    size_t stride = 0;
    uint32_t pad = 0;
    PaddedRows(uint32_t count, uint32_t width, uint32_t pad_columns)
        : stride(size_t{width} + 2 * size_t{pad_columns} + kDetailLaneSlack), pad(pad_columns) {
        data = std::make_unique_for_overwrite<float[]>(count * stride);
        for (uint32_t i = 0; i < count; ++i) {
            float* row = data.get() + i * stride;
            std::fill_n(row, pad, 0.0f);
            std::fill_n(row + pad + width, stride - pad - width, 0.0f);
        }
    }
    float* operator[](uint32_t i) { return data.get() + i * stride + pad; }
};

// Copies the columns that wrap around into a padded row's pads.
void fill_pads(float* row, uint32_t width, uint32_t pad) {
    for (uint32_t i = 1; i <= pad; ++i) {
        row[-static_cast<ptrdiff_t>(i)] = row[wrap_column(-static_cast<int64_t>(i), width)];
        row[width - 1 + i] = row[wrap_column(int64_t{width} - 1 + i, width)];
    }
}

// The noise filter's amounts as the kernels take them.
DetailNoiseTerms noise_terms(const DetailPlan& plan) {
    const float e = plan.noise_reduction / 100.0f;
    const float sigma_l = 0.012f + 0.055f * e;
    const float sigma_c = 0.018f + 0.08f * e;
    return DetailNoiseTerms{-1.0f / sigma_l, -1.0f / sigma_c, 0.62f * e};
}

float clarity_strength(const DetailPlan& plan) {
    return (plan.clarity / 100.0f) * 0.72f;
}

float sharpen_amount(const DetailPlan& plan) {
    return std::clamp(plan.sharpening / 100.0f, 0.0f, 1.0f);
}
float sharpen_peak(float amount) {
    return -1.0f / (8.0f - 3.0f * amount);
}

void decode_planes(const uint8_t* src, uint32_t width, float* r, float* g, float* b) {
    detail_decode_row(src, width, srgb_u8_decode_table(), r, g, b);
}
void decode_planes(const uint16_t* src, uint32_t width, float* r, float* g, float* b) {
    detail_decode_row(src, width, r, g, b);
}
void requantize(float* plane, uint32_t width, const uint8_t*) {
    detail_requantize_row_u8(plane, width, srgb_u8_decode_table());
}
void requantize(float* plane, uint32_t width, const uint16_t*) {
    detail_requantize_row_u16(plane, width);
}

// Rows of pass-1 input the noise filter and clarity read on either side of a row.
uint32_t first_pass_halo(const DetailPlan& plan) {
    return plan.clarity_on ? std::max(plan.radius, 1u) : 1u;
}

// The passes over one strip of rows [begin, end), both fused: the first pass runs one row
// ahead of the sharpening, which reads its encoded results from three rows kept in planes.
// Every row is decoded once into rings of planes that slide down the strip (ring A: luminance
// and its logarithm, ring B: the linear planes; a ring never holds more rows than the image); the
// source rows outside the strip come from `halo` (copied before any strip wrote), the strip's own
// rows from the buffer, read before they are overwritten. The strip computes the first pass also on
// the row on each side of it, which the sharpening of its edge rows needs.
template <class T> class StripPass {
  public:
    StripPass(T* buf, uint32_t width, uint32_t height, const DetailPlan& plan, uint32_t begin,
              uint32_t end, const T* halo_above, const T* halo_below, uint32_t above_rows)
        : buf_(buf), w_(width), h_(height), plan_(plan), begin_(begin), end_(end),
          halo_above_(halo_above), halo_below_(halo_below), above_rows_(above_rows),
          halo_(first_pass_halo(plan)), ring_a_(std::min(2 * halo_ + 1, height)),
          ring_b_(std::min(halo_ + 2, height)),
          luma_(plan.denoise_and_clarify ? ring_a_ : 0, width, halo_),
          log_(plan.clarity_on ? ring_a_ : 0, width, halo_),
          rgb_(plan.denoise_and_clarify ? 3 * ring_b_ : 0, width, 1),
          pairs_(plan.noise_on ? 2 * 4 : 0, width, 1), stage_(plan.sharpen ? 3 * 3 : 0, width, 1),
          out_(3, width, 1), terms_(noise_terms(plan)) {}

    void run() {
        if (!plan_.denoise_and_clarify) {
            // Sharpening alone: its input rows are the source rows.
            const uint32_t first = begin_ > 0 ? begin_ - 1 : 0;
            const uint32_t last = std::min(h_, end_ + 1);
            for (uint32_t y = first; y < last; ++y) {
                float* const* c = stage_planes(y);
                decode_planes(source_row(y), w_, c[0], c[1], c[2]);
                for (int k = 0; k < 3; ++k)
                    fill_pads(c[k], w_, 1);
                sharpen_ready(y);
            }
            return;
        }
        const uint32_t first = plan_.sharpen && begin_ > 0 ? begin_ - 1 : begin_;
        const uint32_t last = plan_.sharpen ? std::min(h_, end_ + 1) : end_;
        next_row_ = first >= halo_ ? first - halo_ : 0;
        next_pair_ = int64_t{first} - 1;
        for (uint32_t y = first; y < last; ++y) {
            const uint32_t through = std::min(h_ - 1, y + halo_);
            for (; next_row_ <= through; ++next_row_)
                decode_row(next_row_);
            if (plan_.noise_on)
                for (; next_pair_ <= int64_t{y}; ++next_pair_)
                    pair_row(next_pair_);
            float* f[3];
            if (plan_.sharpen) {
                float* const* c = stage_planes(y);
                f[0] = c[0], f[1] = c[1], f[2] = c[2];
            } else {
                f[0] = out_[0], f[1] = out_[1], f[2] = out_[2];
            }
            first_pass_row(y, f);
            if (plan_.sharpen) {
                for (int k = 0; k < 3; ++k) {
                    requantize(f[k], w_, buf_);
                    fill_pads(f[k], w_, 1);
                }
                sharpen_ready(y);
            } else {
                detail_encode_row(f[0], f[1], f[2], w_, buf_ + size_t{y} * 3 * w_);
            }
        }
    }

  private:
    const T* source_row(uint32_t y) const {
        if (y < begin_) return halo_above_ + size_t{y - (begin_ - above_rows_)} * 3 * w_;
        if (y >= end_) return halo_below_ + size_t{y - end_} * 3 * w_;
        return buf_ + size_t{y} * 3 * w_;
    }

    float* const* stage_planes(uint32_t y) {
        const uint32_t slot = (y % 3) * 3;
        stage_view_[0] = stage_[slot];
        stage_view_[1] = stage_[slot + 1];
        stage_view_[2] = stage_[slot + 2];
        return stage_view_;
    }

    // Row y into the rings: its planes into ring B (the rows from the one above the row being
    // computed down to the halo's end), its luminance and logarithm into ring A (the halo on
    // both sides).
    void decode_row(uint32_t y) {
        const uint32_t at = (y % ring_b_) * 3;
        float *r = rgb_[at], *g = rgb_[at + 1], *b = rgb_[at + 2];
        decode_planes(source_row(y), w_, r, g, b);
        float* luma = luma_[y % ring_a_];
        float* log = plan_.clarity_on ? log_[y % ring_a_] : nullptr;
        detail_luma_row(r, g, b, w_, luma, log);
        for (float* plane : {r, g, b})
            fill_pads(plane, w_, 1);
        fill_pads(luma, w_, halo_);
        if (log) fill_pads(log, w_, halo_);
    }

    DetailPixelRow pixel_row(uint32_t y) {
        const uint32_t slot = (y % ring_b_) * 3;
        return DetailPixelRow{rgb_[slot], rgb_[slot + 1], rgb_[slot + 2], luma_[y % ring_a_]};
    }

    // The pair weights between rows q and q + 1 (both clamped), for q from -1.
    void pair_row(int64_t q) {
        const uint32_t slot = static_cast<uint32_t>((q + 1) % 2) * 4;
        const DetailPairRow out{pairs_[slot], pairs_[slot + 1], pairs_[slot + 2], pairs_[slot + 3]};
        detail_pair_row(pixel_row(clamp_row(q, h_)), pixel_row(clamp_row(q + 1, h_)), w_, terms_,
                        out);
        for (uint32_t k = 0; k < 4; ++k)
            fill_pads(pairs_[slot + k], w_, 1);
    }

    DetailPairView pair_view(int64_t q) {
        const uint32_t slot = static_cast<uint32_t>((q + 1) % 2) * 4;
        return DetailPairView{pairs_[slot], pairs_[slot + 1], pairs_[slot + 2], pairs_[slot + 3]};
    }

    void first_pass_row(uint32_t y, float* const f[3]) {
        const DetailPixelRow centre = pixel_row(y);
        if (plan_.noise_on) {
            detail_denoise_row(pixel_row(clamp_row(int64_t{y} - 1, h_)), centre,
                               pixel_row(clamp_row(int64_t{y} + 1, h_)), pair_view(int64_t{y} - 1),
                               pair_view(y), w_, terms_, f[0], f[1], f[2]);
        } else {
            std::memcpy(f[0], centre.r, w_ * sizeof(float));
            std::memcpy(f[1], centre.g, w_ * sizeof(float));
            std::memcpy(f[2], centre.b, w_ * sizeof(float));
        }
        if (!plan_.clarity_on) return;
        const int64_t r = plan_.radius;
        const uint32_t rows[3] = {clamp_row(y - r, h_), y, clamp_row(y + r, h_)};
        const float* luma[3];
        const float* log[3];
        for (int k = 0; k < 3; ++k) {
            luma[k] = luma_[rows[k] % ring_a_];
            log[k] = log_[rows[k] % ring_a_];
        }
        detail_clarify_row(luma, log, w_, plan_.radius, clarity_strength(plan_), !plan_.noise_on,
                           f[0], f[1], f[2]);
    }

    // Row y of the sharpening input is ready: sharpen the strip's rows whose neighbours are.
    void sharpen_ready(uint32_t y) {
        if (y > begin_ && y - 1 < end_) sharpen_row(y - 1);
        if (y == h_ - 1 && y >= begin_ && y < end_) sharpen_row(y);
    }

    void sharpen_row(uint32_t y) {
        const uint32_t up = (clamp_row(int64_t{y} - 1, h_) % 3) * 3, at = (y % 3) * 3,
                       down = (clamp_row(int64_t{y} + 1, h_) % 3) * 3;
        const float amount = sharpen_amount(plan_);
        for (uint32_t k = 0; k < 3; ++k)
            detail_sharpen_row(stage_[up + k], stage_[at + k], stage_[down + k], w_, amount,
                               sharpen_peak(amount), out_[k]);
        detail_encode_row(out_[0], out_[1], out_[2], w_, buf_ + size_t{y} * 3 * w_);
    }

    T* buf_;
    uint32_t w_, h_;
    const DetailPlan& plan_;
    uint32_t begin_, end_;
    const T *halo_above_, *halo_below_;
    uint32_t above_rows_;
    uint32_t halo_, ring_a_, ring_b_;
    PaddedRows luma_, log_, rgb_, pairs_, stage_, out_;
    DetailNoiseTerms terms_;
    float* stage_view_[3] = {};
    uint32_t next_row_ = 0;
    int64_t next_pair_ = 0;
};

// Rows per strip: a multiple of the band height, tall enough that the copied halo rows stay a
// small share of the image (the strips' edges are the only rows read by two strips).
uint32_t strip_rows(uint32_t halo) {
    const uint32_t wanted = 16 * (halo + 1);
    return (wanted + kDetailBandRows - 1) / kDetailBandRows * kDetailBandRows;
}

template <class T>
void run_strips(std::span<T> buf, uint32_t width, uint32_t height, const DetailPlan& plan) {
    // Source rows each strip reads beyond its own: the first pass's halo around the rows it
    // computes (one more on each side when the sharpening follows), or the sharpening's one.
    const uint32_t reach =
        plan.denoise_and_clarify ? first_pass_halo(plan) + (plan.sharpen ? 1 : 0) : 1;
    const uint32_t rows = strip_rows(reach);
    const uint32_t strips = (height + rows - 1) / rows;
    const size_t w3 = size_t{width} * 3;
    struct Halo {
        uint32_t above = 0, below = 0;
        size_t offset = 0; // in rows
    };
    std::vector<Halo> halos(strips);
    size_t total = 0;
    for (uint32_t k = 0; k < strips; ++k) {
        const uint32_t begin = k * rows, end = std::min(height, begin + rows);
        halos[k].above = std::min(begin, reach);
        halos[k].below = std::min(height - end, reach);
        halos[k].offset = total;
        total += halos[k].above + halos[k].below;
    }
    // Every strip overwrites its rows in place, so the rows its neighbours read are copied
    // first, while all are still the source.
    const auto halo = std::make_unique_for_overwrite<T[]>(total * w3);
    parallel_for_index(strips, [&](size_t k) {
        const Halo& h = halos[k];
        const uint32_t begin = static_cast<uint32_t>(k) * rows;
        const uint32_t end = std::min(height, begin + rows);
        std::copy_n(buf.data() + (begin - h.above) * w3, h.above * w3, halo.get() + h.offset * w3);
        std::copy_n(buf.data() + end * w3, h.below * w3, halo.get() + (h.offset + h.above) * w3);
    });
    parallel_bands(height, rows, [&](uint32_t begin, uint32_t end) {
        const Halo& h = halos[begin / rows];
        StripPass<T> pass(buf.data(), width, height, plan, begin, end, halo.get() + h.offset * w3,
                          halo.get() + (h.offset + h.above) * w3, h.above);
        pass.run();
    });
}

std::string u128_text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

template <class T>
WorkerResult<void> apply_detail(std::span<T> buf, uint32_t width, uint32_t height, float clarity,
                                float sharpening, float noise_reduction) {
    const unsigned __int128 expected = static_cast<unsigned __int128>(width) * height * 3;
    if (expected != buf.size())
        return std::unexpected(export_failed("Invalid detail buffer length: expected " +
                                             u128_text(expected) + ", received " +
                                             std::to_string(buf.size())));
    if (width == 0 || height == 0) return {};
    const DetailPlan plan = make_detail_plan(width, clarity, sharpening, noise_reduction);
    if (plan.denoise_and_clarify && plan.radius > kMaxClarityRadius)
        return std::unexpected(export_failed(
            "Image too wide for the detail passes: " + std::to_string(width) + " pixels"));
    if (plan.denoise_and_clarify || plan.sharpen) run_strips(buf, width, height, plan);
    return {};
}

// Rows of a band view as padded planes for the kernels.
void band_planes(const DetailBand& b, uint32_t y, float* r, float* g, float* bl) {
    const int64_t yc = clamp_row(y, b.height);
    const int64_t top = static_cast<int64_t>(b.first_row) - b.carried_rows;
    const float* px = b.rgb + static_cast<size_t>(std::max<int64_t>(0, yc - top)) * 3 * b.width;
    for (uint32_t x = 0; x < b.width; ++x) {
        r[x] = px[3 * x];
        g[x] = px[3 * x + 1];
        bl[x] = px[3 * x + 2];
    }
}
void band_row(const DetailBand& b, const float* plane, uint32_t y, float* out) {
    const int64_t yc = clamp_row(y, b.height);
    const int64_t top = static_cast<int64_t>(b.first_row) - b.carried_rows;
    std::memcpy(out, plane + static_cast<size_t>(std::max<int64_t>(0, yc - top)) * b.width,
                b.width * sizeof(float));
}

template <class T>
void denoise_and_clarify_band(PixelSpan<T> dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows) {
    const uint32_t w = band.width, h = band.height;
    const uint32_t pad = std::max(plan.radius, 1u);
    // Three pixel rows (up, centre, down) as planes with luminance, the luminance and its
    // logarithm `radius` above and below, two pair rows and the result.
    PaddedRows px(12, w, pad), lum(6, w, pad), pairs(8, w, 1), out(3, w, 1);
    const DetailNoiseTerms terms = noise_terms(plan);
    for (uint32_t y = rows.begin; y < rows.end; ++y) {
        DetailPixelRow near[3];
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t q = clamp_row(int64_t{y} + k - 1, h);
            band_planes(band, q, px[4 * k], px[4 * k + 1], px[4 * k + 2]);
            band_row(band, band.luma, q, px[4 * k + 3]);
            for (uint32_t c = 0; c < 4; ++c)
                fill_pads(px[4 * k + c], w, pad);
            near[k] = DetailPixelRow{px[4 * k], px[4 * k + 1], px[4 * k + 2], px[4 * k + 3]};
        }
        float* f[3] = {out[0], out[1], out[2]};
        if (plan.noise_on) {
            for (uint32_t k = 0; k < 2; ++k) {
                detail_pair_row(near[k], near[k + 1], w, terms,
                                DetailPairRow{pairs[4 * k], pairs[4 * k + 1], pairs[4 * k + 2],
                                              pairs[4 * k + 3]});
                for (uint32_t c = 0; c < 4; ++c)
                    fill_pads(pairs[4 * k + c], w, 1);
            }
            const DetailPairView above{pairs[0], pairs[1], pairs[2], pairs[3]};
            const DetailPairView below{pairs[4], pairs[5], pairs[6], pairs[7]};
            detail_denoise_row(near[0], near[1], near[2], above, below, w, terms, f[0], f[1], f[2]);
        } else {
            for (uint32_t c = 0; c < 3; ++c)
                std::memcpy(f[c], px[4 + c], w * sizeof(float));
        }
        if (plan.clarity_on) {
            const int64_t r = plan.radius;
            const uint32_t at[3] = {clamp_row(y - r, h), y, clamp_row(y + r, h)};
            const float* luma[3];
            const float* log[3];
            for (uint32_t k = 0; k < 3; ++k) {
                band_row(band, band.luma, at[k], lum[k]);
                band_row(band, band.log_luma, at[k], lum[3 + k]);
                fill_pads(lum[k], w, pad);
                fill_pads(lum[3 + k], w, pad);
                luma[k] = lum[k];
                log[k] = lum[3 + k];
            }
            detail_clarify_row(luma, log, w, plan.radius, clarity_strength(plan), !plan.noise_on,
                               f[0], f[1], f[2]);
        }
        detail_encode_row(f[0], f[1], f[2], w, dst.row(y));
    }
}

template <class T>
void sharpen_band(PixelSpan<T> dst, const DetailBand& band, const DetailPlan& plan, RowRange rows) {
    const uint32_t w = band.width, h = band.height;
    PaddedRows px(9, w, 1), out(3, w, 1);
    const float amount = sharpen_amount(plan);
    for (uint32_t y = rows.begin; y < rows.end; ++y) {
        for (uint32_t k = 0; k < 3; ++k) {
            band_planes(band, clamp_row(int64_t{y} + k - 1, h), px[3 * k], px[3 * k + 1],
                        px[3 * k + 2]);
            for (uint32_t c = 0; c < 3; ++c)
                fill_pads(px[3 * k + c], w, 1);
        }
        for (uint32_t c = 0; c < 3; ++c)
            detail_sharpen_row(px[c], px[3 + c], px[6 + c], w, amount, sharpen_peak(amount),
                               out[c]);
        detail_encode_row(out[0], out[1], out[2], w, dst.row(y));
    }
}

template <class T>
void decode_band_row(const T* row, uint32_t width, float* rgb, float* luma, float* log_luma) {
    PaddedRows planes(5, width, 0);
    decode_planes(row, width, planes[0], planes[1], planes[2]);
    detail_luma_row(planes[0], planes[1], planes[2], width, planes[3], planes[4]);
    for (uint32_t x = 0; x < width; ++x) {
        rgb[3 * size_t{x}] = planes[0][x];
        rgb[3 * size_t{x} + 1] = planes[1][x];
        rgb[3 * size_t{x} + 2] = planes[2][x];
    }
    std::memcpy(luma, planes[3], width * sizeof(float));
    if (log_luma) std::memcpy(log_luma, planes[4], width * sizeof(float));
}

} // namespace

uint32_t detail_clarity_radius(uint32_t width) {
    const float r = std::round(static_cast<float>(width) * 0.25f / 360.0f);
    return std::max(1u, static_cast<uint32_t>(r));
}

DetailPlan make_detail_plan(uint32_t width, float clarity, float sharpening,
                            float noise_reduction) {
    DetailPlan p;
    // A NaN amount counts as off.
    p.clarity = std::isnan(clarity) ? 0.0f : std::clamp(clarity, -100.0f, 100.0f);
    p.sharpening = std::isnan(sharpening) ? 0.0f : std::clamp(sharpening, 0.0f, 100.0f);
    p.noise_reduction =
        std::isnan(noise_reduction) ? 0.0f : std::clamp(noise_reduction, 0.0f, 100.0f);
    p.clarity_on = std::fabs(p.clarity) > kOff;
    p.noise_on = p.noise_reduction > kOff;
    p.denoise_and_clarify = p.clarity_on || p.noise_on;
    p.sharpen = p.sharpening > kOff;
    p.radius = detail_clarity_radius(width);
    return p;
}

void decode_detail_row_rgb8(const uint8_t* row, uint32_t width, float* rgb, float* luma,
                            float* log_luma) {
    decode_band_row(row, width, rgb, luma, log_luma);
}

void decode_detail_row_rgb16(const uint16_t* row, uint32_t width, float* rgb, float* luma,
                             float* log_luma) {
    decode_band_row(row, width, rgb, luma, log_luma);
}

void denoise_and_clarify_rows(Rgb8Span dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows) {
    denoise_and_clarify_band(dst, band, plan, rows);
}
void denoise_and_clarify_rows(Rgb16Span dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows) {
    denoise_and_clarify_band(dst, band, plan, rows);
}
void sharpen_rows(Rgb8Span dst, const DetailBand& band, const DetailPlan& plan, RowRange rows) {
    sharpen_band(dst, band, plan, rows);
}
void sharpen_rows(Rgb16Span dst, const DetailBand& band, const DetailPlan& plan, RowRange rows) {
    sharpen_band(dst, band, plan, rows);
}

WorkerResult<void> apply_detail_rgb8(std::span<uint8_t> rgb, uint32_t width, uint32_t height,
                                     float clarity, float sharpening, float noise_reduction) {
    return apply_detail(rgb, width, height, clarity, sharpening, noise_reduction);
}

WorkerResult<void> apply_detail_rgb16(std::span<uint16_t> rgb, uint32_t width, uint32_t height,
                                      float clarity, float sharpening, float noise_reduction) {
    return apply_detail(rgb, width, height, clarity, sharpening, noise_reduction);
}
