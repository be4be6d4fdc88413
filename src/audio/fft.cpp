#include "audio/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace movelira {

RealFft::RealFft(int n) : n_(n), m_(n / 2) {
    if (n < 4 || (n & (n - 1)) != 0) throw std::invalid_argument("RealFft: n must be a power of two, at least 4");
    int bits = 0;
    while ((1 << bits) < m_) ++bits;
    for (int i = 0; i < m_; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        if (r > i) {
            swap_from_.push_back(i);
            swap_to_.push_back(r);
        }
    }
    // Stage of length len keeps its len/2 twiddles at offset len/2 - 1.
    tw_re_.assign(static_cast<size_t>(std::max(m_ - 1, 1)), 0.0f);
    tw_im_.assign(tw_re_.size(), 0.0f);
    for (int len = 2; len <= m_; len <<= 1) {
        const int half = len / 2;
        for (int j = 0; j < half; ++j) {
            const double a = -2.0 * std::numbers::pi * j / len;
            tw_re_[static_cast<size_t>(half - 1 + j)] = static_cast<float>(std::cos(a));
            tw_im_[static_cast<size_t>(half - 1 + j)] = static_cast<float>(std::sin(a));
        }
    }
    tw_im_conj_.resize(tw_im_.size());
    for (size_t i = 0; i < tw_im_.size(); ++i) tw_im_conj_[i] = -tw_im_[i];
    post_re_.resize(static_cast<size_t>(m_ + 1));
    post_im_.resize(static_cast<size_t>(m_ + 1));
    for (int k = 0; k <= m_; ++k) {
        const double a = -2.0 * std::numbers::pi * k / n_;
        post_re_[static_cast<size_t>(k)] = static_cast<float>(std::cos(a));
        post_im_[static_cast<size_t>(k)] = static_cast<float>(std::sin(a));
    }
    zr_.resize(static_cast<size_t>(m_));
    zi_.resize(static_cast<size_t>(m_));
}

namespace {

// One block of 4h from four transforms of h in a row (A B C D, apart), two radix-2
// stages at once: the first with the twiddles w2 of the stage of length 2h,
// the second with w4 of the stage of length 4h. s is 1 forward, -1 back.
void radix4_pass(float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi,
                 float* __restrict cr, float* __restrict ci, float* __restrict dr, float* __restrict di, int h,
                 const float* __restrict w2r, const float* __restrict w2i, const float* __restrict w4r,
                 const float* __restrict w4i, float s) {
    for (int j = 0; j < h; ++j) {
        const float xr = w2r[j], xi = w2i[j];
        const float b2r = br[j] * xr - bi[j] * xi, b2i = br[j] * xi + bi[j] * xr;
        const float d2r = dr[j] * xr - di[j] * xi, d2i = dr[j] * xi + di[j] * xr;
        const float a1r = ar[j] + b2r, a1i = ai[j] + b2i;
        const float b1r = ar[j] - b2r, b1i = ai[j] - b2i;
        const float c1r = cr[j] + d2r, c1i = ci[j] + d2i;
        const float d1r = cr[j] - d2r, d1i = ci[j] - d2i;
        const float yr = w4r[j], yi = w4i[j];
        const float c3r = c1r * yr - c1i * yi, c3i = c1r * yi + c1i * yr;
        const float tr = d1r * yr - d1i * yi, ti = d1r * yi + d1i * yr;
        // D times -i s
        const float d3r = s * ti, d3i = -s * tr;
        ar[j] = a1r + c3r;
        ai[j] = a1i + c3i;
        cr[j] = a1r - c3r;
        ci[j] = a1i - c3i;
        br[j] = b1r + d3r;
        bi[j] = b1i + d3i;
        dr[j] = b1r - d3r;
        di[j] = b1i - d3i;
    }
}

}  // namespace

// Decimation in time on bit-reversed input. Two stages at a time (radix 4):
// half the passes over the data of one stage at a time, and the first pass
// needs no multiplication at all.
void RealFft::transform(float* re, float* im, bool inverse) {
    for (size_t s = 0; s < swap_from_.size(); ++s) {
        const int i = swap_from_[s], r = swap_to_[s];
        std::swap(re[i], re[r]);
        std::swap(im[i], im[r]);
    }
    // The imaginary unit's sign in the twiddles: e^(-i x) forward, e^(i x) back.
    const float s = inverse ? -1.0f : 1.0f;
    const float* twi = inverse ? tw_im_conj_.data() : tw_im_.data();
    int h = 1;  // length of the transforms done so far
    int stages = 0;
    while ((1 << stages) < m_) ++stages;
    if (stages % 2 == 1) {
        for (int i = 0; i < m_; i += 2) {
            const float ar = re[i], ai = im[i], br = re[i + 1], bi = im[i + 1];
            re[i] = ar + br;
            im[i] = ai + bi;
            re[i + 1] = ar - br;
            im[i + 1] = ai - bi;
        }
        h = 2;
    } else if (m_ >= 4) {
        // Four-point transforms: the twiddles are 1 and -i (i going back).
        for (int i = 0; i < m_; i += 4) {
            const float ar = re[i] + re[i + 1], ai = im[i] + im[i + 1];
            const float br = re[i] - re[i + 1], bi = im[i] - im[i + 1];
            const float cr = re[i + 2] + re[i + 3], ci = im[i + 2] + im[i + 3];
            const float dr = re[i + 2] - re[i + 3], di = im[i + 2] - im[i + 3];
            // d times -i s
            const float er = s * di, ei = -s * dr;
            re[i] = ar + cr;
            im[i] = ai + ci;
            re[i + 2] = ar - cr;
            im[i + 2] = ai - ci;
            re[i + 1] = br + er;
            im[i + 1] = bi + ei;
            re[i + 3] = br - er;
            im[i + 3] = bi - ei;
        }
        h = 4;
    }
    for (; h < m_; h *= 4) {
        // Blocks of 4h from four transforms of h: A B C D.
        const float* w2r = tw_re_.data() + h - 1;  // stage of length 2h
        const float* w2i = twi + h - 1;
        const float* w4r = tw_re_.data() + 2 * h - 1;  // stage of length 4h
        const float* w4i = twi + 2 * h - 1;
        for (int b = 0; b < m_; b += 4 * h)
            radix4_pass(re + b, im + b, re + b + h, im + b + h, re + b + 2 * h, im + b + 2 * h, re + b + 3 * h,
                        im + b + 3 * h, h, w2r, w2i, w4r, w4i, s);
    }
}

namespace {

// The real frame's even and odd samples as one complex sequence of half the size.
void pack(const float* __restrict x, float* __restrict zr, float* __restrict zi, int m) {
    for (int j = 0; j < m; ++j) {
        zr[j] = x[2 * j];
        zi[j] = x[2 * j + 1];
    }
}

void unpack(const float* __restrict zr, const float* __restrict zi, float scale, float* __restrict x, int m) {
    for (int j = 0; j < m; ++j) {
        x[2 * j] = zr[j] * scale;
        x[2 * j + 1] = zi[j] * scale;
    }
}

// Bins 1 .. m - 1 of the real frame from Z, the transform of the packed
// sequence: X[k] = Fe + W^k Fo, with Fe = (Z[k] + conj Z[m - k]) / 2 and
// Fo = -i (Z[k] - conj Z[m - k]) / 2.
void split(const float* __restrict zr, const float* __restrict zi, const float* __restrict wr,
           const float* __restrict wi, float* __restrict re, float* __restrict im, int m) {
    for (int k = 1; k < m; ++k) {
        const float ar = zr[k], ai = zi[k], br = zr[m - k], bi = -zi[m - k];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
        const float orr = di, oi = -dr;
        re[k] = er + (orr * wr[k] - oi * wi[k]);
        im[k] = ei + (orr * wi[k] + oi * wr[k]);
    }
}

// The inverse of split for k = 1 .. m - 1: Z[k] = Fe + i Fo, with
// Fe = (X[k] + conj X[m - k]) / 2 and Fo = conj(W^k) (X[k] - conj X[m - k]) / 2.
void join(const float* __restrict re, const float* __restrict im, const float* __restrict wr,
          const float* __restrict wi, float* __restrict zr, float* __restrict zi, int m) {
    for (int k = 1; k < m; ++k) {
        const float xr = re[k], xi = im[k], yr = re[m - k], yi = -im[m - k];
        const float er = 0.5f * (xr + yr), ei = 0.5f * (xi + yi);
        const float dr = 0.5f * (xr - yr), di = 0.5f * (xi - yi);
        const float cr = wr[k], ci = -wi[k];
        const float orr = dr * cr - di * ci, oi = dr * ci + di * cr;
        zr[k] = er - oi;
        zi[k] = ei + orr;
    }
}

}  // namespace

void RealFft::forward(const float* x, float* re, float* im) {
    pack(x, zr_.data(), zi_.data(), m_);
    transform(zr_.data(), zi_.data(), false);
    // X[0] and X[m] from Z[0] alone.
    re[0] = zr_[0] + zi_[0];
    re[m_] = zr_[0] - zi_[0];
    im[0] = 0.0f;
    im[m_] = 0.0f;
    split(zr_.data(), zi_.data(), post_re_.data(), post_im_.data(), re, im, m_);
}

void RealFft::inverse(const float* re, const float* im, float* x) {
    // Z[0] from X[0] and X[m] alone (their imaginary parts are ignored).
    zr_[0] = 0.5f * (re[0] + re[m_]);
    zi_[0] = 0.5f * (re[0] - re[m_]);
    join(re, im, post_re_.data(), post_im_.data(), zr_.data(), zi_.data(), m_);
    transform(zr_.data(), zi_.data(), true);
    unpack(zr_.data(), zi_.data(), 1.0f / static_cast<float>(m_), x, m_);
}

}  // namespace movelira
