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

void RealFft::forward(const float* x, float* re, float* im) {
    float* zr = zr_.data();
    float* zi = zi_.data();
    for (int j = 0; j < m_; ++j) {
        zr[j] = x[2 * j];
        zi[j] = x[2 * j + 1];
    }
    transform(zr, zi, false);
    // X[0] and X[m] from Z[0] alone; every other bin from Z[k] and Z[m - k].
    re[0] = zr[0] + zi[0];
    re[m_] = zr[0] - zi[0];
    im[0] = 0.0f;
    im[m_] = 0.0f;
    const float* __restrict pr = post_re_.data();
    const float* __restrict pi = post_im_.data();
    for (int k = 1; k < m_; ++k) {
        const int b = m_ - k;
        // A = Z[k], B = conj(Z[m - k])
        const float ar = zr[k], ai = zi[k], br = zr[b], bi = -zi[b];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
        // Fo = -i D
        const float orr = di, oi = -dr;
        const float wr = pr[k], wi = pi[k];
        re[k] = er + (orr * wr - oi * wi);
        im[k] = ei + (orr * wi + oi * wr);
    }
}

void RealFft::inverse(const float* re, const float* im, float* x) {
    float* zr = zr_.data();
    float* zi = zi_.data();
    for (int k = 0; k < m_; ++k) {
        const int j = m_ - k;
        const float xr = re[k], xi = (k == 0) ? 0.0f : im[k];
        const float yr = re[j], yi = (j == m_) ? 0.0f : -im[j];  // conj X[m - k]
        const float er = 0.5f * (xr + yr), ei = 0.5f * (xi + yi);
        const float dr = 0.5f * (xr - yr), di = 0.5f * (xi - yi);
        // Fo = D conj(W^k)
        const float wr = post_re_[static_cast<size_t>(k)], wi = -post_im_[static_cast<size_t>(k)];
        const float orr = dr * wr - di * wi, oi = dr * wi + di * wr;
        // Z = Fe + i Fo
        zr[k] = er - oi;
        zi[k] = ei + orr;
    }
    transform(zr, zi, true);
    const float scale = 1.0f / static_cast<float>(m_);
    for (int j = 0; j < m_; ++j) {
        x[2 * j] = zr[j] * scale;
        x[2 * j + 1] = zi[j] * scale;
    }
}

}  // namespace movelira
