// Fast Fourier transform of real frames, for the spectral work on sound
// (noise reduction): a frame of n real values to its n/2 + 1 complex bins and
// back.
#pragma once
#include <vector>

namespace movelira {

class RealFft {
public:
    // n is a power of two, at least 4. Throws std::invalid_argument otherwise.
    explicit RealFft(int n);

    int size() const { return n_; }
    int bins() const { return n_ / 2 + 1; }

    // X[k] = sum_t x[t] e^(-2 pi i k t / n) for k = 0 .. n/2; re and im hold
    // bins() values each.
    void forward(const float* x, float* re, float* im);
    // The inverse: n real values from bins() complex ones, scaled by 1/n, so
    // inverse(forward(x)) is x again. The imaginary parts of bins 0 and n/2
    // are ignored.
    void inverse(const float* re, const float* im, float* x);

private:
    void transform(float* re, float* im, bool inverse);

    int n_;
    int m_;                             // complex size, n / 2
    std::vector<int> swap_from_, swap_to_;  // the bit-reversal permutation as swaps
    std::vector<float> tw_re_, tw_im_;  // per stage, contiguous: e^(-2 pi i j / len)
    std::vector<float> tw_im_conj_;     // -tw_im_, for the inverse
    std::vector<float> post_re_, post_im_;  // e^(-2 pi i k / n), k = 0 .. m_
    std::vector<float> zr_, zi_;        // work
};

}  // namespace movelira
