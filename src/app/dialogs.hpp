// The dialogs the window opens, behind one small interface so that a caller
// other than a person (a test) can answer them.
#pragma once
#include <QString>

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
};

// The real message boxes and file dialogs, modal over `parent`.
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

private:
    QWidget* parent_;
};

}  // namespace movelira
