// The manual page and the bash completion the package installs, as the real
// program writes them, against the option table and --help: every option
// with its default and range, every choice, every exit status, every
// MOVELIRA_* variable the sources read.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "media/process.hpp"
#include "pipeline/request_fields.hpp"
#include "speech/model_store.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

class Manual : public ::testing::Test {
protected:
    test::TempDir dir{"manual"};
    // No models on disk, for the program and for this test alike: the choices'
    // labels then read the same in both.
    test::EnvVar no_models{"MOVELIRA_MODELS_DIR", (dir / "sem-modelos").string()};

    std::string written(const char* which) {
        const auto r = run_process({MOVELIRA_CLI_PATH, which});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // The manual page as man shows it, on lines long enough that no text is broken.
    std::string rendered() {
        const fs::path page = dir / "movelira-cli.1";
        std::ofstream(page) << written("--manual-page");
        const auto warnings = run_process({"groff", "-k", "-man", "-ww", "-z", page.string()});
        EXPECT_EQ(warnings.err, "") << "groff finds faults in the page";
        const auto r = run_process(
            {"groff", "-k", "-man", "-Tutf8", "-rLL=4000n", "-rHY=0", "-dAD=l", "-P-cbu", page.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // The typesetter's minus sign and quotes are the keyboard's on a terminal.
        std::string text = std::regex_replace(r.out, std::regex("\u2212|\u2010"), "-");
        text = std::regex_replace(text, std::regex("\u2019|\u2018"), "'");
        return std::regex_replace(text, std::regex("\u201c|\u201d"), "\"");
    }

    // The section of the rendered page under `heading`, up to the next heading.
    static std::string section(const std::string& page, const std::string& heading) {
        const auto start = page.find("\n" + heading + "\n");
        if (start == std::string::npos) return {};
        const std::regex next("\n[A-ZÇÃÉÍÓÚ][A-ZÇÃÉÍÓÚ ]+\n");
        std::smatch m;
        const std::string rest = page.substr(start + heading.size() + 2);
        return std::regex_search(rest, m, next) ? rest.substr(0, m.position(0)) : rest;
    }

    // The options --help lists, by their long names.
    std::set<std::string> help_options(const std::vector<std::string>& subcommand = {}) {
        std::vector<std::string> args{MOVELIRA_CLI_PATH};
        args.insert(args.end(), subcommand.begin(), subcommand.end());
        args.push_back("--help");
        const std::string help = run_process(args).out;
        std::set<std::string> out;
        const std::regex option(R"((?:^|[\s,/])(--[a-z][a-z0-9-]*))");
        for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) out.insert((*it)[1]);
        return out;
    }
};

TEST_F(Manual, EveryOptionOfTheTableAppearsWithTheHelpsDefaultAndRange) {
    const std::string page = rendered();
    for (const char* heading : {"NOME", "SINOPSE", "DESCRIÇÃO", "OPÇÕES", "SUBCOMANDOS", "CÓDIGOS DE SAÍDA",
                                "AMBIENTE", "ARQUIVOS", "EXEMPLOS"})
        EXPECT_FALSE(section(page, heading).empty()) << heading;
    EXPECT_NE(section(page, "NOME").find("movelira-cli - corta silêncios"), std::string::npos) << section(page, "NOME");

    const std::string options = section(page, "OPÇÕES");
    for (const RequestField& f : request_fields()) {
        const std::string flag = cli_flag_name(f);
        const std::string names = f.is_switch() ? flag + ", --no-" + f.flag : flag;
        EXPECT_NE(options.find(names), std::string::npos) << names;
        // The text --help shows: what it does, its default, its range or choices.
        EXPECT_NE(options.find(option_help(f)), std::string::npos) << flag << ": " << option_help(f);
    }
    // Options outside the table show their defaults and ranges too.
    EXPECT_NE(options.find("[padrão: bar]"), std::string::npos);
    const std::string subcommands = section(page, "SUBCOMANDOS");
    EXPECT_NE(subcommands.find("Tamanho máximo de cada arquivo (MB) [padrão: 500; aceito: de 0,001 a 1000000]"),
              std::string::npos) << subcommands;
    EXPECT_NE(subcommands.find("--model MODELO"), std::string::npos);

    // The page and --help list the same options, subcommands' included; the hidden ones in neither.
    std::set<std::string> in_page;
    const std::regex long_option(R"((?:^|[\s,/\[])(--[a-z][a-z0-9-]*))");
    for (const std::string& part : {options, subcommands})
        for (std::sregex_iterator it(part.begin(), part.end(), long_option), end; it != end; ++it)
            in_page.insert((*it)[1]);
    std::set<std::string> in_help = help_options();
    for (const char* sub : {"transcribe", "download"})
        for (const auto& o : help_options({sub})) in_help.insert(o);
    for (const auto& o : in_help) EXPECT_TRUE(in_page.count(o)) << o << " is in --help but not in the manual page";
    for (const char* hidden : {"--manual-page", "--bash-completion"}) {
        EXPECT_FALSE(in_page.count(hidden)) << hidden;
        EXPECT_FALSE(in_help.count(hidden)) << hidden;
    }
    // The examples use only options that exist.
    const std::string examples = section(page, "EXEMPLOS");
    for (std::sregex_iterator it(examples.begin(), examples.end(), long_option), end; it != end; ++it)
        EXPECT_TRUE(in_help.count((*it)[1])) << (*it)[1] << " in an example is no option";
}

TEST_F(Manual, ExitStatusesAndEveryVariableTheSourcesReadAreDocumented) {
    const std::string page = rendered();
    const std::string statuses = section(page, "CÓDIGOS DE SAÍDA");
    for (const char* code : {"0", "1", "2", "130"})
        EXPECT_TRUE(std::regex_search(statuses, std::regex(std::string("(^|\n)\\s*") + code + "\\s")))
            << code << " in " << statuses;

    // Every "MOVELIRA_..." the sources name as a string is a variable read from the environment.
    std::set<std::string> read;
    const std::regex variable("\"(MOVELIRA_[A-Z0-9_]+)\"");
    for (const auto& e : fs::recursive_directory_iterator(test::source_dir() / "src")) {
        const std::string text = test::read_file(e.path());
        for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) read.insert((*it)[1]);
    }
    EXPECT_TRUE(read.count("MOVELIRA_FFMPEG"));
    const std::string environment = section(page, "AMBIENTE");
    std::set<std::string> documented;
    const std::regex name("MOVELIRA_[A-Z0-9_]+");
    for (std::sregex_iterator it(environment.begin(), environment.end(), name), end; it != end; ++it)
        documented.insert(it->str());
    EXPECT_EQ(documented, read) << "each MOVELIRA_* variable the sources read is described once, in kEnvironment of "
                                   "src/cli/manual.cpp";
}

// ---- completion

class Completion : public Manual {
protected:
    void SetUp() override {
        std::ofstream(dir / "movelira-cli.bash") << written("--bash-completion");
        fs::create_directories(dir / "pasta");
        for (const char* f : {"aula.mp4", "B.MOV", "notas.txt", "legendas.srt", "legendas.vtt", "modelo.bin"})
            std::ofstream(dir / f) << "x";
    }

    // What the shell offers for the words typed so far, the last one being completed.
    std::set<std::string> complete(const std::vector<std::string>& words) {
        std::string line = "source movelira-cli.bash; COMP_WORDS=(movelira-cli";
        for (const auto& w : words) line += " '" + w + "'";
        line += "); COMP_CWORD=" + std::to_string(words.size()) +
                "; _movelira_cli; for w in \"${COMPREPLY[@]}\"; do eval \"printf '%s\\n' $w\"; done";
        test::EnvVar utf8("LC_ALL", "C.UTF-8");
        const auto r = run_process({"bash", "-c", "cd '" + dir.path().string() + "' && " + line});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> out;
        std::istringstream lines(r.out);
        for (std::string l; std::getline(lines, l);) out.insert(l);
        return out;
    }
};

TEST_F(Completion, OptionsAndTheChoicesOfEveryChoiceOfTheTable) {
    const auto options = complete({"--"});
    for (const auto& o : help_options()) EXPECT_TRUE(options.count(o)) << o;
    for (const RequestField& f : request_fields()) {
        EXPECT_TRUE(options.count(cli_flag_name(f))) << f.flag;
        if (f.is_switch()) {
            EXPECT_TRUE(options.count(std::string("--no-") + f.flag)) << f.flag;
        }
        if (f.kind != OptionKind::Choice) continue;
        std::set<std::string> expected;
        for (const auto& c : f.choices()) expected.insert(c);
        // A model may also be given as a model file, found through folders;
        // other open choices (an encoding's name) complete only their list.
        if (std::string(f.flag).ends_with("whisper-model")) expected.insert({"modelo.bin", "pasta"});
        EXPECT_EQ(complete({cli_flag_name(f), ""}), expected) << f.flag;
    }
    EXPECT_EQ(complete({"--eq-preset", "po"}), std::set<std::string>({"podcast"}));
    EXPECT_EQ(complete({"--style", "Ne"}), std::set<std::string>({"Neon Pop"}));
    EXPECT_TRUE(complete({"--silence-thresh-db", ""}).empty()) << "a number has nothing to offer";
    EXPECT_EQ(complete({"--progress", ""}), std::set<std::string>({"bar", "json"}));
}

TEST_F(Completion, SubcommandsAndFileNamesByExtension) {
    EXPECT_EQ(complete({"tr"}), std::set<std::string>({"transcribe"}));
    // Input videos in any case, folders, and the subcommands; no other files.
    EXPECT_EQ(complete({""}), std::set<std::string>({"transcribe", "download", "aula.mp4", "B.MOV", "pasta"}));
    EXPECT_EQ(complete({"aula.mp4", "--transcript", ""}),
              std::set<std::string>({"legendas.srt", "legendas.vtt", "pasta"}));
    EXPECT_EQ(complete({"aula.mp4", "-o", ""}), std::set<std::string>({"aula.mp4", "B.MOV", "pasta"}));
    EXPECT_EQ(complete({"--meme-folder", ""}), std::set<std::string>({"pasta"}));

    const auto transcribe = complete({"transcribe", "--"});
    for (const auto& o : help_options({"transcribe"})) EXPECT_TRUE(transcribe.count(o)) << o;
    EXPECT_FALSE(transcribe.count("--silence")) << "a run's options are not the subcommand's";
    const std::vector<std::string> names = model_names();
    std::set<std::string> models(names.begin(), names.end());
    models.insert({"modelo.bin", "pasta"});
    EXPECT_EQ(complete({"transcribe", "--model", ""}), models);
    EXPECT_EQ(complete({"transcribe", "--srt", ""}), std::set<std::string>({"legendas.srt", "pasta"}));
    EXPECT_EQ(complete({"download", "--to", ""}), std::set<std::string>({"pasta"}));
}

}  // namespace
}  // namespace movelira
