// Shared pieces of the window tests: one QApplication for the whole test
// program, dialogs answered by the test, and waiting for queued updates.
#pragma once
#include <QApplication>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/dialogs.hpp"

namespace movelira::test {

// The process's QApplication (offscreen unless a platform was chosen), made
// on first use and kept for the life of the process.
QApplication& qapp();

// Processes events until `done` holds or `limit_ms` have passed; returns `done()`.
bool wait_until(const std::function<bool()>& done, int limit_ms = 120000);

// A real, tiny video (half a second, picture and sound) at `out`: what the
// window accepts when a file is chosen.
void make_tiny_video(const std::filesystem::path& out);

// Processes the events already queued.
void drain_events();

struct DialogCall {
    std::string kind;  // "warning", "error", "information", "open", "save", "folder", "choose"
    QString title;
    QString text;      // message text; for file dialogs the filters
    QString initial;   // save: initial file name
    QString suffix;    // save: default suffix
};

class FakeDialogs : public Dialogs {
public:
    std::vector<DialogCall> calls;
    QString open_answer, save_answer, folder_answer, choose_answer;  // empty: cancelled
    bool question_answer = true;

    void warning(const QString& title, const QString& text) override { calls.push_back({"warning", title, text, {}, {}}); }
    void error(const QString& title, const QString& text) override { calls.push_back({"error", title, text, {}, {}}); }
    void information(const QString& title, const QString& text) override {
        calls.push_back({"information", title, text, {}, {}});
    }
    bool question(const QString& title, const QString& text) override {
        calls.push_back({"question", title, text, {}, {}});
        return question_answer;
    }
    QString open_file(const QString& title, const QString& filters) override {
        calls.push_back({"open", title, filters, {}, {}});
        return open_answer;
    }
    QString save_file(const QString& title, const QString& initial, const QString& filters,
                      const QString& suffix) override {
        calls.push_back({"save", title, filters, initial, suffix});
        return save_answer;
    }
    QString pick_folder(const QString& title) override {
        calls.push_back({"folder", title, {}, {}, {}});
        return folder_answer;
    }
    // The choices are kept, one a line, as the call's `initial`.
    QString choose(const QString& title, const QString& text, const QStringList& items) override {
        calls.push_back({"choose", title, text, items.join('\n'), {}});
        return choose_answer;
    }

    size_t count(const std::string& kind) const {
        size_t n = 0;
        for (const auto& c : calls) n += c.kind == kind;
        return n;
    }
    const DialogCall* last(const std::string& kind) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
};

}  // namespace movelira::test
