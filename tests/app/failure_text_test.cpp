// What a failure says to a person: Portuguese, with the tool's or the
// library's own English kept for the details box.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/run_support.hpp"
#include "media/tool_failure.hpp"
#include "pipeline/pipeline.hpp"

namespace movelira {
namespace {

// No exception is thrown here: each one is built and passed to failure_text() as a std::exception,
// so the wording has to come from its dynamic type. The English must be absent from the message
// and present in the details, which shows it was moved there and not lost.
TEST(FailureText, ToolsAndLibraryWordsBecomePortuguese) {
    struct Case {
        const char* name;
        // Returning a pointer to the base lets one table hold exceptions of different classes
        // whole; kept as std::exception values they would be sliced and lose what the derived
        // classes add.
        std::function<std::unique_ptr<std::exception>()> make;
        const char* says;
        const char* english;  // the raw words, only in the details
    };
    const Case cases[] = {
        {"stage", [] { return std::make_unique<StageFailure>("Gravação do vídeo", "/v/aula.mp4",
                                                             "moov atom not found", 1,
                                                             std::vector<std::string>{"ffmpeg"},
                                                             "moov atom not found\nInvalid data found"); },
         "A etapa \"Gravação do vídeo\" falhou", "Invalid data found"},
        {"tool", [] { return std::make_unique<ToolFailure>(8, std::vector<std::string>{"ffmpeg", "-i", "x"}, "",
                                                           "Conversion failed!"); },
         "Uma ferramenta externa falhou (código 8)", "ffmpeg"},
        {"file", [] { return std::make_unique<std::filesystem::filesystem_error>(
                          "cannot create directory", std::filesystem::path("/somente/leitura/saida.mp4"),
                          std::make_error_code(std::errc::permission_denied)); },
         "Não foi possível ler ou gravar o arquivo saida.mp4", "cannot create directory"},
        {"unreadable input", [] { return std::make_unique<RequestError>(
                                      "O FFmpeg não consegue ler o vídeo \"falso.mp4\": moov atom not found"); },
         "não é um vídeo que o programa consiga ler", "moov atom"},
    };
    for (const Case& c : cases) {
        const auto e = c.make();
        QString details;
        const QString text = failure_text(*e, &details);
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.says))) << c.name << ": " << text.toStdString();
        // The search is case sensitive, so the tool case bars the lower-case command name from the
        // message, not the word written in capitals.
        EXPECT_FALSE(text.contains(QString::fromUtf8(c.english))) << c.name << ": " << text.toStdString();
        EXPECT_TRUE(details.contains(QString::fromUtf8(c.english))) << c.name << ": " << details.toStdString();
    }
    // Our own Portuguese texts pass as they are.
    const std::runtime_error own("Nenhuma fala detectada no vídeo.");
    // A new string, so that details left by the last table case cannot hide whether this call
    // wrote any. A plain runtime_error has no English to set aside and must leave it empty.
    QString details;
    EXPECT_EQ(failure_text(own, &details), "Nenhuma fala detectada no vídeo.");
    EXPECT_TRUE(details.isEmpty());
}

}  // namespace
}  // namespace movelira
