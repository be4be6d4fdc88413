// Speech engine figures on a random-weight model with the real shapes of "base"
// (state 512, 8 heads, 6 + 6 layers, 51865 tokens, f16 file):
//  1. model memory against the file size (target: <= 1.3x), and the load time;
//  2. the encoder on one 30 s window (target: <= 0.6 s);
//  3. the decoder per token, greedy, with its key/value cache (target: <= 8 ms),
//     and one step of five sequences (best of 5);
//  4. word timing over the transcription of one window and of 2 minutes (target: <= +15%);
//  5. a 10-minute recording through the whole engine at temperature 0 (target:
//     the whole 10-minute video in under 1 minute).
// Threads: 2 unless MOVELIRA_THREADS says otherwise.
//
// With --shapes instead: load, encoder per 30 s window and decoder per token
// of "base" in f16, q8_0, q5_0, q5_1, q4_0 and q4_1 and of "large-v3-turbo"
// (1280 state, 20 heads, 32 + 4 layers, 128 mels) in f16 and q5_0, on random
// weights. With --whisper-bench PATH, the whisper.cpp benchmark program at PATH
// (built apart from this project, run as a separate process; a yardstick only)
// times the same model file on the same threads, and both engines' figures
// and their ratio are printed side by side. Targets: decoder per token at most
// half of whisper.cpp's, encoder at most a third; large-v3-turbo-q5_0 per token
// no slower than large-v3-turbo-f16. MOVELIRA_BENCH_SHAPE=name runs one shape.
//
// With --talk: a 10-minute talk through large-v3-turbo-q5_0 (random weights):
// load, log-mel, 20 windows of encoder, cross-attention keys and values, a
// prompt of the previous window's text, 90 tokens one at a time (about 3
// tokens per second of speech, what the model emits on a talk) and the word
// timing pass. Target: at most 0.5x real time on 2 cores with AVX-512, 0.7x
// with AVX2.
//
// --avx2 runs our kernels on AVX2 even where the processor has AVX-512 (as
// MOVELIRA_SIMD=avx2 does for the program); whisper.cpp's kernels are fixed
// when it is built (GGML_NATIVE=OFF GGML_AVX512=OFF for an AVX2 build). Every
// section prints which kernels ran.
// Run: build/bench/bench_speech [--skip-long] [--keep-model] [--shapes | --talk]
//      [--whisper-bench PATH] [--avx2]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "speech/whisper_decode.hpp"
#include "speech/whisper_kernels.hpp"
#include "speech/whisper_mel.hpp"
#include "speech/whisper_model.hpp"
#include "speech/whisper_net.hpp"
#include "speech/whisper_timing.hpp"

namespace fs = std::filesystem;
using namespace movelira::whisper;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process (all threads), for figures taken on a busy machine.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

fs::path data_ref() { return fs::path(MOVELIRA_DATA_DIR) / "whisper-reference"; }

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint16_t float_to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mant = x & 0x7fffffu;
    if (exp <= 0) return static_cast<std::uint16_t>(sign);  // tiny values flush to zero
    if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    mant += 0x1000u;  // round
    if (mant & 0x800000u) return static_cast<std::uint16_t>(sign | ((exp + 1) << 10));
    return static_cast<std::uint16_t>(sign | (exp << 10) | (mant >> 13));
}

// Writes a ggml Whisper file with the "base" shapes and random weights (mel
// filters and vocabulary taken from the reference fixture).
void write_base_model(const fs::path& out) {
    const int V = 51865, A = 1500, s = 512, H = 8, Ln = 6, T = 448, M = 80;
    const std::string fixture = read_bytes(data_ref() / "ggml-random-small.bin");
    // Mel filters and vocabulary: from after the fixture's header up to its first tensor.
    std::size_t o = 48;
    auto i32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, fixture.data() + at, 4);
        return v;
    };
    o += 8 + static_cast<std::size_t>(i32(o)) * i32(o + 4) * 4;
    const int n_tok = i32(o);
    o += 4;
    for (int i = 0; i < n_tok; ++i) o += 4 + i32(o);
    const std::string tables = fixture.substr(48, o - 48);

    std::ofstream f(out, std::ios::binary);
    auto put = [&](std::int32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    put(0x67676d6c);
    for (int v : {V, A, s, H, Ln, T, s, H, Ln, M, 1}) put(v);
    f.write(tables.data(), static_cast<std::streamsize>(tables.size()));

    std::mt19937 rng(42);
    auto tensor = [&](const std::string& name, std::vector<int> ne, bool f16, float scale, float offset = 0.0f) {
        put(static_cast<int>(ne.size()));
        put(static_cast<int>(name.size()));
        put(f16 ? 1 : 0);
        std::size_t count = 1;
        for (int e : ne) {
            put(e);
            count *= static_cast<std::size_t>(e);
        }
        f.write(name.data(), static_cast<std::streamsize>(name.size()));
        std::uniform_real_distribution<float> u(-scale, scale);
        std::vector<char> buf;
        buf.reserve(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            const float v = offset + (scale > 0 ? u(rng) : 0.0f);
            if (f16) {
                const std::uint16_t h = float_to_half(v);
                buf.insert(buf.end(), reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + 2);
            } else {
                buf.insert(buf.end(), reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4);
            }
        }
        f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    };
    auto lin = [&](const std::string& n, int in, int outd, bool bias) {
        tensor(n + ".weight", {in, outd}, true, std::sqrt(3.0f / in));
        if (bias) tensor(n + ".bias", {outd}, false, 0.02f);
    };
    auto ln = [&](const std::string& n) {
        tensor(n + ".weight", {s}, false, 0.1f, 1.0f);
        tensor(n + ".bias", {s}, false, 0.02f);
    };
    auto attn = [&](const std::string& n) {
        lin(n + ".query", s, s, true);
        lin(n + ".key", s, s, false);
        lin(n + ".value", s, s, true);
        lin(n + ".out", s, s, true);
    };
    tensor("encoder.positional_embedding", {s, A}, false, 0.5f);
    tensor("encoder.conv1.weight", {3, M, s}, true, std::sqrt(3.0f / (3 * M)));
    tensor("encoder.conv1.bias", {1, s}, false, 0.02f);
    tensor("encoder.conv2.weight", {3, s, s}, true, std::sqrt(3.0f / (3 * s)));
    tensor("encoder.conv2.bias", {1, s}, false, 0.02f);
    for (int i = 0; i < Ln; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        ln(p + ".attn_ln");
        attn(p + ".attn");
        ln(p + ".mlp_ln");
        lin(p + ".mlp.0", s, 4 * s, true);
        lin(p + ".mlp.2", 4 * s, s, true);
    }
    ln("encoder.ln_post");
    tensor("decoder.positional_embedding", {s, T}, false, 0.5f);
    tensor("decoder.token_embedding.weight", {s, V}, true, 0.5f);
    for (int i = 0; i < Ln; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        ln(p + ".attn_ln");
        attn(p + ".attn");
        ln(p + ".cross_attn_ln");
        attn(p + ".cross_attn");
        ln(p + ".mlp_ln");
        lin(p + ".mlp.0", s, 4 * s, true);
        lin(p + ".mlp.2", 4 * s, s, true);
    }
    ln("decoder.ln");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A model shape and the storage type of its weight matrices.
struct Shape {
    const char* name;
    int vocab, state, heads, enc_layers, dec_layers, mels;
    int type;  // tensor type of the matrices: 0 f32, 1 f16, 2 q4_0, 3 q4_1, 6 q5_0, 7 q5_1, 8 q8_0
};

// The header's file type for a matrix type (quantised files: 2000 + the tool's own numbering).
int file_type(int type) {
    switch (type) {
        case 2: return 2002;
        case 3: return 2003;
        case 6: return 2008;
        case 7: return 2009;
        case 8: return 2007;
        default: return type;
    }
}

// Writes a ggml Whisper file of the given shape with random weights: the
// matrices in the shape's type (random blocks for the quantised types), conv
// weights in f16, the rest in f32; the vocabulary from the reference fixture,
// mel filters of zeros when the fixture has another number of bins.
void write_shape_model(const fs::path& out, const Shape& sh) {
    const int V = sh.vocab, A = 1500, s = sh.state, T = 448, M = sh.mels;
    const std::string fixture = read_bytes(data_ref() / "ggml-random-small.bin");
    std::size_t o = 48;
    auto i32 = [&](std::size_t at) {
        std::int32_t v;
        std::memcpy(&v, fixture.data() + at, 4);
        return v;
    };
    const std::size_t mel_end = o + 8 + static_cast<std::size_t>(i32(o)) * i32(o + 4) * 4;
    o = mel_end;
    const int n_tok = i32(o);
    o += 4;
    for (int i = 0; i < n_tok; ++i) o += 4 + i32(o);
    const std::string vocab = fixture.substr(mel_end, o - mel_end);

    std::ofstream f(out, std::ios::binary);
    auto put = [&](std::int32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    put(0x67676d6c);
    for (int v : {V, A, s, sh.heads, sh.enc_layers, T, s, sh.heads, sh.dec_layers, M, file_type(sh.type)}) put(v);
    put(M);
    put(201);
    std::vector<float> filters(static_cast<std::size_t>(M) * 201, 0.0f);
    if (M == 80) std::memcpy(filters.data(), fixture.data() + 56, filters.size() * 4);
    f.write(reinterpret_cast<const char*>(filters.data()), static_cast<std::streamsize>(filters.size() * 4));
    f.write(vocab.data(), static_cast<std::streamsize>(vocab.size()));

    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    };
    auto uniform = [&](float scale) {
        return scale * (static_cast<float>(next() >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f);
    };
    std::vector<char> buf;
    auto tensor = [&](const std::string& name, std::vector<int> ne, int type, float scale, float offset = 0.0f) {
        put(static_cast<int>(ne.size()));
        put(static_cast<int>(name.size()));
        put(type);
        std::size_t count = 1;
        for (int e : ne) {
            put(e);
            count *= static_cast<std::size_t>(e);
        }
        f.write(name.data(), static_cast<std::streamsize>(name.size()));
        buf.clear();
        if (type == 0 || type == 1) {
            buf.reserve(count * (type == 0 ? 4 : 2));
            for (std::size_t i = 0; i < count; ++i) {
                const float v = offset + (scale > 0 ? uniform(scale) : 0.0f);
                if (type == 1) {
                    const std::uint16_t h = float_to_half(v);
                    buf.insert(buf.end(), reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + 2);
                } else {
                    buf.insert(buf.end(), reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4);
                }
            }
        } else {
            // Random integers in every block, scaled to about +-scale: the "_1"
            // types centred by their offset m.
            const std::size_t blocks = count / 32, bytes = static_cast<std::size_t>(block_shape(type).bytes);
            const bool offset = type == 3 || type == 7;
            const float levels = type == 8 ? 127.0f : (type == 2 || type == 3) ? 8.0f : 16.0f;
            const std::uint16_t d = float_to_half(scale / levels), m = float_to_half(-scale);
            buf.resize(blocks * bytes);
            for (std::size_t b = 0; b < blocks; ++b) {
                char* x = buf.data() + b * bytes;
                std::memcpy(x, &d, 2);
                if (offset) std::memcpy(x + 2, &m, 2);
                for (std::size_t k = offset ? 4 : 2; k < bytes; k += 8) {
                    const std::uint64_t r = next();
                    std::memcpy(x + k, &r, std::min<std::size_t>(8, bytes - k));
                }
            }
        }
        f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    };
    auto lin = [&](const std::string& n, int in, int outd, bool bias) {
        tensor(n + ".weight", {in, outd}, sh.type, std::sqrt(3.0f / in));
        if (bias) tensor(n + ".bias", {outd}, 0, 0.02f);
    };
    auto ln = [&](const std::string& n) {
        tensor(n + ".weight", {s}, 0, 0.1f, 1.0f);
        tensor(n + ".bias", {s}, 0, 0.02f);
    };
    auto attn = [&](const std::string& n) {
        lin(n + ".query", s, s, true);
        lin(n + ".key", s, s, false);
        lin(n + ".value", s, s, true);
        lin(n + ".out", s, s, true);
    };
    tensor("encoder.positional_embedding", {s, A}, 0, 0.5f);
    tensor("encoder.conv1.weight", {3, M, s}, 1, std::sqrt(3.0f / (3 * M)));
    tensor("encoder.conv1.bias", {1, s}, 0, 0.02f);
    tensor("encoder.conv2.weight", {3, s, s}, 1, std::sqrt(3.0f / (3 * s)));
    tensor("encoder.conv2.bias", {1, s}, 0, 0.02f);
    for (int i = 0; i < sh.enc_layers; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        ln(p + ".attn_ln");
        attn(p + ".attn");
        ln(p + ".mlp_ln");
        lin(p + ".mlp.0", s, 4 * s, true);
        lin(p + ".mlp.2", 4 * s, s, true);
    }
    ln("encoder.ln_post");
    tensor("decoder.positional_embedding", {s, T}, 0, 0.5f);
    tensor("decoder.token_embedding.weight", {s, V}, sh.type, 0.5f);
    for (int i = 0; i < sh.dec_layers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        ln(p + ".attn_ln");
        attn(p + ".attn");
        ln(p + ".cross_attn_ln");
        attn(p + ".cross_attn");
        ln(p + ".mlp_ln");
        lin(p + ".mlp.0", s, 4 * s, true);
        lin(p + ".mlp.2", 4 * s, s, true);
    }
    ln("decoder.ln");
}

double load_average();
std::vector<float> speech_samples(double seconds);

// Our figures for one model file.
struct Figures {
    double load_s = 0, enc_best_s = 0, enc_median_s = 0, enc_cpu_s = 0, tok_mean_ms = 0, tok_median_ms = 0,
           tok_cpu_ms = 0;
    double file_mb = 0, model_mb = 0;
};

// Load, encoder per 30 s window (best and median of enc_runs) and the decoder
// per token: 256 tokens one at a time from an empty cache, as whisper-bench
// times them (so the mean is over cache lengths 0 to 255), the better of two
// passes after one that warms up.
Figures measure_ours(const fs::path& file, int n_mels, int enc_runs) {
    Figures f;
    f.file_mb = static_cast<double>(fs::file_size(file)) / 1e6;
    auto t0 = Clock::now();
    const Model m = load_model(file);
    f.load_s = seconds_since(t0);
    f.model_mb = static_cast<double>(m.memory_bytes()) / 1e6;
    std::vector<float> win(static_cast<std::size_t>(n_mels) * kWindowFrames);
    for (std::size_t i = 0; i < win.size(); ++i) win[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
    std::vector<double> enc_s, enc_cpu;
    std::vector<float> enc;
    for (int r = 0; r < enc_runs; ++r) {
        t0 = Clock::now();
        const double c0 = cpu_seconds();
        enc = encode(m, win.data());
        enc_s.push_back(seconds_since(t0));
        enc_cpu.push_back(cpu_seconds() - c0);
    }
    f.enc_best_s = *std::min_element(enc_s.begin(), enc_s.end());
    f.enc_median_s = median(enc_s);
    f.enc_cpu_s = median(enc_cpu);
    Decoder dec(m);
    dec.set_audio(enc.data());
    std::vector<float> logits;
    f.tok_mean_ms = 1e30;
    for (int rep = 0; rep < 3; ++rep) {  // the first pass warms the caches and the buffers; the better of the others
        dec.reset(1);
        std::vector<double> step_ms;
        const double c0 = cpu_seconds();
        for (int i = 0; i < 256; ++i) {
            const int tok = (i * 7919) % 50000;
            t0 = Clock::now();
            dec.forward(&tok, 1, {0}, logits);
            step_ms.push_back(seconds_since(t0) * 1e3);
        }
        const double cpu = cpu_seconds() - c0;
        double sum = 0;
        for (double v : step_ms) sum += v;
        const double mean = sum / static_cast<double>(step_ms.size());
        if (rep > 0 && mean < f.tok_mean_ms) {
            f.tok_mean_ms = mean;
            f.tok_median_ms = median(step_ms);
            f.tok_cpu_ms = cpu * 1e3 / static_cast<double>(step_ms.size());
        }
    }
    return f;
}

// whisper.cpp's figures for the same file, from its benchmark program's report.
struct Yardstick {
    bool ok = false;
    double enc_ms = 0, tok_ms = 0, load_ms = 0;
    std::string kernels;  // what its CPU backend was built with
    std::string error;
};

double number_after(const std::string& text, const std::string& key, const std::string& then = "") {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    at += key.size();
    if (!then.empty()) {
        at = text.find(then, at);
        if (at == std::string::npos) return -1;
        at += then.size();
    }
    while (at < text.size() && (text[at] == ' ' || text[at] == '=' || text[at] == '(')) ++at;
    return std::atof(text.c_str() + at);
}

Yardstick run_whisper_bench(const std::string& exe, const fs::path& model, int threads) {
    Yardstick y;
    const movelira::ProcessOutput r = movelira::run_process({exe, "-m", model.string(), "-t", std::to_string(threads)});
    const std::string& t = r.err + r.out;
    if (r.status != 0) {
        y.error = "exit status " + std::to_string(r.status);
        return y;
    }
    y.load_ms = number_after(t, "load time =");
    y.enc_ms = number_after(t, "encode time =", "runs (");
    y.tok_ms = number_after(t, "decode time =", "runs (");
    y.ok = y.enc_ms > 0 && y.tok_ms > 0;
    if (!y.ok) y.error = "no timings in its report";
    // "AVX512 = 1" and the like; a native build names its features in the system line.
    for (const char* feature : {"AVX512", "AVX2", "AVX_VNNI", "FMA", "F16C"}) {
        const std::string key = std::string(feature) + " = 1";
        if (t.find(key) != std::string::npos) y.kernels += (y.kernels.empty() ? "" : " ") + std::string(feature);
    }
    if (y.kernels.empty()) y.kernels = "?";
    return y;
}

void bench_shape(const Shape& sh, int enc_runs, const std::string& yardstick, int threads, bool keep) {
    const fs::path file = fs::temp_directory_path() / (std::string("movelira_bench_") + sh.name + ".bin");
    auto t0 = Clock::now();
    if (!keep || !fs::exists(file)) write_shape_model(file, sh);  // --keep-model: written once, kept
    const double write_s = seconds_since(t0);
    const Figures f = measure_ours(file, sh.mels, enc_runs);
    // On a shared machine the CPU time (both threads together) tells more than the clock.
    std::printf("%-20s file %7.1f MB (written in %.0f s), in memory %7.1f MB (%.2fx, target <= 1.3x), load %.2f s, "
                "load average %.2f\n",
                sh.name, f.file_mb, write_s, f.model_mb, f.model_mb / f.file_mb, f.load_s, load_average());
    std::printf("%-20s ours (%s): encoder per 30 s window best %.2f s, median %.2f s of %d (CPU %.2f s); decoder per "
                "token mean %.2f ms, median %.2f ms (CPU %.2f ms)\n",
                "", simd_path_name(simd_path()), f.enc_best_s, f.enc_median_s, enc_runs, f.enc_cpu_s, f.tok_mean_ms,
                f.tok_median_ms, f.tok_cpu_ms);
    std::fflush(stdout);
    if (!yardstick.empty()) {
        // The better of two runs for the small shapes, as ours is the better of two passes.
        Yardstick y = run_whisper_bench(yardstick, file, threads);
        if (y.ok && sh.state <= 512) {
            const Yardstick again = run_whisper_bench(yardstick, file, threads);
            if (again.ok) {
                y.enc_ms = std::min(y.enc_ms, again.enc_ms);
                y.tok_ms = std::min(y.tok_ms, again.tok_ms);
                y.load_ms = std::min(y.load_ms, again.load_ms);
            }
        }
        if (!y.ok) {
            std::printf("%-20s whisper.cpp: %s\n", "", y.error.c_str());
        } else {
            std::printf("%-20s whisper.cpp (%s): encoder %.2f s, decoder per token %.2f ms, load %.2f s\n", "",
                        y.kernels.c_str(), y.enc_ms / 1e3, y.tok_ms, y.load_ms / 1e3);
            std::printf("%-20s ratio ours / whisper.cpp: encoder %.2f (target <= 0.33), decoder per token %.2f "
                        "(target <= 0.5); load average %.2f\n",
                        "", f.enc_best_s * 1e3 / y.enc_ms, f.tok_mean_ms / y.tok_ms, load_average());
        }
    }
    std::fflush(stdout);
    if (!keep) fs::remove(file);
}

// A 10-minute talk through large-v3-turbo-q5_0, window by window as the
// engine runs it, with the text the model would emit stood in by 90 tokens a
// window (random weights emit anything, or nothing).
void bench_talk(int threads) {
    const Shape sh{"large-v3-turbo-q5_0", 51866, 1280, 20, 32, 4, 128, 6};
    const fs::path file = fs::temp_directory_path() / "movelira_bench_talk.bin";
    write_shape_model(file, sh);
    const double talk_s = 600.0;
    const int windows = 20, tokens_per_window = 90;
    std::printf("10-minute talk, %s, %d threads, %s kernels, load average %.2f: %d windows, %d tokens each "
                "(3 per second of speech), word timing on\n",
                sh.name, threads, simd_path_name(simd_path()), load_average(), windows, tokens_per_window);
    const std::vector<float> audio = speech_samples(talk_s);
    const auto t_all = Clock::now();
    auto t0 = Clock::now();
    const Model m = load_model(file);
    const double load_s = seconds_since(t0);
    t0 = Clock::now();
    const Mel mel = log_mel_spectrogram(audio.data(), audio.size(), m.mel_filters.data(), m.hp.n_mels);
    const double mel_s = seconds_since(t0);
    Decoder dec(m);
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    const auto heads = alignment_heads(m);
    double enc_s = 0, cross_s = 0, prompt_s = 0, tokens_s = 0, words_s = 0;
    std::vector<int> previous;
    std::vector<float> logits;
    for (int w = 0; w < windows; ++w) {
        const std::vector<float> win = mel_window(mel, w * kWindowFrames, kWindowFrames);
        t0 = Clock::now();
        const std::vector<float> enc = encode(m, win.data());
        enc_s += seconds_since(t0);
        t0 = Clock::now();
        dec.set_audio(enc.data());
        cross_s += seconds_since(t0);
        // The previous window's text as the prompt, then the start of transcript.
        std::vector<int> prompt;
        if (!previous.empty()) {
            prompt.push_back(st.sot_prev);
            prompt.insert(prompt.end(), previous.begin(), previous.end());
        }
        prompt.insert(prompt.end(), {st.sot, st.lang_begin, st.transcribe});
        t0 = Clock::now();
        dec.reset(1);
        dec.forward(prompt.data(), static_cast<int>(prompt.size()), {static_cast<int>(prompt.size()) - 1}, logits);
        prompt_s += seconds_since(t0);
        std::vector<int> text;
        t0 = Clock::now();
        for (int i = 0; i < tokens_per_window; ++i) {
            const int tok = (w * 7919 + i * 104729) % 50000;
            dec.forward(&tok, 1, {0}, logits);
            text.push_back(tok);
        }
        tokens_s += seconds_since(t0);
        t0 = Clock::now();
        find_alignment(m, dec, {st.sot, st.lang_begin, st.transcribe}, text, kWindowFrames, "pt", heads);
        words_s += seconds_since(t0);
        previous = text;
        std::printf("  window %2d: encoder %.2f s, decoder %.2f s so far\n", w + 1, enc_s / (w + 1),
                    (prompt_s + tokens_s) / (w + 1));
        std::fflush(stdout);
    }
    const double all_s = seconds_since(t_all);
    std::printf("load %.2f s, log-mel %.2f s; per window: encoder %.2f s, cross keys/values %.3f s, prompt %.3f s, "
                "%d tokens %.2f s (%.2f ms each), word timing %.3f s\n",
                load_s, mel_s, enc_s / windows, cross_s / windows, prompt_s / windows, tokens_per_window,
                tokens_s / windows, tokens_s * 1e3 / (windows * tokens_per_window), words_s / windows);
    std::printf("10-minute talk in all: %.1f s = %.2fx real time (target <= %.1fx with %s); load average at end %.2f\n",
                all_s, all_s / talk_s, simd_path() == SimdPath::avx512 ? 0.5 : 0.7, simd_path_name(simd_path()),
                load_average());
    fs::remove(file);
}

std::vector<float> speech_samples(double seconds) {
    const std::string b = read_bytes(data_ref() / "speech.s16le");
    const std::size_t n = static_cast<std::size_t>(seconds * kSampleRate);
    std::vector<float> s(n);
    const std::size_t have = b.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t v;
        std::memcpy(&v, b.data() + 2 * (i % have), 2);
        s[i] = static_cast<float>(v) / 32768.0f;
    }
    return s;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double l = 0;
    in >> l;
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    bool skip_long = false, keep = false, shapes = false, talk = false;
    int enc_runs = 4;
    std::string yardstick;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--skip-long") skip_long = true;
        if (a == "--keep-model") keep = true;
        if (a == "--one-encoder-run") enc_runs = 2;
        if (a == "--shapes") shapes = true;
        if (a == "--talk") talk = true;
        if (a == "--avx2") set_simd_path(SimdPath::avx2);
        if (a == "--whisper-bench" && i + 1 < argc) yardstick = argv[++i];
    }
    if (!yardstick.empty() && !fs::exists(yardstick)) {
        std::fprintf(stderr, "whisper-bench not found: %s\n", yardstick.c_str());
        return 2;
    }
    setenv("MOVELIRA_THREADS", "2", 0);  // read when the engine starts its threads
    const int threads = num_threads();
    std::printf("threads: %d, kernels: %s (the processor has %s), load average at start: %.2f\n", threads,
                simd_path_name(simd_path()), simd_path_name(simd_best()), load_average());
    if (shapes) {
        // base-f32: the matrices in float, multiplied by BLAS: the reference for the others.
        const Shape list[] = {
            {"base-f32", 51865, 512, 8, 6, 6, 80, 0},
            {"base-f16", 51865, 512, 8, 6, 6, 80, 1},
            {"base-q8_0", 51865, 512, 8, 6, 6, 80, 8},
            {"base-q5_0", 51865, 512, 8, 6, 6, 80, 6},
            {"base-q5_1", 51865, 512, 8, 6, 6, 80, 7},
            {"base-q4_0", 51865, 512, 8, 6, 6, 80, 2},
            {"base-q4_1", 51865, 512, 8, 6, 6, 80, 3},
            {"large-v3-turbo-f16", 51866, 1280, 20, 32, 4, 128, 1},
            {"large-v3-turbo-q5_0", 51866, 1280, 20, 32, 4, 128, 6},
        };
        const char* only = std::getenv("MOVELIRA_BENCH_SHAPE");  // one shape by name
        for (const Shape& sh : list)
            if (!only || std::strcmp(only, sh.name) == 0) bench_shape(sh, sh.state > 512 ? 2 : 3, yardstick, threads, keep);
        std::printf("peak RSS %.1f MB, load average at end: %.2f\n", max_rss_kib() / 1e3, load_average());
        return 0;
    }
    if (talk) {
        bench_talk(threads);
        return 0;
    }

    const fs::path model_path = fs::temp_directory_path() / "movelira_bench_base_random.bin";
    if (!fs::exists(model_path)) {
        const auto t0 = Clock::now();
        write_base_model(model_path);
        std::printf("wrote random base model (%.1f s)\n", seconds_since(t0));
    }
    const double file_mb = static_cast<double>(fs::file_size(model_path)) / 1e6;

    const long rss0 = rss_kib();
    auto t0 = Clock::now();
    const Model m = load_model(model_path);
    const double load_s = seconds_since(t0);
    const long rss1 = rss_kib();
    const double model_mb = static_cast<double>(m.memory_bytes()) / 1e6;
    std::printf("model: file %.1f MB, weights in memory %.1f MB (%.2fx, target <= 1.3x), RSS growth %.1f MB, load %.2f s\n",
                file_mb, model_mb, model_mb / file_mb, (rss1 - rss0) / 1e3, load_s);

    // Encoder on the first 30 s window of speech.
    const std::vector<float> audio30 = speech_samples(30.0);
    t0 = Clock::now();
    const Mel mel = log_mel_spectrogram(audio30.data(), audio30.size(), m.mel_filters.data(), m.hp.n_mels);
    const double mel_s = seconds_since(t0);
    const std::vector<float> win = mel_window(mel, 0, kWindowFrames);
    std::vector<double> enc_times, enc_cpu;
    std::vector<float> enc;
    for (int r = 0; r < enc_runs; ++r) {
        t0 = Clock::now();
        const double c0 = cpu_seconds();
        enc = encode(m, win.data());
        if (r > 0) {
            enc_times.push_back(seconds_since(t0));
            enc_cpu.push_back(cpu_seconds() - c0);
        }
    }
    std::printf("log-mel of 30 s: %.3f s\n", mel_s);
    std::printf("encoder per 30 s window: best %.3f s, median %.3f s, CPU time %.3f s (target <= 0.6 s; ~87 GFLOP -> %.0f GFLOP/s)\n",
                *std::min_element(enc_times.begin(), enc_times.end()), median(enc_times), median(enc_cpu),
                87.0 / *std::min_element(enc_times.begin(), enc_times.end()));

    // Decoder per token with the cache.
    Decoder dec(m);
    dec.set_audio(enc.data());  // the first call also allocates the buffers
    t0 = Clock::now();
    dec.set_audio(enc.data());
    const double cross_s = seconds_since(t0);
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    std::vector<float> logits;
    std::vector<double> step_ms;
    double step_cpu = 0.0;
    for (int rep = 0; rep < 2; ++rep) {
        dec.reset(1);
        const std::vector<int> prompt = {st.sot, st.lang_begin, st.transcribe};
        dec.forward(prompt.data(), 3, {2}, logits);
        for (int i = 0; i < 200; ++i) {
            const int tok = (i * 7919) % 50000;
            t0 = Clock::now();
            const double c0 = cpu_seconds();
            dec.forward(&tok, 1, {0}, logits);
            if (rep == 1) {
                step_ms.push_back(seconds_since(t0) * 1e3);
                step_cpu += cpu_seconds() - c0;
            }
        }
    }
    std::vector<double> first(step_ms.begin(), step_ms.begin() + 20), last(step_ms.end() - 20, step_ms.end());
    std::printf("cross-attention keys/values per window: %.3f s\n", cross_s);
    std::printf("decoder per token (1 sequence): median %.2f ms, best %.2f ms; positions 4-23: %.2f ms, 184-203: %.2f ms; CPU time %.2f ms (target <= 8 ms)\n",
                median(step_ms), *std::min_element(step_ms.begin(), step_ms.end()), median(first), median(last),
                step_cpu * 1e3 / static_cast<double>(step_ms.size()));

    {
        dec.reset(1);
        const std::vector<int> prompt = {st.sot, st.lang_begin, st.transcribe};
        dec.forward(prompt.data(), 3, {2}, logits);
        dec.fork(5);
        std::vector<double> b5;
        for (int i = 0; i < 60; ++i) {
            int toks[5];
            for (int b = 0; b < 5; ++b) toks[b] = (i * 7919 + b * 31) % 50000;
            t0 = Clock::now();
            dec.forward(toks, 1, {0}, logits);
            b5.push_back(seconds_since(t0) * 1e3);
        }
        std::printf("decoder step of 5 sequences (best of 5): median %.2f ms\n", median(b5));
    }

    // Greedy decoding of one window, filters included.
    {
        std::mt19937_64 rng(1);
        t0 = Clock::now();
        const DecodeResult r = decode_window(m, dec, {st.sot, st.lang_begin, st.transcribe}, 0.0, 5, rng);
        const double s = seconds_since(t0);
        std::printf("greedy window: %zu tokens in %.3f s = %.2f ms per token (filters and prompt included)\n",
                    r.tokens.size(), s, s * 1e3 / static_cast<double>(r.tokens.size() + 1));
    }

    // Word timing: the extra decoder pass, warping and word split of one window
    // against the window's own transcription (encoder + greedy decoding), and of
    // every window of a 2-minute run against that run.
    {
        std::mt19937_64 rng(1);
        const std::vector<int> prompt = {st.sot, st.lang_begin, st.transcribe};
        std::vector<double> transcribe_s, align_s, transcribe_cpu, align_cpu;
        std::size_t n_tokens = 0;
        const auto heads = alignment_heads(m);
        for (int r = 0; r < 3; ++r) {
            t0 = Clock::now();
            double c0 = cpu_seconds();
            enc = encode(m, win.data());
            dec.set_audio(enc.data());
            const DecodeResult d = decode_window(m, dec, prompt, 0.0, 5, rng);
            transcribe_s.push_back(seconds_since(t0));
            transcribe_cpu.push_back(cpu_seconds() - c0);
            std::vector<int> text;
            for (int t : d.tokens)
                if (t < st.eot) text.push_back(t);
            n_tokens = text.size();
            t0 = Clock::now();
            c0 = cpu_seconds();
            find_alignment(m, dec, prompt, text, kWindowFrames, "en", heads);
            align_s.push_back(seconds_since(t0));
            align_cpu.push_back(cpu_seconds() - c0);
        }
        std::printf("word timing per 30 s window (%zu text tokens, %zu alignment heads): %.3f s over %.3f s of "
                    "transcription = +%.1f%%; CPU time %.3f s over %.3f s = +%.1f%% (target <= 15%%)\n",
                    n_tokens, heads.size(), median(align_s), median(transcribe_s),
                    100.0 * median(align_s) / median(transcribe_s), median(align_cpu), median(transcribe_cpu),
                    100.0 * median(align_cpu) / median(transcribe_cpu));

        // The same windows as a real run: 2 minutes transcribed as usual (prompts of
        // previous text included), then each decoded window aligned again on its own.
        const std::vector<float> audio = speech_samples(120.0);
        TranscribeOptions opt;
        opt.temperatures = {0.0};
        std::vector<WindowRecord> records;
        opt.on_window = [&](const WindowRecord& w) { records.push_back(w); };
        t0 = Clock::now();
        double c0 = cpu_seconds();
        const TranscribeResult plain = transcribe_audio(m, audio.data(), audio.size(), opt);
        const double plain_s = seconds_since(t0), plain_cpu = cpu_seconds() - c0;
        const Mel mel2 = log_mel_spectrogram(audio.data(), audio.size(), m.mel_filters.data(), m.hp.n_mels);
        double words_s = 0.0, words_cpu = 0.0;
        for (const WindowRecord& w : records) {
            if (w.skipped) continue;
            const std::vector<float> wm = mel_window(mel2, w.seek, w.segment_size);
            enc = encode(m, wm.data());
            dec.set_audio(enc.data());
            std::vector<int> text;
            for (int t : w.result.tokens)
                if (t < st.eot) text.push_back(t);
            t0 = Clock::now();
            c0 = cpu_seconds();
            find_alignment(m, dec, prompt, text, w.segment_size, plain.language, heads);
            words_s += seconds_since(t0);
            words_cpu += cpu_seconds() - c0;
        }
        std::printf("2 minutes of audio, %zu windows: transcription %.1f s (CPU %.1f s), word timing of the same "
                    "windows %.1f s (CPU %.1f s) = +%.1f%%, CPU +%.1f%% (target <= 15%%)\n",
                    records.size(), plain_s, plain_cpu, words_s, words_cpu, 100.0 * words_s / plain_s,
                    100.0 * words_cpu / plain_cpu);
    }

    if (!skip_long) {
        // The audio of a 10-minute video (the speech recording looped, AAC in MP4)
        // decoded by the same ffmpeg command as `transcribe`.
        const fs::path video = fs::temp_directory_path() / "movelira_bench_speech_10min.mp4";
        {
            const std::vector<float> a = speech_samples(600.0);
            movelira::TempFile raw("_bench.s16le");
            {
                std::ofstream out(raw.path(), std::ios::binary);
                for (float v : a) {
                    const auto s16 = static_cast<std::int16_t>(v * 32768.0f);
                    out.write(reinterpret_cast<const char*>(&s16), 2);
                }
            }
            movelira::_run({movelira::FFMPEG(), "-y", "-loglevel", "error", "-f", "s16le", "-ar", "16000", "-ac", "1",
                            "-i", raw.str(), "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=600", "-map",
                            "1:v", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ac", "2",
                            "-ar", "44100", "-shortest", video.string()});
        }
        std::vector<float> audio;
        t0 = Clock::now();
        {
            movelira::TempFile raw("_whisper.wav");
            movelira::_run({movelira::FFMPEG(), "-y", "-i", video.string(), "-ac", "1", "-ar", "16000", "-f", "s16le",
                            raw.str()});
            const std::string b = read_bytes(raw.path());
            audio.resize(b.size() / 2);
            for (std::size_t i = 0; i < audio.size(); ++i) {
                std::int16_t v;
                std::memcpy(&v, b.data() + 2 * i, 2);
                audio[i] = static_cast<float>(v) / 32768.0f;
            }
        }
        const double ffmpeg_s = seconds_since(t0);
        fs::remove(video);
        t0 = Clock::now();
        const Model again = load_model(model_path);
        const double reload_s = seconds_since(t0);
        std::printf("10-minute video: ffmpeg decoding to 16 kHz %.1f s, model load %.1f s\n", ffmpeg_s, reload_s);
        TranscribeOptions opt;
        opt.temperatures = {0.0};  // random weights would fall back on every window
        int windows = 0;
        std::size_t tokens = 0;
        std::vector<double> window_s;
        auto last_window = Clock::now();
        opt.on_window = [&](const WindowRecord& w) {
            ++windows;
            tokens += w.result.tokens.size();
            window_s.push_back(seconds_since(last_window));
            last_window = Clock::now();
        };
        t0 = Clock::now();
        last_window = t0;
        const TranscribeResult r = transcribe_audio(m, audio.data(), audio.size(), opt);
        const double s = seconds_since(t0);
        std::printf("10 minutes of audio through the engine, temperature 0: %.1f s for %d windows, %zu tokens, %zu segments\n",
                    s, windows, tokens, r.segments.size());
        std::printf("per window (encoder, prompt, up to 224 tokens): median %.2f s, first (with the log-mel) %.2f s\n",
                    median(window_s), window_s.empty() ? 0.0 : window_s.front());
        std::printf("10-minute video in all: %.1f s (target: under 60 s)\n", s + ffmpeg_s + reload_s);
    }
    std::printf("peak RSS %.1f MB, load average at end: %.2f\n", max_rss_kib() / 1e3, load_average());
    if (!keep) fs::remove(model_path);
    return 0;
}
