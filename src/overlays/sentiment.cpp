/*
 * Scores a sentence against keyword lists and serves the emoji and meme tags for the label that
 * wins. The label is the key that links the three tables, so a renamed emotion must change in each
 * of them and in the planner's set of strong emotions. The lookups differ on a label without a
 * row: the emoji lookup falls back to "neutral", the tag lookup to an empty list.
 */
#include "overlays/sentiment.hpp"

#include <QString>

#include "overlays/random_choice.hpp"

namespace movelira {

// Only the text is lower-cased before the search, so a keyword with a capital letter would never
// match. Keywords that contain one another add up: "kkkkk" scores 3 for "funny". One listed in two
// rows counts for both, so "bora" alone ties "success" with "excited", and "success" wins as the
// earlier row.
const EmotionTable EMOTION_KEYWORDS = {
    {"funny",
     {"kkk", "kkkk", "kkkkk", "hahaha", "hehe", "lol", "lmao", "rsrs", "rsrsrs", "engraçado", "piada",
      "brincadeira", "bizarro", "ridículo", "absurdo", "funny", "hilarious", "weird", "crazy", "meme", "ahahah"}},
    {"surprised",
     {"nossa", "caramba", "nossa senhora", "não acredito", "meu deus", "inacreditável", "impressionante",
      "surreal", "que isso", "como assim", "sério", "de verdade", "wow", "whoa", "oh my god", "omg", "what the",
      "surprising", "unbelievable", "amazing", "que", "que coisa"}},
    {"error",
     {"erro", "errou", "bug", "falhou", "não funcionou", "quebrou", "problema", "deu errado", "travou", "crash",
      "error", "failed", "broke", "not working", "issue", "broken", "wrong", "incorrect", "não tá", "não está",
      "parou"}},
    {"success",
     {"funcionou", "deu certo", "consegui", "perfeito", "ótimo", "excelente", "incrível", "funcionando",
      "sucesso", "bora", "yes", "yeah", "worked", "perfect", "great", "awesome", "nice", "it works", "finalmente",
      "finally", "deu", "conseguimos", "pronto", "acabou", "rodando"}},
    {"confused",
     {"não entendo", "confuso", "hmm", "não sei", "talvez", "hm", "confused", "what", "huh", "idk", "not sure",
      "why", "como", "espera", "wait", "pera", "como assim", "que sentido", "entender"}},
    {"excited",
     {"vamos", "bora", "demais", "uau", "top", "legal", "massa", "dahora", "let's go", "lets go", "excited",
      "hyped", "incredible", "fire", "olha", "veja", "veja só", "olha só", "mostrando", "agora vou", "chegou",
      "chegamos", "aqui", "novo"}},
    {"frustrated",
     {"droga", "inferno", "que raiva", "irritante", "frustrado", "frustrating", "annoying", "damn", "ugh", "argh",
      "not again", "de novo", "outra vez", "mais uma vez", "sempre", "nunca funciona"}},
};

// The "neutral" row must stay and no row may be empty, since get_emoji_for_emotion relies on both.
const EmotionTable EMOTION_TO_EMOJI = {
    {"funny", {"\U0001F602", "\U0001F923", "\U0001F604", "\U0001F606"}},
    {"surprised", {"\U0001F631", "\U0001F62E", "\U0001F92F", "\U0001F632"}},
    {"error", {"\U0001F480", "\U0001F635", "\U0001F926", "\u274C"}},
    {"success", {"\U0001F389", "\u2705", "\U0001F525", "\U0001F3C6"}},
    {"confused", {"\U0001F914", "\U0001F615", "\u2753", "\U0001F9D0"}},
    {"excited", {"\U0001F680", "\u26A1", "\U0001F525", "\U0001F3AF"}},
    {"frustrated", {"\U0001F624", "\U0001F620", "\U0001F4A2", "\U0001F92C"}},
    {"neutral", {"\U0001F4AC", "\u25B6\uFE0F", "\U0001F4FA", "\U0001F3AC"}},
};

// Tags are compared with lower-cased file names, so they must be lower-case too.
const EmotionTable EMOTION_TO_MEME_TAGS = {
    {"funny", {"funny", "haha", "lol", "meme", "laugh"}},
    {"surprised", {"surprised", "wow", "reaction", "pikachu", "shocked"}},
    {"error", {"error", "bug", "fail", "fine", "sad", "dead"}},
    {"success", {"success", "win", "victory", "nice", "yes", "poggers"}},
    {"confused", {"confused", "what", "huh", "thinking", "wait"}},
    {"excited", {"excited", "hype", "fire", "goat", "lets_go"}},
    {"frustrated", {"angry", "frustrated", "rage", "no", "argh"}},
};

namespace {

// The pointer leads into the table itself and stays valid because the tables are constants that
// live as long as the program.
const std::vector<std::string>* row_of(const EmotionTable& table, std::string_view label) {
    for (const auto& [name, row] : table)
        if (name == label) return &row;
    return nullptr;
}

}  // namespace

std::string detect_emotion(std::string_view text) {
    // Full Unicode case mapping (so "NÃO" becomes "não"); nothing else is touched.
    const QString folded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower();
    // Holds the bytes that the view below points into, so it must live until the scoring ends.
    const QByteArray bytes = folded.toUtf8();
    const std::string_view lowered(bytes.constData(), static_cast<size_t>(bytes.size()));

    std::string best = "neutral";
    int best_score = 0;
    for (const auto& [emotion, keywords] : EMOTION_KEYWORDS) {
        int score = 0;
        // Each keyword counts once however often it occurs: "bug bug" scores 1 for "error".
        for (const auto& keyword : keywords)
            if (lowered.find(keyword) != std::string_view::npos) ++score;
        if (score > best_score) {  // strictly greater: ties stay with the earlier row
            best_score = score;
            best = emotion;
        }
    }
    return best;
}

std::string get_emoji_for_emotion(std::string_view emotion) {
    const auto* row = row_of(EMOTION_TO_EMOJI, emotion);
    if (!row) row = row_of(EMOTION_TO_EMOJI, "neutral");
    return (*row)[random_index(row->size())];
}

const std::vector<std::string>& get_meme_tags_for_emotion(std::string_view emotion) {
    // Static, because the function returns a reference that must outlive the call.
    static const std::vector<std::string> none;
    const auto* row = row_of(EMOTION_TO_MEME_TAGS, emotion);
    return row ? *row : none;
}

}  // namespace movelira
