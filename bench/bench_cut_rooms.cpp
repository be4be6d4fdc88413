// The silence cut in real rooms, against the known speech.
//
// A talk of espeak-ng sentences with pauses of known length (0.4 to 5 s) is
// put in rooms: pink, brown, fan, hum, babble and music-bed noise at 40 to
// 0 dB under the voice (the voice's level where it speaks over the noise's),
// reverberation of 0.3 and 0.8 s with pink noise 20 dB under, a quiet speaker
// (voice at -45 dBFS over hiss at -70 dBFS), and a level that drifts by 12 dB
// across the talk. Each is cut with the stage's default settings (44.1 kHz
// stereo, as the stage reads it) and, for comparison, with the fixed
// threshold. Printed per room: the threshold chosen, the share of the pause
// time the clean talk loses that this one loses too, the share of the speech
// cut, and the sentences clipped by 30 ms or more.
//
//   bench_cut_rooms [--quick] [--only TEXT] [--show-clips]
//     --quick: the 10 and 20 dB rows only; --only: the rows whose name holds
//     TEXT; --show-clips: under each row, the sentences cut by 30 ms or more
//     and the kept stretches around them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "silence/silence.hpp"
#include "support/rooms.hpp"

namespace {
namespace fs = std::filesystem;
using namespace movelira;
using namespace movelira::test::rooms;

struct Row {
    std::string name;
    Signal mix;
};

struct Figures {
    double pause_removed_s = 0.0;
    double speech_lost_s = 0.0;
    int clipped = 0;
    std::string threshold;
};

Figures cut(const Signal& mix, const Talk& talk, const SilenceSettings& settings, bool show = false) {
    Figures f;
    CutPlan plan;
    try {
        plan = plan_cut(to_clip(mix), 30.0, settings);
    } catch (const std::exception& e) {
        f.threshold = e.what();
        return f;
    }
    const Spans pauses = pauses_of(talk.speech, int64_t(mix.size()));
    double pause_total = 0.0, speech_total = 0.0;
    for (const auto& [a, b] : pauses) pause_total += double(b - a) / RATE;
    for (const auto& [a, b] : talk.speech) speech_total += double(b - a) / RATE;
    f.pause_removed_s = pause_total - covered_seconds(pauses, plan.kept_ms);
    f.speech_lost_s = speech_total - covered_seconds(talk.speech, plan.kept_ms);
    f.clipped = clipped_sentences(talk.speech, plan.kept_ms, 30);
    if (show)
        for (size_t i = 0; i < talk.speech.size(); ++i) {
            const auto& sp = talk.speech[i];
            const double lost = double(sp.second - sp.first) / RATE - covered_seconds({sp}, plan.kept_ms);
            if (lost >= 0.03) {
                std::printf("    sentence %zu [%.2f, %.2f): %.0f ms cut;", i, double(sp.first) / RATE, double(sp.second) / RATE, lost * 1000);
                for (const auto& [k0, k1] : plan.kept_ms)
                    if (k1 / 1000.0 > double(sp.first) / RATE - 1 && k0 / 1000.0 < double(sp.second) / RATE + 1)
                        std::printf(" kept [%.3f, %.3f)", k0 / 1000.0, k1 / 1000.0);
                std::printf("\n");
            }
        }
    f.threshold = threshold_text(plan.threshold);
    if (plan.threshold.noise_db && plan.threshold.speech_db) {
        char extra[64];
        std::snprintf(extra, sizeof extra, " (voice %.1f dB over)", *plan.threshold.speech_db - *plan.threshold.noise_db);
        f.threshold += extra;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, show_clips = false;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) quick = true;
        else if (!std::strcmp(argv[i], "--show-clips")) show_clips = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    }
    const fs::path cache = fs::temp_directory_path() / "movelira_bench_rooms";
    const std::vector<double> pattern = {0.6, 1.2, 2.8, 0.4, 3.5, 1.8, 5.0, 0.9, 2.4, 4.2, 0.5, 3.0};
    std::vector<double> pauses = pattern;
    pauses.insert(pauses.end(), pattern.rbegin(), pattern.rend());
    const Talk talk = make_talk(cache, pauses, 2.0);
    const int64_t frames = int64_t(talk.voice.size());
    double speech_s = 0.0;
    for (const auto& [a, b] : talk.speech) speech_s += double(b - a) / RATE;
    std::printf("talk: %.1f s, %zu sentences, %.1f s of speech, voice at %.1f dBFS where it speaks\n",
                double(frames) / RATE, talk.speech.size(), speech_s, level_db(talk.voice, talk.speech));

    const SilenceSettings automatic{};
    SilenceSettings fixed;
    fixed.silence_thresh_db = FIXED_SILENCE_THRESH_DB;
    const Figures clean = cut(talk.voice, talk, fixed);
    std::printf("clean talk, fixed threshold: %.2f s of pause removed\n\n", clean.pause_removed_s);

    std::vector<Row> rows;
    rows.push_back({"clean", talk.voice});
    const std::vector<double> snrs = quick ? std::vector<double>{20, 10} : std::vector<double>{40, 30, 20, 10, 5, 0};
    for (Room room : {Room::pink, Room::brown, Room::fan, Room::hum, Room::babble, Room::music}) {
        const Signal noise = room_noise(room, frames, cache);
        for (double snr : snrs) rows.push_back({std::string(room_name(room)) + " " + std::to_string(int(snr)) + " dB",
                                                mix(talk.voice, talk.speech, noise, snr)});
    }
    const Signal pink_noise = room_noise(Room::pink, frames, cache, 5);
    for (double rt60 : {0.3, 0.8}) {
        char name[64];
        std::snprintf(name, sizeof name, "reverb %.1f s + pink 20 dB", rt60);
        rows.push_back({name, mix(reverberate(talk.voice, rt60), talk.speech, pink_noise, 20.0)});
    }
    {
        Signal quiet = talk.voice;
        scale_db(quiet, -45.0 - level_db(talk.voice, talk.speech));
        Signal hiss = room_noise(Room::pink, frames, cache, 9);
        // White hiss: pink's seed is reused, flattened by its first difference.
        for (size_t i = hiss.size(); i-- > 1;) hiss[i] -= hiss[i - 1];
        scale_db(hiss, -70.0 - level_db(hiss));
        Signal q = quiet;
        for (size_t i = 0; i < q.size(); ++i) q[i] += hiss[i];
        rows.push_back({"quiet voice -45 over hiss -70", q});
        rows.push_back({"quiet voice -45, clean", quiet});
    }
    for (double snr : {20.0, 10.0}) {
        Signal drift = mix(talk.voice, talk.speech, pink_noise, snr);
        for (int64_t i = 0; i < frames; ++i)
            drift[size_t(i)] *= float(std::pow(10.0, (-6.0 + 12.0 * double(i) / double(frames)) / 20.0));
        rows.push_back({"drift 12 dB, pink " + std::to_string(int(snr)) + " dB", drift});
    }

    std::printf("%-32s %-52s %9s %9s %8s   %-9s\n", "room", "threshold (auto)", "pauses", "speech", "clipped",
                "fixed: pauses");
    for (const Row& row : rows) {
        if (only && row.name.find(only) == std::string::npos) continue;
        if (show_clips) std::printf("%s:\n", row.name.c_str());
        const Figures a = cut(row.mix, talk, automatic, show_clips);
        const Figures f = cut(row.mix, talk, fixed);
        const double share = clean.pause_removed_s > 0 ? 100.0 * a.pause_removed_s / clean.pause_removed_s : 0.0;
        const double fixed_share = clean.pause_removed_s > 0 ? 100.0 * f.pause_removed_s / clean.pause_removed_s : 0.0;
        std::printf("%-32s %-52s %8.1f%% %8.2f%% %8d   %8.1f%%\n", row.name.c_str(), a.threshold.c_str(), share,
                    100.0 * a.speech_lost_s / speech_s, a.clipped, fixed_share);
    }
    std::printf("\npauses: share of the pause time the clean talk loses (targets: >= 90%% at 10 dB and better for "
                "steady noise and reverberation, 80%% at 5 dB, 70%% for babble and music at 10 dB); speech: share "
                "of the speech cut (target <= 0.5%%); clipped: sentences with 30 ms or more cut (target 0)\n");
    return 0;
}
