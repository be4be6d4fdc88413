#include "pipeline/request_fields.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace movelira {
namespace {

using R = PipelineRequest;

const RequestField kFields[] = {
    {"do_silence", &R::do_silence, "Remover silêncios"},
    {"do_eq", &R::do_eq, "Equalizar e nivelar o áudio"},
    {"do_motion", &R::do_motion, "Transcrever e gravar legendas animadas"},
    {"do_memes", &R::do_memes, "Inserir emojis e memes"},
    {"silence_thresh_db", &R::silence_thresh_db, "Limiar de silêncio (dBFS)", std::nullopt, false, -70, -20},
    {"min_silence_ms", &R::min_silence_ms, "Silêncio mínimo para cortar (ms)", 1.0, false, 100, 3000},
    {"padding_ms", &R::padding_ms, "Margem antes e depois de cada fala (ms)", 0.0, false, 0, 500},
    {"max_silence_ms", &R::max_silence_ms, "Silêncio máximo preservado entre falas (ms)", 1.0, false, 200, 5000},
    {"boost_db", &R::boost_db, "Ganho aplicado antes da detecção de fala (dB)", std::nullopt, false, 0, 40},
    {"eq_preset", &R::eq_preset, "Preset de EQ: voice, podcast, music ou flat"},
    {"target_lufs", &R::target_lufs, "Loudness integrada alvo (LUFS, EBU R128)", std::nullopt, false, -30, -6},
    {"true_peak_ceiling_db", &R::true_peak_ceiling_db, "Teto de pico real do limitador (dBTP)", -20.0, false, -6, 0},
    {"loudness_only", &R::loudness_only, "Só medir a loudness e informar, sem alterar o áudio"},
    {"compress", &R::compress, "Compressor dinâmico"},
    {"compress_threshold_db", &R::compress_threshold_db, "Limiar do compressor (dB)", std::nullopt, false, -40, -6},
    {"compress_ratio", &R::compress_ratio, "Ratio do compressor (n:1)", 0.0, true, 1.5, 10.0},
    {"compress_attack_ms", &R::compress_attack_ms, "Ataque do compressor (ms)", 0.0, true, 5, 30},
    {"compress_release_ms", &R::compress_release_ms, "Release do compressor (ms)", 0.0, true, 50, 250},
    {"deesser", &R::deesser, "De-esser (sibilância 5–9 kHz)"},
};

std::string number_text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

std::span<const RequestField> request_fields() {
    return kFields;
}

const RequestField& request_field(std::string_view name) {
    for (const auto& f : request_fields())
        if (name == f.name) return f;
    throw std::out_of_range("unknown request field: " + std::string(name));
}

std::string cli_flag_name(const RequestField& field) {
    std::string name = field.name;
    if (name.rfind("do_", 0) == 0) name.erase(0, 3);
    for (char& c : name)
        if (c == '_') c = '-';
    return name;
}

void validate_request(const PipelineRequest& request) {
    for (const auto& f : request_fields()) {
        if (!f.min) continue;
        double value = 0.0;
        if (auto p = std::get_if<int R::*>(&f.member)) value = request.**p;
        else if (auto q = std::get_if<double R::*>(&f.member)) value = request.**q;
        else continue;
        const bool bad = std::isnan(value) || (f.min_exclusive ? value <= *f.min : value < *f.min);
        if (bad) {
            throw std::invalid_argument("Valor inválido para " + std::string(f.name) + ": " + number_text(value) +
                                        (f.min_exclusive ? " (precisa ser maior que " : " (precisa ser pelo menos ") +
                                        number_text(*f.min) + ").");
        }
    }
    if (request.meme_options && request.meme_options->min_meme_gap_s &&
        !(*request.meme_options->min_meme_gap_s >= 0.0)) {
        throw std::invalid_argument("Valor inválido para min_meme_gap_s: " +
                                    number_text(*request.meme_options->min_meme_gap_s) +
                                    " (precisa ser pelo menos 0).");
    }
}

}  // namespace movelira
