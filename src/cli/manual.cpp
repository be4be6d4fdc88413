/*
 * Writes the roff manual page and the bash completion script from the finished command-line
 * parser, so the options they list follow its declarations. Both public functions walk the parser
 * through the same small helpers, which skip options with an empty group. What the parser cannot
 * tell comes from tables written by hand here: environment variables, exit statuses, files and
 * examples for the page, value hints for the completion. An option of the program itself may also
 * have a row in request_fields(), which supplies its choices or marks it as a path. Text is
 * escaped for its target just before it is written, and the parser is only read.
 */
#include "cli/manual.hpp"

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "cli/options.hpp"
#include "cli/stop.hpp"
#include "pipeline/request_fields.hpp"
#include "speech/model_store.hpp"

namespace movelira::cli {
namespace {

// ---- what the parser does not say

// The environment variables the program reads, and what each changes.
struct EnvironmentVariable {
    const char* name;
    const char* text;
};
// Kept by hand and printed in this order; a variable that gets no row here does not appear on the
// page.
const EnvironmentVariable kEnvironment[] = {
    {"MOVELIRA_FFMPEG", "O programa ffmpeg a usar. Sem ela, vale um ffmpeg ao lado do programa, e depois o do PATH."},
    {"MOVELIRA_FFPROBE", "O programa ffprobe a usar. Sem ela, vale o ffprobe ao lado do ffmpeg escolhido."},
    {"MOVELIRA_MODELS_DIR", "A pasta dos modelos Whisper: onde são procurados e para onde são baixados."},
    {"MOVELIRA_MODEL_URL", "O endereço de onde os modelos Whisper que faltam são baixados."},
    {"MOVELIRA_THREADS", "Quantas linhas de execução a transcrição usa (de 1 a 64; padrão: os núcleos da máquina, até 8)."},
    {"MOVELIRA_SIMD",
     "As instruções vetoriais da transcrição, para comparar caminhos: avx2 ou plain (padrão: as melhores do processador)."},
    {"MOVELIRA_STALL_SECONDS",
     "Segundos sem avanço depois dos quais a codificação é dada como travada e interrompida (padrão: 60)."},
    {"XDG_DATA_HOME", "Base da pasta dos modelos (padrão: ~/.local/share)."},
    {"XDG_CACHE_HOME", "Base do cache da análise da pasta de memes (padrão: ~/.cache)."},
};

// What each exit status means.
struct ExitStatus {
    int code;
    const char* text;
};
// Apart from the plain 0, the codes are the constants the commands return, so the numbers on the
// page follow them. The descriptions do not, and need changing along with the behaviour.
const ExitStatus kExitStatuses[] = {
    {0, "Tudo certo: o vídeo (ou cada vídeo do lote) foi processado."},
    {kExitFailure,
     "O processamento falhou (o FFmpeg, a transcrição, um download), ou falhou algum vídeo de um lote; "
     "um ensaio (--dry-run) de um vídeo sem fala também termina assim."},
    {kExitUsage,
     "Uso inválido: uma opção desconhecida, um valor fora do intervalo ou que nenhuma etapa aceita, "
     "um arquivo de entrada ou de legendas recusado, uma saída que não pode ser gravada."},
    {kExitCancelled, "Interrompido com Ctrl+C ou SIGTERM: nenhuma saída gravada, arquivos temporários removidos."},
};

// Pairs of path and explanation. Both go through roff() when printed, so they are written here as
// plain text.
const char* const kFiles[][2] = {
    {"NOME_processado.mp4",
     "A saída padrão, ao lado da entrada; as legendas ficam ao lado da saída (NOME_processado.srt, .vtt)."},
    {"~/.local/share/movelira/models/",
     "Os modelos Whisper (ggml-base.bin, ...), baixados no primeiro uso (veja MOVELIRA_MODELS_DIR e XDG_DATA_HOME)."},
    {"~/.cache/movelira/meme_scan.txt", "O que a análise da pasta de memes já conferiu, para não conferir de novo."},
    {"~/.local/state/movelira/app.log",
     "O registro da janela (movelira) quando ela é aberta sem terminal (veja XDG_STATE_HOME)."},
};

// Pairs of command line and explanation. Nothing checks the commands against the parser, so
// renaming an option means changing them here too.
const char* const kExamples[][2] = {
    {"movelira-cli aula.mov", "Remove os silêncios e trata o áudio; grava aula_processado.mp4."},
    {"movelira-cli aula.mov -o final.mkv --motion --style \"Neon Pop\" --kinetic",
     "Também transcreve e grava legendas animadas, palavra por palavra."},
    {"movelira-cli aula.mov --motion --transcript corrigido.srt",
     "Usa as legendas de um SRT corrigido à mão em vez de transcrever."},
    {"movelira-cli aula.mov --no-eq --memes --meme-folder ~/Memes --json",
     "Insere memes da pasta e imprime os resultados como JSON."},
    {"movelira-cli a.mp4 b.mov c.mkv -o prontos/", "Um lote: um vídeo depois do outro, na pasta prontos."},
    {"movelira-cli aula.mov --dry-run", "Confere tudo e mostra o plano e o corte previsto, sem gravar nada."},
    {"movelira-cli transcribe aula.mov --model small --language pt --srt aula.srt",
     "Só transcreve, gravando as legendas em aula.srt."},
    {"movelira-cli download https://exemplo.com/gato.gif --to ~/Memes", "Baixa um meme para a pasta."},
};

// What a value of an option that is not in the option table is completed with.
struct ValueHint {
    // Both lists may be filled at once: transcribe --model offers the model names and also files
    // ending in .bin.
    std::vector<std::string> words;       // fixed values
    std::vector<std::string> extensions;  // file names ending in one of these (lower case, no dot)
};

// ".mp4" becomes "mp4", the form the completion script compares with; an entry that has no dot
// passes unchanged.
std::vector<std::string> without_dots(const std::vector<std::string>& extensions) {
    std::vector<std::string> out;
    for (const auto& e : extensions) out.push_back(e.starts_with('.') ? e.substr(1) : e);
    return out;
}

// Keyed by "SUBCOMMAND --long-name" ("" before the space for the program itself)
// or by the positional's name.
std::map<std::string, ValueHint> value_hints() {
    const std::vector<std::string> videos = without_dots(input_extensions());
    std::vector<std::string> media = videos;
    for (const char* e : {"wav", "mp3", "m4a", "flac", "ogg", "opus", "aac"}) media.push_back(e);
    std::vector<std::string> models = model_names();
    // The keys must equal what value_completion builds, including the leading space for the
    // program itself and the first long name of an option. A key that matches nothing is ignored
    // without any message, and the option falls back to its table row or type name.
    return {
        {" INPUT", {{}, videos}},
        {" --output", {{}, without_dots(output_extensions())}},
        {" --transcript", {{}, {"srt", "vtt"}}},
        {" --progress", {{"bar", "json"}, {}}},
        {" --whisper-model", {{}, {"bin"}}},
        {" --meme-whisper-model", {{}, {"bin"}}},
        {"transcribe MEDIA", {{}, media}},
        {"transcribe --model", {models, {"bin"}}},
        {"transcribe --srt", {{}, {"srt"}}},
        {"transcribe --progress", {{"bar", "json"}, {}}},
    };
}

// ---- reading the parser

// The table's row behind an option of the program itself (subcommands have their own options).
const RequestField* field_of(const CLI::App& app, const CLI::Option& opt) {
    // A subcommand's option can share a long name with a table row without being that row's
    // option, so subcommands stop here.
    if (app.get_parent() != nullptr) return nullptr;
    // The parser gives long names without their dashes, so a row matches only when its flag is
    // stored the same way. Nullptr means the option was declared outside the table.
    for (const auto& f : request_fields())
        for (const auto& name : opt.get_lnames())
            if (name == f.flag) return &f;
    return nullptr;
}

// An empty group is how main keeps --manual-page and --bash-completion out of the help; the same
// mark keeps them out of both texts here.
bool hidden(const CLI::Option& opt) { return opt.get_group().empty(); }

std::vector<const CLI::Option*> visible_options(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return !hidden(*o) && o->nonpositional(); });
}

std::vector<const CLI::Option*> positionals(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return !hidden(*o) && !o->nonpositional(); });
}

std::vector<const CLI::App*> subcommands(const CLI::App& app) {
    // The filter that accepts everything is needed: without one, the parser returns the
    // subcommands used on the command line, which would be none when the page is being written.
    return app.get_subcommands([](const CLI::App*) { return true; });
}

// Every spelling of an option: "-o", "--output"; "--silence", "--no-silence".
std::vector<std::string> spellings(const CLI::Option& opt) {
    // Short names come first, so the last entry is a long spelling whenever the option has one;
    // write_synopsis relies on that.
    std::vector<std::string> out;
    for (const auto& s : opt.get_snames()) out.push_back("-" + s);
    for (const auto& l : opt.get_lnames()) out.push_back("--" + l);
    return out;
}

// "ARQUIVO" of "ARQUIVO", "MB" of "MB:FLOAT in [0.001 - 1e+06]", in the
// help's words ("TEXTO" for "TEXT"); empty for a switch.
std::string value_name(const CLI::App& app, const CLI::Option& opt) {
    const std::string full = opt.get_type_name();
    // When there is no colon, find gives npos and substr keeps the whole name. The formatter then
    // swaps the parser's built-in type words for the help's labels.
    const std::string name = full.substr(0, full.find(':'));
    return app.get_formatter() && !name.empty() ? app.get_formatter()->get_label(name) : name;
}

bool takes_value(const CLI::App& app, const CLI::Option& opt) {
    // A switch has type size 0. Options with an empty value name are treated the same way, as
    // there would be nothing to print after the spelling.
    return opt.get_type_size() != 0 && !value_name(app, opt).empty();
}

// The program's name as people type it, however it was started.
std::string program_name(const CLI::App& app) {
    // The parser takes its name from argv[0] while parsing, so it may be a path:
    // "build/movelira-cli" gives "movelira-cli". The fallback covers a parser that has no name
    // yet.
    const std::string name = std::filesystem::path(app.get_name()).filename().string();
    return name.empty() ? "movelira-cli" : name;
}

// What --help shows beside an option that is not in the table: its default and
// the range its check accepts, in words.
std::string default_and_range(const CLI::Option& opt) {
    std::string out;
    const std::string full = opt.get_type_name();
    // Must match the whole check text. For "MB:FLOAT in [0.001 - 1e+06]" the part after the colon
    // gives 0.001 and 1e+06; a check worded in another form simply adds no range.
    static const std::regex range(R"(^\w+ in \[(.+) - (.+)\]$)");
    std::smatch m;
    if (const auto colon = full.find(':'); colon != std::string::npos) {
        // Held in a named variable because the match results point into it and are read after the
        // match.
        const std::string check = full.substr(colon + 1);
        if (std::regex_match(check, m, range))
            out += "aceito: de " + short_number(m[1]) + " a " + short_number(m[2]);
    }
    // The default is put in front of a range found above, with "; " between them only when both
    // exist.
    if (!opt.get_default_str().empty())
        out = "padrão: " + opt.get_default_str() + (out.empty() ? "" : "; " + out);
    return out.empty() ? out : " [" + out + "]";
}

// ---- roff

// Text as roff reads it: backslashes and minus signs escaped, and no line
// that starts with a control character.
std::string roff(const std::string& text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        // A dot or apostrophe at the start of a line would make roff read the line as a request.
        // The zero-width \& in front prevents that: ".mp4" becomes "\&.mp4". The start of the text
        // counts as a line start, because the caller may be at one; elsewhere the mark prints
        // nothing.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        line_start = c == '\n';
    }
    return out;
}

// Only the text is escaped, not the font codes around it. The result must not go through roff()
// again, or the codes would be printed as text.
std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

std::string upper(std::string text) {
    // Changes ASCII letters only, whatever the locale; the bytes of accented UTF-8 letters pass
    // untouched.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// One option as a tagged paragraph: its spellings and value, then what it does.
void write_option(std::ostream& out, const CLI::App& app, const CLI::Option& opt) {
    // After .TP, roff takes the next line as the tag and what follows as the indented body, so the
    // names have to stay on a single line.
    out << ".TP\n";
    std::string names;
    for (const auto& s : spellings(opt)) names += (names.empty() ? "" : ", ") + bold(s);
    // A positional has no spellings, so its value name becomes the tag, with " ..." when it
    // accepts several values.
    if (!opt.nonpositional()) names = italic(value_name(app, opt)) + (opt.get_expected_max() > 1 ? " ..." : "");
    else if (takes_value(app, opt)) names += " " + italic(value_name(app, opt));
    out << names << "\n";
    std::string text = opt.get_description();
    // Options with a table row keep their description as it stands; the others get their default
    // and range appended.
    if (!field_of(app, opt)) text += default_and_range(opt);
    out << roff(text) << "\n";
}

// Lists a parser without group headings, as the subcommand sections do; manual_page itself splits
// the program's own options by group.
void write_options(std::ostream& out, const CLI::App& app) {
    for (const CLI::Option* p : positionals(app)) write_option(out, app, *p);
    for (const CLI::Option* o : visible_options(app)) write_option(out, app, *o);
}

// "movelira-cli [OPÇÕES] ARQUIVO ..." for the program or one of its subcommands.
void write_synopsis(std::ostream& out, const CLI::App& app, const std::string& program) {
    out << ".B " << roff(app.get_parent() ? program + " " + app.get_name() : program) << "\n";
    // Required options are written out instead of being hidden behind the general options mark.
    // For download this gives "download --to PASTA [OPÇÕES] URL ...".
    for (const CLI::Option* o : visible_options(app))
        if (o->get_required()) out << bold(spellings(*o).back()) << " " << italic(value_name(app, *o)) << "\n";
    out << "[\\fIOPÇÕES\\fR]";
    for (const CLI::Option* p : positionals(app)) {
        // An optional positional goes in brackets, so the program shows "[ARQUIVO ...]" while
        // transcribe shows "ARQUIVO".
        const std::string arg = italic(value_name(app, *p)) + (p->get_expected_max() > 1 ? " ..." : "");
        out << " " << (p->get_required() ? arg : "[" + arg + "]");
    }
    // Roff joins consecutive text lines into one paragraph; the break starts the next synopsis on
    // a new line.
    out << "\n.br\n";
}

// ---- bash

// Words as one bash word of $'...' quoting, one per line.
std::string bash_lines(const std::vector<std::string>& words) {
    // {"bar", "json"} gives $'bar\njson', where \n is still two characters that bash turns into a
    // line break. Splitting by line lets a value with spaces, such as "Neon Pop", stay one word.
    std::string out = "$'";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += "\\n";
        for (char c : words[i]) {
            // Inside $'...' a backslash starts an escape and an apostrophe ends the quoting, so
            // both need a backslash in front.
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
    }
    return out + "'";
}

std::string join(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

// The shell code that completes the value of one option (or a positional), or
// empty when the value is a number or free text.
std::string value_completion(const CLI::App& app, const CLI::Option& opt,
                             const std::map<std::string, ValueHint>& hints) {
    // Builds the key used by value_hints, such as " --output" or "transcribe MEDIA". An option
    // that is not positional must have a long name, because the first one is read without a check.
    const std::string key = (app.get_parent() ? app.get_name() : std::string()) + " " +
                            (opt.nonpositional() ? "--" + opt.get_lnames().front() : opt.get_name());
    ValueHint hint;
    if (const auto it = hints.find(key); it != hints.end()) hint = it->second;
    bool files = !hint.extensions.empty();
    bool folders = false;
    // A table row decides first: its choices replace the hinted words, and a path offers folders.
    // With neither a row nor a hint, the type name shown in the help decides, so ARQUIVO and PASTA
    // have behaviour attached and are not mere labels.
    if (const RequestField* f = field_of(app, opt)) {
        if (f->kind == OptionKind::Choice) hint.words = f->choices();
        if (f->kind == OptionKind::Path) folders = true;
    } else if (hint.words.empty() && !files) {
        const std::string type = value_name(app, opt);
        files = type == "ARQUIVO";
        folders = type == "PASTA";
    }
    std::string code;
    if (!hint.words.empty()) code += "_movelira_cli_words " + bash_lines(hint.words) + "; ";
    // Files win over folders, because the file helper offers folders as well. An empty extension
    // list becomes '', which the helper takes as any file.
    if (files) code += "_movelira_cli_files '" + join(hint.extensions, " ") + "'; ";
    else if (folders) code += "_movelira_cli_folders; ";
    return code;
}

// The case arms completing option values of one parser.
void write_value_arms(std::ostream& out, const CLI::App& app, const std::map<std::string, ValueHint>& hints) {
    const std::string sub = app.get_parent() ? app.get_name() : std::string();
    for (const CLI::Option* o : visible_options(app)) {
        // A switch gets no arm, so the word after it is completed like any other argument.
        if (!takes_value(app, *o)) continue;
        std::vector<std::string> patterns;
        // Each pattern has the form of "$sub $prev" in the script; for the program itself sub is
        // empty, which leaves a leading space, as in ' -o'|' --output'.
        for (const auto& s : spellings(*o)) patterns.push_back("'" + sub + " " + s + "'");
        // The return is written even when there is no completion code: after an option that wants
        // a number or free text, nothing is offered, rather than unrelated options or files.
        out << "        " << join(patterns, "|") << ") " << value_completion(app, *o, hints) << "return ;;\n";
    }
}

std::vector<std::string> option_words(const CLI::App& app) {
    std::vector<std::string> out;
    for (const CLI::Option* o : visible_options(app))
        for (const auto& s : spellings(*o)) out.push_back(s);
    return out;
}

}  // namespace

std::string manual_page(const CLI::App& app, const std::string& version, const std::string& date) {
    const std::string program = program_name(app);
    std::string summary = app.get_description();
    // "Movelira: corta silêncios, ..." is cut after the first ": ", and final dots are dropped, to
    // suit the one-line summary of the name section.
    if (const auto colon = summary.find(": "); colon != std::string::npos) summary = summary.substr(colon + 2);
    while (!summary.empty() && summary.back() == '.') summary.pop_back();

    std::ostringstream out;
    out << ".\\\" Escrito pelo próprio " << program << " a partir da sua tabela de opções.\n";
    // Title, section 1, date and version, each escaped; the quotes keep an argument containing
    // spaces in one piece.
    out << ".TH " << roff(upper(program)) << " 1 \"" << roff(date) << "\" \"" << roff(program + " " + version)
        << "\" \"Manual do Movelira\"\n";
    out << ".SH NOME\n" << roff(program) << " \\- " << roff(summary) << "\n";

    out << ".SH SINOPSE\n";
    write_synopsis(out, app, program);
    for (const CLI::App* sub : subcommands(app)) write_synopsis(out, *sub, program);

    // The fixed sentences here are written without roff(), so new wording must not contain
    // backslashes or begin a line with a dot or an apostrophe.
    out << ".SH DESCRIÇÃO\n"
        << roff(program) << " faz na linha de comando o mesmo trabalho da janela do Movelira: "
        << "corta os silêncios de um vídeo falado, limpa e nivela o áudio, transcreve a fala com um modelo Whisper "
           "no próprio computador e grava legendas animadas, e insere emojis e memes nos momentos de emoção.\n"
        << ".PP\n"
        << "Cada etapa se liga e se desliga com a sua chave (por exemplo " << bold("--motion") << " e "
        << bold("--no-motion") << "). Todos os valores são conferidos antes de qualquer trabalho; um valor "
        << "recusado diz o que é aceito. O vídeo de entrada nunca é alterado.\n"
        << ".PP\n"
        << "Com vários vídeos de entrada, " << bold("-o") << " é a pasta de saída e eles são processados um depois "
        << "do outro, com as mesmas opções.\n";

    out << ".SH OPÇÕES\n";
    std::vector<std::string> groups;
    // "Argumentos" is not a group of the parser; the name is compared again in the loop below, so
    // both places must agree.
    if (!positionals(app).empty()) groups.push_back("Argumentos");
    // The empty name is the group of hidden options and gets no heading.
    for (const auto& g : app.get_groups())
        if (!g.empty()) groups.push_back(g);
    for (const auto& group : groups) {
        out << ".SS \"" << roff(group) << "\"\n";
        if (group == "Argumentos") {
            for (const CLI::Option* p : positionals(app)) write_option(out, app, *p);
            continue;
        }
        // Positionals are not in this list, so INPUT is not repeated under the group it also
        // belongs to.
        for (const CLI::Option* o : visible_options(app))
            if (o->get_group() == group) write_option(out, app, *o);
    }

    out << ".SH SUBCOMANDOS\n";
    for (const CLI::App* sub : subcommands(app)) {
        // The full stop is added here; a subcommand's description should therefore end without
        // one.
        out << ".SS \"" << roff(sub->get_name()) << "\"\n" << roff(sub->get_description()) << ".\n";
        write_options(out, *sub);
    }

    out << ".SH \"CÓDIGOS DE SAÍDA\"\n";
    for (const auto& s : kExitStatuses) out << ".TP\n.B " << s.code << "\n" << roff(s.text) << "\n";

    out << ".SH AMBIENTE\n";
    for (const auto& v : kEnvironment) out << ".TP\n.B " << roff(v.name) << "\n" << roff(v.text) << "\n";

    out << ".SH ARQUIVOS\n";
    for (const auto& f : kFiles) out << ".TP\n.I " << roff(f[0]) << "\n" << roff(f[1]) << "\n";

    out << ".SH EXEMPLOS\n";
    // Uses font codes rather than a .B request, which would treat the quotes in --style "Neon Pop"
    // as its own argument quoting and drop them.
    for (const auto& e : kExamples) out << ".TP\n" << bold(e[0]) << "\n" << roff(e[1]) << "\n";

    out << ".SH \"VEJA TAMBÉM\"\n"
        << ".BR movelira (1),\n.BR ffmpeg (1),\n.BR yt\\-dlp (1)\n";
    return out.str();
}

std::string bash_completion(const CLI::App& app) {
    const std::string program = program_name(app);
    const auto hints = value_hints();
    std::vector<std::string> sub_names;
    for (const CLI::App* sub : subcommands(app)) sub_names.push_back(sub->get_name());

    std::ostringstream out;
    // The script finds the first subcommand before the cursor, then tries the value of the
    // preceding option, then option names, then positionals. Bash functions see their caller's
    // local variables, so the helpers read cur from _movelira_cli without its being passed.
    out << "# bash completion for " << program << "; written by " << program
        << " itself from its option table.\n\n"
        // Each line of $1 that starts like the current word, quoted for the shell.
        << "_movelira_cli_words() {\n"
        << "    local IFS=$'\\n' w\n"
        << "    for w in $1; do\n"
        << "        [[ $w == \"$cur\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$w\")\")\n"
        << "    done\n"
        << "}\n\n"
        // Folders, and files whose extension (in any case) is one of $1; any file when $1 is empty.
        << "_movelira_cli_files() {\n"
        << "    local IFS=$'\\n' f e\n"
        << "    compopt -o filenames 2>/dev/null\n"
        << "    for f in $(compgen -f -- \"$cur\"); do\n"
        << "        e=${f##*.}\n"
        << "        if [[ -d $f || -z $1 || ( $f == *.* && \" $1 \" == *\" ${e,,} \"* ) ]]; then COMPREPLY+=(\"$f\"); fi\n"
        << "    done\n"
        << "}\n\n"
        << "_movelira_cli_folders() {\n"
        << "    local IFS=$'\\n'\n"
        << "    compopt -o filenames 2>/dev/null\n"
        << "    COMPREPLY+=($(compgen -d -- \"$cur\"))\n"
        << "}\n\n"
        << "_movelira_cli() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= i\n"
        << "    COMPREPLY=()\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in\n"
        << "        " << join(sub_names, "|") << ") sub=${COMP_WORDS[i]}; break ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    case \"$sub $prev\" in\n";
    // These arms come before the test for a leading dash, so the word after an option that takes a
    // value is completed as that value.
    write_value_arms(out, app, hints);
    for (const CLI::App* sub : subcommands(app)) write_value_arms(out, *sub, hints);
    out << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        case $sub in\n"
        << "        '') _movelira_cli_words " << bash_lines(option_words(app)) << " ;;\n";
    // Each parser offers its own options only; the program's arm is the one with the empty
    // subcommand name.
    for (const CLI::App* sub : subcommands(app))
        out << "        " << sub->get_name() << ") _movelira_cli_words " << bash_lines(option_words(*sub)) << " ;;\n";
    // Once the word starts with a dash, the return keeps subcommand names and files from being
    // added.
    out << "        esac\n"
        << "        return\n"
        << "    fi\n"
        << "    case $sub in\n"
        << "    '') _movelira_cli_words " << bash_lines(sub_names) << "; ";
    // Without a subcommand yet, the first word may be a subcommand or a video, so both are
    // offered. The pieces can simply follow one another because value_completion ends each command
    // with "; ".
    for (const CLI::Option* p : positionals(app)) out << value_completion(app, *p, hints);
    out << ";;\n";
    for (const CLI::App* sub : subcommands(app)) {
        out << "    " << sub->get_name() << ") ";
        // A free-text positional adds no code, so download gets an empty arm and offers nothing
        // for a URL.
        for (const CLI::Option* p : positionals(*sub)) out << value_completion(*sub, *p, hints);
        out << ";;\n";
    }
    out << "    esac\n"
        << "}\n"
        << "complete -F _movelira_cli " << program << "\n";
    return out.str();
}

}  // namespace movelira::cli
