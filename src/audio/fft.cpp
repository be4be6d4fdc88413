#include "audio/fft.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace movelira {

RealFft::RealFft(int n) : n_(n), m_(n / 2) {
    if (n < 4 || (n & (n - 1)) != 0) throw std::invalid_argument("RealFft: n must be a power of two, at least 4");
    bitrev_.resize(static_cast<size_t>(m_));
    int bits = 0;
    while ((1 << bits) < m_) ++bits;
    for (int i = 0; i < m_; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bitrev_[static_cast<size_t>(i)] = r;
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

void RealFft::transform(float* re, float* im, bool inverse) {
    for (int i = 0; i < m_; ++i) {
        const int r = bitrev_[static_cast<size_t>(i)];
        if (r > i) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    const float sign = inverse ? -1.0f : 1.0f;
    for (int len = 2; len <= m_; len <<= 1) {
        const int half = len / 2;
        const float* wr = tw_re_.data() + half - 1;
        const float* wi = tw_im_.data() + half - 1;
        for (int i = 0; i < m_; i += len) {
            float* ar = re + i;
            float* ai = im + i;
            float* br = re + i + half;
            float* bi = im + i + half;
            for (int j = 0; j < half; ++j) {
                const float cr = wr[j], ci = sign * wi[j];
                const float tr = br[j] * cr - bi[j] * ci;
                const float ti = br[j] * ci + bi[j] * cr;
                br[j] = ar[j] - tr;
                bi[j] = ai[j] - ti;
                ar[j] += tr;
                ai[j] += ti;
            }
        }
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
    for (int k = 0; k <= m_; ++k) {
        const int a = k % m_, b = (m_ - k) % m_;
        // A = Z[k], B = conj(Z[m - k])
        const float ar = zr[a], ai = zi[a], br = zr[b], bi = -zi[b];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
        const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
        // Fo = -i D
        const float orr = di, oi = -dr;
        const float wr = post_re_[static_cast<size_t>(k)], wi = post_im_[static_cast<size_t>(k)];
        re[k] = er + (orr * wr - oi * wi);
        im[k] = ei + (orr * wi + oi * wr);
    }
    im[0] = 0.0f;
    im[m_] = 0.0f;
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
