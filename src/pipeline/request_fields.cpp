/*
 * Turns one constant table of setting descriptions into the parsing, checking and help text of a
 * run's request. A row of kFields ties a setting's name and flag to its kind, limits or choices,
 * and a getter and setter working on PipelineRequest through the OptionValue variant. Text goes
 * through parse_option, which checks it and returns a typed value without storing it; the row's
 * setter then writes that value with no range check of its own. validate_request goes the other
 * way, reading the values back through the getters, so it also covers fields that code assigned
 * directly. Help and error messages draw their limits and choices from the same rows, so a changed
 * row changes them together.
 */
#include "pipeline/request_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "audio/denoise.hpp"
#include "captions/srt.hpp"
#include "captions/styles.hpp"
#include "media/run_context.hpp"
#include "speech/model_store.hpp"
#include "timeline/timeline_export.hpp"

namespace movelira {
namespace {

using R = PipelineRequest;

// Accessors of a setting that is a field of the request itself.
template <auto Member>
OptionValue get_field(const R& r) {
    // Member may point into one of the settings records PipelineRequest inherits from; .* applies
    // it to the request just the same.
    return OptionValue(r.*Member);
}
// The type to take out of the variant is deduced from the field itself. The decay is needed
// because decltype of r.*Member is a reference.
template <auto Member>
void set_field(R& r, const OptionValue& v) {
    using T = std::decay_t<decltype(r.*Member)>;
    // std::get throws bad_variant_access when the value holds another type than the field, so a
    // row's kind must match its field: Integer with int, Real with double, Switch with bool.
    r.*Member = std::get<T>(v);
}

// Accessors of a setting kept in the motion or memes option record. The
// default is the stage's own, given as a function so it lives in one place.
template <auto Record, auto Member, auto Default>
OptionValue get_entry(const R& r) {
    // Two levels can be missing: the whole record, or one entry in it. Either way the stage's
    // default is reported, so a caller can't tell an unset entry from one set to the default.
    const auto& record = r.*Record;
    // The test asks whether the entry is set, not whether it is true: enable_emojis set to false
    // yields false here and does not fall back to on().
    if (record && ((*record).*Member)) return OptionValue(*((*record).*Member));
    return OptionValue(Default());
}
// Writing one entry creates the record when there is none. It doesn't switch the stage on:
// do_motion and do_memes are rows of their own.
template <auto Record, auto Member, auto Default>
void set_entry(R& r, const OptionValue& v) {
    // Taken by reference, so that the emplace and the assignment below change the request and not
    // a copy.
    auto& record = r.*Record;
    // Emplace only when empty; doing it on an existing record would discard the entries set
    // before.
    if (!record) record.emplace();
    using T = typename std::decay_t<decltype((*record).*Member)>::value_type;
    (*record).*Member = std::get<T>(v);
}

// The silence threshold: a number of dBFS, or "auto" (the request holds none).
constexpr const char* kAuto = "auto";
// The variant's type carries the meaning: an int is a fixed threshold, a string means automatic.
// Code that reads this setting must test for auto before it asks for the int.
OptionValue get_thresh(const R& r) {
    return r.silence_thresh_db ? OptionValue(*r.silence_thresh_db) : OptionValue(std::string(kAuto));
}
// Any string clears the threshold, whatever its text. The word itself is checked earlier, in
// parse_option, which returns a string for an Integer row only when the text equals the row's
// auto_word.
void set_thresh(R& r, const OptionValue& v) {
    if (std::holds_alternative<std::string>(v)) r.silence_thresh_db.reset();
    else r.silence_thresh_db = std::get<int>(v);
}

// The default is whichever style stands first in STYLES, so reordering that table changes it.
std::string default_style() { return std::string(STYLES[0].first); }
// The default_* functions and empty_text, off and on are handed to get_entry as template
// arguments, which a std::string could not be. They run when an unset entry is read.
std::string default_model() { return "base"; }
std::string empty_text() { return {}; }
bool off() { return false; }
bool on() { return true; }
double default_gap() { return 10.0; }

// The choices are given as functions, not stored lists, so a row can name a list built elsewhere,
// such as get_style_names or model_names, and it is fetched when a value is checked or help is
// written.
std::vector<std::string> eq_presets() { return {"voice", "podcast", "music", "flat"}; }
std::vector<std::string> style_choices() { return get_style_names(); }
std::vector<std::string> encoder_presets() { return x264_presets(); }
std::vector<std::string> subtitle_formats() { return {"srt", "vtt", "both", "ass"}; }

// The word a menu shows for a name, from pairs (name, word); the name itself
// when it has none.
std::string word_of(std::initializer_list<std::pair<const char*, const char*>> words, const std::string& name) {
    for (const auto& [n, w] : words)
        if (name == n) return w;
    return name;
}
std::string denoise_word(const std::string& name) {
    return word_of({{"auto", "automático"}, {"off", "desligado"}, {"light", "leve"}, {"medium", "médio"},
                    {"strong", "forte"}},
                   name);
}
// These words are for display. What check_choice accepts is still the name: "both" passes, "SRT e
// VTT" is refused.
std::string subtitle_format_word(const std::string& name) {
    return word_of({{"srt", "SRT"}, {"vtt", "VTT"}, {"both", "SRT e VTT"}, {"ass", "ASS"}}, name);
}
std::string default_subtitle_format() { return "both"; }
std::vector<std::string> timeline_formats() { return {"fcpxml", "mlt", "edl"}; }
std::vector<std::string> encoding_choices() { return common_encodings(); }
// The choice_check of export_timeline. An empty text there means that no timeline is wanted and is
// also the default, yet it isn't among timeline_formats; without this check validate_request would
// refuse a default request.
bool is_empty(const std::string& text) { return text.empty(); }

// A Whisper model is named by size or given as the path of a model file.
bool is_model_file(const std::string& text) {
    // With the error_code overload, a path that can't be examined counts as no model file instead
    // of throwing filesystem_error, so the user gets the usual message with the list of choices.
    std::error_code ec;
    return !text.empty() && std::filesystem::is_regular_file(std::filesystem::path(text), ec);
}

// Picks the record a get_entry or set_entry row works on: M rows go to motion_options, E rows to
// meme_options.
constexpr auto M = &R::motion_options;
constexpr auto E = &R::meme_options;
using MO = MotionOptions;
using EO = MemeOptions;

// clang-format off
const RequestField kFields[] = {
    {"do_silence", "silence", OptionKind::Switch, "", "Remover silêncios", "silence",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::do_silence>, set_field<&R::do_silence>},
    {"do_eq", "eq", OptionKind::Switch, "", "Equalizar e nivelar o áudio", "eq",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::do_eq>, set_field<&R::do_eq>},
    {"do_motion", "motion", OptionKind::Switch, "", "Transcrever e gravar legendas animadas", "motion",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::do_motion>, set_field<&R::do_motion>},
    {"do_memes", "memes", OptionKind::Switch, "", "Inserir emojis e memes", "memes",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::do_memes>, set_field<&R::do_memes>},

    {"silence_thresh_db", "silence-thresh-db", OptionKind::Integer, "dBFS",
     "Limiar de silêncio, depois do ganho de detecção (auto: acima do ruído das pausas e abaixo da fala, "
     "acompanhando a gravação; nunca abaixo de -40 dBFS, salvo sob uma voz baixa)", "silence",
     -100.0, false, 0.0, -70, -20, nullptr, nullptr, get_thresh, set_thresh, nullptr, nullptr, kAuto},
    // Below the detector's 5 ms step, silent windows no longer touch and nothing is ever cut.
    {"min_silence_ms", "min-silence-ms", OptionKind::Integer, "ms", "Silêncio mínimo para cortar", "silence",
     5.0, false, 600000.0, 100, 3000, nullptr, nullptr,
     get_field<&R::min_silence_ms>, set_field<&R::min_silence_ms>},
    {"padding_ms", "padding-ms", OptionKind::Integer, "ms", "Margem antes e depois de cada fala", "silence",
     0.0, false, 60000.0, 0, 500, nullptr, nullptr, get_field<&R::padding_ms>, set_field<&R::padding_ms>},
    {"max_silence_ms", "max-silence-ms", OptionKind::Integer, "ms", "Silêncio máximo preservado entre falas",
     "silence", 1.0, false, 3600000.0, 200, 5000, nullptr, nullptr,
     get_field<&R::max_silence_ms>, set_field<&R::max_silence_ms>},
    {"boost_db", "boost-db", OptionKind::Real, "dB", "Ganho aplicado antes da detecção de fala", "silence",
     -40.0, false, 60.0, 0, 40, nullptr, nullptr, get_field<&R::boost_db>, set_field<&R::boost_db>},

    {"eq_preset", "eq-preset", OptionKind::Choice, "", "Preset de EQ", "eq",
     {}, false, {}, 0, 0, eq_presets, nullptr, get_field<&R::eq_preset>, set_field<&R::eq_preset>},
    {"target_lufs", "target-lufs", OptionKind::Real, "LUFS", "Loudness alvo", "eq",
     -70.0, false, 0.0, -30, -6, nullptr, nullptr, get_field<&R::target_lufs>, set_field<&R::target_lufs>},
    {"true_peak_ceiling_db", "true-peak-ceiling-db", OptionKind::Real, "dBTP", "Teto de pico real do limitador",
     "eq", -20.0, false, 0.0, -6, 0, nullptr, nullptr,
     get_field<&R::true_peak_ceiling_db>, set_field<&R::true_peak_ceiling_db>},
    {"loudness_only", "loudness-only", OptionKind::Switch, "", "Só medir a loudness e informar, sem alterar o áudio",
     "eq", {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::loudness_only>, set_field<&R::loudness_only>},
    {"denoise", "denoise", OptionKind::Choice, "",
     "Redução de ruído e zumbido, aprendida nas pausas (auto: medium quando o ruído nas pausas passa de -60 dBFS; "
     "light, medium, strong: até 6, 12, 20 dB)", "eq",
     {}, false, {}, 0, 0, denoise_choices, nullptr, get_field<&R::denoise>, set_field<&R::denoise>,
     nullptr, nullptr, nullptr, denoise_word},
    {"compress", "compress", OptionKind::Switch, "", "Compressor dinâmico", "eq",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::compress>, set_field<&R::compress>},
    {"compress_threshold_db", "compress-threshold-db", OptionKind::Real, "dB", "Limiar do compressor", "eq",
     -100.0, false, 0.0, -40, -6, nullptr, nullptr,
     get_field<&R::compress_threshold_db>, set_field<&R::compress_threshold_db>},
    {"compress_ratio", "compress-ratio", OptionKind::Real, ":1", "Ratio do compressor (n:1)", "eq",
     0.0, true, 100.0, 1.5, 10.0, nullptr, nullptr, get_field<&R::compress_ratio>, set_field<&R::compress_ratio>},
    {"compress_attack_ms", "compress-attack-ms", OptionKind::Real, "ms", "Ataque do compressor", "eq",
     0.0, true, 1000.0, 5, 30, nullptr, nullptr,
     get_field<&R::compress_attack_ms>, set_field<&R::compress_attack_ms>},
    {"compress_release_ms", "compress-release-ms", OptionKind::Real, "ms", "Release do compressor", "eq",
     0.0, true, 10000.0, 50, 250, nullptr, nullptr,
     get_field<&R::compress_release_ms>, set_field<&R::compress_release_ms>},
    {"deesser", "deesser", OptionKind::Switch, "", "De-esser (sibilância 5–9 kHz)", "eq",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::deesser>, set_field<&R::deesser>},

    {"style_name", "style", OptionKind::Choice, "", "Estilo visual das legendas", "motion",
     {}, false, {}, 0, 0, style_choices, nullptr,
     get_entry<M, &MO::style_name, default_style>, set_entry<M, &MO::style_name, default_style>},
    {"whisper_model", "whisper-model", OptionKind::Choice, "",
     "Modelo Whisper (nome ou caminho de um arquivo ggml)", "motion",
     {}, false, {}, 0, 0, model_names, is_model_file,
     get_entry<M, &MO::whisper_model, default_model>, set_entry<M, &MO::whisper_model, default_model>,
     "o caminho de um arquivo de modelo", model_label},
    {"whisper_prompt", "prompt", OptionKind::Text, "",
     "Texto de contexto da transcrição: nomes e termos (ex.: \"Movelira, LUFS\") saem escritos assim", "motion",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::prompt, empty_text>, set_entry<M, &MO::prompt, empty_text>},
    {"translate", "translate", OptionKind::Switch, "", "Legendas em inglês: traduz a fala (modelos multilíngues)",
     "motion", {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::translate, off>, set_entry<M, &MO::translate, off>},
    {"add_title_card", "title-card", OptionKind::Switch, "", "Card de título de 3 s no início (--title liga)",
     "motion", {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::add_title_card, off>, set_entry<M, &MO::add_title_card, off>},
    {"title_text", "title", OptionKind::Text, "", "Título do card de abertura", "motion",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::title_text, empty_text>, set_entry<M, &MO::title_text, empty_text>},
    {"subtitle_text", "subtitle", OptionKind::Text, "", "Subtítulo do card de abertura", "motion",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::subtitle_text, empty_text>, set_entry<M, &MO::subtitle_text, empty_text>},
    {"subtitle_format", "subtitle-format", OptionKind::Choice, "", "Legendas gravadas ao lado do vídeo", "motion",
     {}, false, {}, 0, 0, subtitle_formats, nullptr,
     get_entry<M, &MO::subtitle_format, default_subtitle_format>,
     set_entry<M, &MO::subtitle_format, default_subtitle_format>, nullptr, nullptr, nullptr, subtitle_format_word},
    {"transcript_encoding", "transcript-encoding", OptionKind::Choice, "",
     "Codificação do arquivo de --transcript (sem ela: UTF-8, ou Windows-1252 se o arquivo não for UTF-8)", "",
     {}, false, {}, 0, 0, encoding_choices, is_known_encoding,
     get_field<&R::transcript_encoding>, set_field<&R::transcript_encoding>,
     "qualquer nome que o iconv conheça"},
    {"kinetic", "kinetic", OptionKind::Switch, "", "Legendas palavra por palavra", "motion",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::kinetic, off>, set_entry<M, &MO::kinetic, off>},
    {"destaque", "destaque", OptionKind::Switch, "",
     "Destaque: a frase fica na tela e cada palavra acende na cor de destaque ao ser falada", "motion",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::highlight, off>, set_entry<M, &MO::highlight, off>},
    {"keywords_only", "keywords-only", OptionKind::Switch, "", "Só palavras-chave em destaque", "",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<M, &MO::keywords_only, off>, set_entry<M, &MO::keywords_only, off>},

    {"meme_folder", "meme-folder", OptionKind::Path, "", "Pasta de memes", "memes",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<E, &EO::meme_folder, empty_text>, set_entry<E, &EO::meme_folder, empty_text>},
    {"enable_emojis", "emojis", OptionKind::Switch, "", "Emojis automáticos (por emoção)", "memes",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<E, &EO::enable_emojis, on>, set_entry<E, &EO::enable_emojis, on>},
    {"enable_memes", "meme-overlays", OptionKind::Switch, "", "Memes da pasta", "memes",
     {}, false, {}, 0, 0, nullptr, nullptr,
     get_entry<E, &EO::enable_memes, on>, set_entry<E, &EO::enable_memes, on>},
    {"min_meme_gap_s", "min-meme-gap-s", OptionKind::Real, "s", "Intervalo mínimo entre memes", "memes",
     0.0, false, 3600.0, 5, 60, nullptr, nullptr,
     get_entry<E, &EO::min_meme_gap_s, default_gap>, set_entry<E, &EO::min_meme_gap_s, default_gap>},
    {"meme_whisper_model", "meme-whisper-model", OptionKind::Choice, "",
     "Modelo Whisper quando Motion Graphics está desligado", "memes",
     {}, false, {}, 0, 0, model_names, is_model_file,
     get_entry<E, &EO::whisper_model, default_model>, set_entry<E, &EO::whisper_model, default_model>,
     "o caminho de um arquivo de modelo", model_label},

    {"export_timeline", "export-timeline", OptionKind::Choice, "",
     "Grava o corte como timeline de editor ao lado da saída (sobre o vídeo original)", "silence",
     {}, false, {}, 0, 0, timeline_formats, is_empty,
     get_field<&R::export_timeline>, set_field<&R::export_timeline>},
    {"export_only", "export-only", OptionKind::Switch, "", "Só grava a timeline, sem gerar o vídeo", "silence",
     {}, false, {}, 0, 0, nullptr, nullptr, get_field<&R::export_only>, set_field<&R::export_only>},

    {"crf", "crf", OptionKind::Integer, "", "Qualidade do vídeo H.264 (CRF: 0 sem perdas … 51 pior; 18 quase transparente)",
     "", 0.0, false, 51.0, 0, 51, nullptr, nullptr, get_field<&R::crf>, set_field<&R::crf>},
    {"preset", "preset", OptionKind::Choice, "", "Velocidade do codificador H.264 (mais lento, arquivo menor)", "",
     {}, false, {}, 0, 0, encoder_presets, nullptr, get_field<&R::preset>, set_field<&R::preset>},
    {"audio_bitrate", "audio-bitrate", OptionKind::Integer, "kbit/s", "Taxa do áudio AAC", "",
     8.0, false, 512.0, 32, 320, nullptr, nullptr, get_field<&R::audio_bitrate>, set_field<&R::audio_bitrate>},
};
// clang-format on

std::string number_text(double v) {
    // Twelve digits keep large limits readable: 3600000 has seven, and at the stream's default of
    // six it would print as 3.6e+06. The default format also drops trailing zeros, so 10.0 prints
    // as 10.
    std::ostringstream s;
    s << std::setprecision(12) << v;
    return s.str();
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Words the limits for help and error messages, without the unit. Exclusive lower limits are
// worded differently because check_number treats them differently: compress_ratio gives "maior que
// 0 e até 100", min_silence_ms gives "de 5 a 600000".
std::string range_text(const RequestField& f) {
    std::string lo = f.min ? number_text(*f.min) : "";
    std::string hi = f.max ? number_text(*f.max) : "";
    if (f.min && f.max) {
        // The parentheses matter: they make the upper limit follow both wordings, not just the
        // second.
        return (f.min_exclusive ? "maior que " + lo + " e até " : "de " + lo + " a ") + hi;
    }
    if (f.min) return (f.min_exclusive ? "maior que " : "pelo menos ") + lo;
    if (f.max) return "até " + hi;
    return {};
}

// A unit starting with a colon is a ratio and is joined directly, so 3 with ":1" becomes "3:1";
// others follow a space, as in "-14 LUFS". The first character is read without a null test, so a
// row without a unit must hold "" and not a null pointer.
std::string value_with_unit(const RequestField& f, const OptionValue& v) {
    std::string text = option_text(v);
    if (*f.unit == ':') return text + f.unit;
    if (*f.unit) text += std::string(" ") + f.unit;
    return text;
}

// Shows the value as the caller gave it, next to both the flag and the field name, since the value
// may come from a command line or from a request filled in by code. For the threshold the accepted
// part reads "auto ou de -100 a 0 dBFS"; a ratio unit is left out, because ":1" after a range
// would make no sense.
[[noreturn]] void refuse_number(const RequestField& f, const std::string& given) {
    throw std::invalid_argument("Valor inválido para " + cli_flag_name(f) + " (" + f.name + "): " + given +
                                " (aceito: " + (f.auto_word ? std::string(f.auto_word) + " ou " : std::string()) +
                                range_text(f) + (*f.unit && *f.unit != ':' ? " " : "") +
                                (*f.unit == ':' ? "" : f.unit) + ").");
}

// The upper limit is inclusive, the lower one as the row says: 0 is refused for compress_ratio but
// accepted for min_meme_gap_s.
void check_number(const RequestField& f, double value, const std::string& given) {
    const bool low = f.min && (f.min_exclusive ? value <= *f.min : value < *f.min);
    const bool high = f.max && value > *f.max;
    // NaN compares false with both limits, so the isfinite test is what stops it. It can arrive
    // here from text, since from_chars reads "nan" and "inf" as doubles.
    if (!std::isfinite(value) || low || high) refuse_number(f, given);
}

// The comparison is exact, case included. The listed names come first; choice_check is the second
// chance for values no list can hold, such as the path of a model file.
void check_choice(const RequestField& f, const std::string& value) {
    const auto names = f.choices();
    if (std::find(names.begin(), names.end(), value) != names.end()) return;
    if (f.choice_check && f.choice_check(value)) return;
    throw std::invalid_argument("Valor inválido para " + cli_flag_name(f) + ": \"" + value +
                                "\". Escolha um de: " + join(names) +
                                (f.other_choice ? std::string(" (ou ") + f.other_choice + ")." : std::string(".")));
}

}  // namespace

// Reads the default through the row's own getter from a freshly built request, so it comes from
// the settings record or the stage's default function and needs no copy in the table.
OptionValue RequestField::default_value() const { return get(PipelineRequest{}); }

// The span looks into a static array, so it and references to its rows stay valid for the whole
// run of the program.
std::span<const RequestField> request_fields() { return kFields; }

// Looks up by field name, not by flag: the row is found as "whisper_prompt", while its flag is
// "prompt".
const RequestField& request_field(std::string_view name) {
    for (const auto& f : request_fields())
        if (name == f.name) return f;
    // An unknown name is a mistake in the calling code, not in user input, hence out_of_range
    // where bad values throw invalid_argument.
    throw std::out_of_range("unknown request field: " + std::string(name));
}

std::string cli_flag_name(const RequestField& field) { return std::string("--") + field.flag; }

std::string option_text(const OptionValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // bool must be tested before the numeric branch, which would otherwise turn it into 1
            // or 0. The words "sim" and "não" are also ones parse_option reads back.
            if constexpr (std::is_same_v<T, bool>) return v ? "sim" : "não";
            else if constexpr (std::is_same_v<T, std::string>) return v;
            else return number_text(double(v));
        },
        value);
}

// Returns the variant type that the row's setter expects for its kind, or throws invalid_argument
// with a message for the user. The request is not touched, so a refused text leaves it as it was.
OptionValue parse_option(const RequestField& f, const std::string& text) {
    switch (f.kind) {
    case OptionKind::Switch: {
        if (text == "true" || text == "1" || text == "sim") return true;
        if (text == "false" || text == "0" || text == "não" || text == "nao") return false;
        throw std::invalid_argument("Valor inválido para " + cli_flag_name(f) + ": " + text + " (use " +
                                    cli_flag_name(f) + " ou --no-" + f.flag + ").");
    }
    case OptionKind::Integer: {
        // Tested before the digits are read, since from_chars would refuse the word. The result is
        // a string even though the row is an Integer, which is how set_thresh recognises it.
        if (f.auto_word && text == f.auto_word) return std::string(f.auto_word);
        // Read wider than int, so that a number such as 3000000000 still parses and is then
        // refused by the row's limits; one too large even for long long is refused through ec.
        long long v = 0;
        const char* end = text.data() + text.size();
        auto [p, ec] = std::from_chars(text.data(), end, v);
        // The whole text must be used up: "12abc" stops at the "a" and is refused. So are a
        // leading space and a leading plus sign, which from_chars doesn't accept.
        if (ec != std::errc() || p != end || text.empty()) refuse_number(f, text);
        // Must come before the narrowing to int below. The Integer rows have both limits well
        // inside int, so a value that passes can't overflow; a new row without limits would lose
        // that guarantee.
        check_number(f, double(v), text);
        return int(v);
    }
    case OptionKind::Real: {
        // The C library's reading follows the locale; this one never does.
        double v = 0.0;
        // The decimal mark is a point: "3.5" is read in full, while "3,5" stops at the comma and
        // is refused instead of being taken as 3.
        const char* end = text.data() + text.size();
        auto [p, ec] = std::from_chars(text.data(), end, v);
        if (ec != std::errc() || p != end || text.empty()) refuse_number(f, text);
        check_number(f, v, text);
        return v;
    }
    case OptionKind::Choice:
        check_choice(f, text);
        return text;
    // Free text and paths pass unchecked; whether a folder exists isn't tested here.
    case OptionKind::Text:
    case OptionKind::Path:
        return text;
    }
    return text;
}

// Checks a finished request however it was filled in, and throws invalid_argument at the first bad
// field in table order. Settings of a stage that is switched off are checked too. Switch, Text and
// Path rows have no limits to test.
void validate_request(const PipelineRequest& request) {
    for (const auto& f : request_fields()) {
        const OptionValue v = f.get(request);
        // Has to come before the kinds are told apart: an automatic threshold is held as a string,
        // and std::get<int> on it would throw bad_variant_access instead of a message for the
        // user.
        if (f.is_auto(v)) continue;
        if (f.kind == OptionKind::Integer) check_number(f, std::get<int>(v), option_text(v));
        else if (f.kind == OptionKind::Real) check_number(f, std::get<double>(v), option_text(v));
        else if (f.kind == OptionKind::Choice) check_choice(f, std::get<std::string>(v));
    }
    // A rule between two fields, which no single row can express. Each value may be valid alone,
    // but with export_only the timeline is the run's whole product, so a format must be named.
    if (request.export_only && request.export_timeline.empty())
        throw std::invalid_argument("--export-only precisa de --export-timeline com um formato: fcpxml, mlt, edl.");
}

namespace {

// A choice field's choices as --help shows them.
std::vector<std::string> labelled(const RequestField& f) {
    // Works on a copy of the names in their own order; the labels serve the help text and play no
    // part in what check_choice accepts.
    std::vector<std::string> out = f.choices();
    if (f.choice_label)
        for (auto& c : out) c = f.choice_label(c);
    return out;
}

}  // namespace

// Appends the default and the accepted values to the row's help sentence. The default is taken
// from default_value, so the help follows a change in the settings records.
std::string option_help(const RequestField& f) {
    const OptionValue d = f.default_value();
    std::string text = f.help;
    switch (f.kind) {
    case OptionKind::Switch:
        text += std::string(" [") + (std::get<bool>(d) ? "ligado" : "desligado") + " por padrão; --no-" + f.flag +
                " desliga]";
        break;
    case OptionKind::Integer:
    case OptionKind::Real:
        // An automatic default is shown bare, as "auto", since a unit after it would be
        // meaningless. A number gets its unit: min_meme_gap_s ends in "[padrão: 10 s; aceito: de 0
        // a 3600]".
        text += " [padrão: " + (f.is_auto(d) ? option_text(d) : value_with_unit(f, d)) + "; aceito: " +
                (f.auto_word ? std::string(f.auto_word) + " ou " : std::string()) + range_text(f) + "]";
        break;
    case OptionKind::Choice:
        // An empty default is spelled out as "nenhum", so export_timeline shows "[padrão: nenhum;
        // opções: fcpxml, mlt, edl]" and not a blank.
        text += " [padrão: " + (option_text(d).empty() ? std::string("nenhum") : option_text(d)) +
                "; opções: " + join(labelled(f)) +
                (f.other_choice ? std::string(" ou ") + f.other_choice : std::string()) + "]";
        break;
    case OptionKind::Text:
    case OptionKind::Path: {
        const std::string s = option_text(d);
        text += s.empty() ? std::string(" [padrão: nenhum]") : " [padrão: " + s + "]";
        break;
    }
    }
    return text;
}

// The entries are lower case with the leading dot, so an extension must be brought to that form
// before it is compared. The list is built on the first call and lives until the program ends,
// which lets callers keep the reference.
const std::vector<std::string>& output_extensions() {
    static const std::vector<std::string> kExtensions = {".mp4", ".mov", ".mkv"};
    return kExtensions;
}

// Contains the output extensions plus formats that are accepted as input but not written, such as
// .avi and .webm; an extension added for output belongs here as well if such files are to be read
// back.
const std::vector<std::string>& input_extensions() {
    static const std::vector<std::string> kExtensions = {".mp4", ".mov", ".avi", ".mkv", ".webm", ".flv", ".wmv"};
    return kExtensions;
}

}  // namespace movelira
