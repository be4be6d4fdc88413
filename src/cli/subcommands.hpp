// The subcommands besides a run: quick transcription and meme downloads.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "cli/progress_bar.hpp"
#include "library/download.hpp"

namespace movelira::cli {

struct TranscribeArgs {
    std::string media;
    std::string model = "base";
    std::string language = "auto";
    bool no_fallback = false;
    bool words = false;
    std::string prompt;
    bool translate = false;
    // When empty, no subtitle file is written.
    std::string srt;
    bool json = false;
    ProgressBar::Mode progress = ProgressBar::Mode::bar;
};

// Returns 0, 1 for a failed transcription, 2 for a bad path, language or model, and 130 when
// cancelled.
int run_transcribe_command(const TranscribeArgs& a);

// May end the program by the recorded signal instead of returning.
int run_download_command(const std::vector<std::string>& urls, const std::filesystem::path& folder,
                         const DownloadSettings& settings);

}  // namespace movelira::cli
