// The dialogs the window opens, behind one small interface so that a caller
// other than a person (a test) can answer them.
#pragma once
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

class QWidget;

namespace movelira {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void warning(const QString& title, const QString& text) = 0;
    virtual void error(const QString& title, const QString& text) = 0;
    virtual void information(const QString& title, const QString& text) = 0;
    // A yes/no question; true for yes.
    virtual bool question(const QString& title, const QString& text) = 0;
    // Each returns the chosen path, or an empty text when cancelled.
    // `filters` are Qt name filters separated by ";;".
    virtual QString open_file(const QString& title, const QString& filters) = 0;
    virtual QString save_file(const QString& title, const QString& initial_name, const QString& filters,
                              const QString& default_suffix) = 0;
    virtual QString pick_folder(const QString& title) = 0;
    // One of `items`, or an empty text when cancelled.
    virtual QString choose(const QString& title, const QString& text, const QStringList& items) = 0;

    // Several files at once; empty when cancelled.
    virtual QStringList open_files(const QString& title, const QString& filters) {
        const QString one = open_file(title, filters);
        return one.isEmpty() ? QStringList() : QStringList{one};
    }
    // An error told in Portuguese, with the raw text behind it to unfold.
    virtual void error_with_details(const QString& title, const QString& text, const QString& details) {
        (void)details;
        error(title, text);
    }
    // The desktop could not open a file: `text` says so, `path` is the file's
    // full path, shown to copy.
    virtual void cannot_open(const QString& text, const QString& path) {
        warning("Não foi possível abrir", text + "\n" + path);
    }
    // The end of a run: `text` in plain words, the same as `rows` (a small
    // table: name, figures) and the made `file`; returns the choice made:
    // none, open the video, show its folder.
    enum class DoneChoice { Close, OpenVideo, ShowFolder };
    virtual DoneChoice done(const QString& title, const QString& text,
                            const std::vector<std::pair<QString, QString>>& rows, const QString& file) {
        (void)rows;
        (void)file;
        information(title, text);
        return DoneChoice::Close;
    }
};

// The real message boxes and file dialogs, modal over `parent`. Every file
// and folder dialog opens in the folder of the last file or folder chosen in
// any of them while the program runs.
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent) : parent_(parent) {}
    void warning(const QString& title, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    void information(const QString& title, const QString& text) override;
    bool question(const QString& title, const QString& text) override;
    QString open_file(const QString& title, const QString& filters) override;
    QString save_file(const QString& title, const QString& initial_name, const QString& filters,
                      const QString& default_suffix) override;
    QString pick_folder(const QString& title) override;
    QString choose(const QString& title, const QString& text, const QStringList& items) override;
    QStringList open_files(const QString& title, const QString& filters) override;
    void error_with_details(const QString& title, const QString& text, const QString& details) override;
    void cannot_open(const QString& text, const QString& path) override;
    DoneChoice done(const QString& title, const QString& text,
                    const std::vector<std::pair<QString, QString>>& rows, const QString& file) override;

private:
    void remember(const QString& path, bool is_folder);
    QWidget* parent_;
    QString folder_;  // empty until something is chosen: the dialogs' own start
};

}  // namespace movelira
