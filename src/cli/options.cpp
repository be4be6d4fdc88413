/*
 * Turns rows of the option table into command-line options, copies the values given into a run
 * request, and puts the parser's help and errors into Portuguese. TableOptions::add_to binds each
 * option to a slot in the object's own maps, so it has to run before parsing, and apply after it
 * on the same object. apply works in two passes: it writes the values, then checks on the
 * resulting request that each setting's stage is on. The help formatter and parse_error_text keep
 * no state from a run; both depend on the English wording of CLI11.
 */
#include "cli/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "pipeline/request_fields.hpp"

namespace movelira::cli {
namespace fs = std::filesystem;
namespace {

// The help's section of each window card.
std::string help_group(const RequestField& field) {
    static const std::map<std::string, std::string> kGroups = {{"silence", "Remover silêncio"},
                                                               {"eq", "Equalizar áudio"},
                                                               {"motion", "Motion Graphics"},
                                                               {"memes", "Memes & Emojis"}};
    const auto it = kGroups.find(field.card);
    if (it != kGroups.end()) return it->second;
    // The encoder's settings belong to no card: they shape the output video.
    const std::string_view name = field.name;
    // Checked by name because the card gave no match above. A field with a card missing from
    // kGroups lands in Motion Graphics without any error, so a new card needs its own entry there.
    if (name == "crf" || name == "preset" || name == "audio_bitrate") return "Vídeo de saída";
    return "Motion Graphics";
}

// "1.5", "2,0", "1e3": a number, but not a whole one as written.
bool is_decimal(const std::string& text) {
    // Three forms count: digits with a separator ("2," too), a leading separator (",5"), and an
    // exponent. "12" fits none of them, and neither does "abc", so both go on to parse_option.
    static const std::regex number(R"(^[+-]?([0-9]+[.,][0-9]*|[.,][0-9]+|[0-9]+([.,][0-9]*)?[eE][+-]?[0-9]+)$)");
    return std::regex_match(text, number);
}

}  // namespace

// The parser keeps references to the map entries created here. std::map never moves its entries
// when others are added, so the references hold while the loop runs on. The object must outlive
// the parse, and a copy made in between would not receive the parsed values.
void TableOptions::add_to(CLI::App& app) {
    for (const auto& field : request_fields()) {
        CLI::Option* opt = nullptr;
        if (field.is_switch()) {
            // The "!" makes the --no- spelling store false. Both spellings belong to one option,
            // so given() is true for either.
            opt = app.add_flag(cli_flag_name(field) + ",!--no-" + field.flag, switches[field.name],
                               option_help(field));
        } else {
            opt = app.add_option(cli_flag_name(field), texts[field.name], option_help(field));
            // The type name changes the placeholder in the help and nothing else: numbers are
            // still stored as text here.
            opt->type_name(field.kind == OptionKind::Integer || field.kind == OptionKind::Real ? "VALOR"
                           : field.kind == OptionKind::Path                                  ? "PASTA"
                                                                                             : "TEXTO");
        }
        opt->group(help_group(field));
        // given() looks options up with at(), so a name that was not registered here throws
        // std::out_of_range.
        options[field.name] = opt;
    }
}

// Options that were not given leave the request's value as it was. Values are written one by one,
// so when a later one throws, the earlier ones are already in the request; don't run a request
// after a failure.
void TableOptions::apply(PipelineRequest& request) const {
    for (const auto& field : request_fields()) {
        if (!given(field.name)) continue;
        if (field.is_switch()) {
            field.set(request, switches.at(field.name));
            continue;
        }
        const std::string& text = texts.at(field.name);
        // A model given as a file that is not there: say so, not "choose one of".
        if (field.name == std::string_view("whisper_model") || field.name == std::string_view("meme_whisper_model")) {
            std::error_code ec;
            // A slash or a ".bin" ending marks a path; a bare name such as "small" skips the disk
            // checks and goes to parse_option.
            const bool looks_like_file = text.find('/') != std::string::npos || text.ends_with(".bin");
            // With the error code, a path that cannot be examined counts as missing instead of
            // raising a filesystem error.
            if (looks_like_file && !fs::exists(text, ec))
                throw std::invalid_argument(cli_flag_name(field) + ": o arquivo de modelo \"" + text + "\" não existe.");
            if (looks_like_file && !fs::is_regular_file(text, ec))
                throw std::invalid_argument(cli_flag_name(field) + ": \"" + text + "\" não é um arquivo de modelo.");
        }
        // Tested before parse_option so that "2,0" for a whole-number option gets this
        // explanation.
        if (field.kind == OptionKind::Integer && is_decimal(text))
            throw std::invalid_argument(cli_flag_name(field) + " precisa de um número inteiro, sem casas decimais (recebeu " +
                                        text + ").");
        field.set(request, parse_option(field, text));
    }
    // A setting of a stage that is off would silently do nothing: say so.
    static const std::map<std::string, std::pair<const char*, const char*>> kStages = {
        {"silence", {"do_silence", "Remover silêncio (--silence)"}},
        {"eq", {"do_eq", "Equalizar áudio (--eq)"}},
        {"motion", {"do_motion", "Motion Graphics (--motion)"}},
        {"memes", {"do_memes", "Memes & Emojis (--memes)"}}};
    // A separate pass, because a stage's switch may stand later in the table than the settings
    // that depend on it. A setting turned off with --no- counts as given too.
    for (const auto& field : request_fields()) {
        if (!given(field.name) || std::string_view(field.name).starts_with("do_")) continue;
        // The timeline describes whatever cut there is, the whole input included.
        if (field.name == std::string_view("export_timeline") || field.name == std::string_view("export_only"))
            continue;
        const std::string card = field.name == std::string_view("keywords_only") ? "motion" : field.card;
        const auto stage = kStages.find(card);
        if (stage == kStages.end()) continue;
        // The stage is read from the request and not from the command line, so one that was
        // already on there is enough. The do_ field must hold a bool, or std::get throws.
        if (!std::get<bool>(request_field(stage->second.first).get(request)))
            throw std::invalid_argument(cli_flag_name(field) + " só vale com a etapa " + stage->second.second +
                                        " ligada.");
    }
    // A title turns the card on unless the card was switched off on purpose.
    const auto title = std::get<std::string>(request_field("title_text").get(request));
    // The title comes from the request, so one that was there before the command line was applied
    // also turns the card on.
    if (!title.empty() && !given("add_title_card")) request_field("add_title_card").set(request, true);
}

// The first strings are the keys CLI11 looks up and must keep its exact spelling; a key it does
// not find here is printed in English.
HelpFormatter::HelpFormatter() {
    label("Usage", "Uso");
    label("Positionals", "Argumentos");
    label("Options", "Opções");
    label("Subcommands", "Subcomandos");
    label("REQUIRED", "OBRIGATÓRIO");
    label("OPTIONS", "OPÇÕES");
    label("SUBCOMMAND", "SUBCOMANDO");
    label("SUBCOMMANDS", "SUBCOMANDOS");
    label("TEXT", "TEXTO");
    label("INT", "INTEIRO");
    label("UINT", "INTEIRO");
    label("FLOAT", "NÚMERO");
    label("Env", "Variável");
    label("Needs", "Precisa de");
    label("Excludes", "Exclui");
    column_width(34);
}

// Recognises the pair by the order in which add_to declares it, positive name first; CLI11 stores
// long names without their dashes. Anything else keeps the library's layout.
std::string HelpFormatter::make_option_name(const CLI::Option* opt, bool is_positional) const {
    const auto& longs = opt->get_lnames();
    if (!is_positional && longs.size() == 2 && longs[1] == "no-" + longs[0])
        return "--" + longs[0] + "/--no-" + longs[0];
    return CLI::Formatter::make_option_name(opt, is_positional);
}

// Keeps at most ten significant digits, so 12345678901 comes out as "1,23456789e+10". Text that
// does not start with a number is returned unchanged.
std::string short_number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return text;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    std::string out = buf;
    for (char& c : out)
        if (c == '.') c = ',';
    return out;
}

namespace {

// "--name" out of "--name: …" or "--name,-n".
std::string option_of(const std::string& name) {
    std::string out = name;
    if (const auto comma = out.find(','); comma != std::string::npos) out.erase(comma);
    return out;
}

}  // namespace

std::string parse_error_text(const CLI::ParseError& e) {
    // A named copy, because the match results hold iterators into it and are read after each
    // match.
    const std::string what = e.what();
    std::smatch m;
    static const std::regex at_most(R"(^(.+): At Most (\d+) required but received (\d+)$)");
    static const std::regex at_least(R"(^(.+): At least (\d+) required but received (\d+)$)");
    static const std::regex missing(R"(^(.+): (\d+) required (\S+) missing$)");
    static const std::regex required(R"(^(.+) is required$)");
    static const std::regex expected(R"(^Expected (exactly|at least) (\d+) arguments to (.+), got (\d+)$)");
    static const std::regex range(R"(^(.+): Value (.+) not in range (.+) to (.+)$)");
    static const std::regex convert(R"(^Could not convert: (.+) = (.*)$)");
    static const std::regex not_allowed(R"(^The value (.+) is not an allowed value for (.+)$)");
    static const std::regex flag_value(R"(^(.+): (too many inputs for a flag|Should be true/false or a number)$)");
    static const std::regex excludes(R"(^(.+) excludes (.+)$)");
    static const std::regex requires_other(R"(^(.+) requires (.+)$)");
    static const std::regex subcommands(R"(^Requires at (least|most) (\d+) subcommands?.*$)");
    static const std::regex not_expected(R"(^The following arguments? (was|were) not expected: (.+)$)");
    // The patterns are tried in turn and each must cover the whole message. For example, "--x: At
    // Most 1 required but received 2" becomes "--x aceita um valor só, mas recebeu 2."
    if (std::regex_match(what, m, at_most))
        return option_of(m[1]) + " aceita " + (m[2] == "1" ? std::string("um valor só") : "no máximo " + m[2].str() + " valores") +
               ", mas recebeu " + m[3].str() + ".";
    if (std::regex_match(what, m, at_least))
        return option_of(m[1]) + " precisa de pelo menos " + m[2].str() + " valor(es), mas recebeu " + m[3].str() + ".";
    if (std::regex_match(what, m, missing)) return "Falta o valor de " + option_of(m[1]) + ".";
    if (std::regex_match(what, m, required)) return "Falta " + option_of(m[1]) + ", que é obrigatório.";
    if (std::regex_match(what, m, expected))
        return option_of(m[3]) + " espera " + (m[1] == "exactly" ? "exatamente " : "pelo menos ") + m[2].str() +
               " valor(es), mas recebeu " + m[4].str() + ".";
    // The limits pass through short_number: "--x: Value 9 not in range 0.001000 to 5" gives "de
    // 0,001 a 5".
    if (std::regex_match(what, m, range))
        return option_of(m[1]) + ": o valor " + m[2].str() + " está fora do intervalo de " + short_number(m[3]) + " a " +
               short_number(m[4]) + ".";
    if (std::regex_match(what, m, convert))
        return option_of(m[1]) + ": valor inválido \"" + m[2].str() + "\" (use um número).";
    if (std::regex_match(what, m, not_allowed))
        return option_of(m[2]) + ": valor não permitido \"" + m[1].str() + "\".";
    if (std::regex_match(what, m, flag_value)) return option_of(m[1]) + " é uma chave liga/desliga: não recebe valor.";
    if (std::regex_match(what, m, excludes)) return option_of(m[1]) + " não pode ser usado junto com " + option_of(m[2]) + ".";
    if (std::regex_match(what, m, requires_other)) return option_of(m[1]) + " precisa de " + option_of(m[2]) + ".";
    if (std::regex_match(what, m, subcommands)) return "Use um subcomando só por vez.";
    if (std::regex_match(what, m, not_expected)) return "Argumento não reconhecido: " + m[2].str();
    // Reached by any message the patterns don't know, including one reworded by a different CLI11.
    return "Uso inválido da linha de comando.";
}

}  // namespace movelira::cli
