/*
 * Shows the application's messages, questions and file pickers as modal Qt dialogs, so each call
 * blocks until the user answers. The file and folder pickers share folder_: they open there, and a
 * successful choice moves it through remember. Cancelling a picker or a list gives an empty result
 * and leaves folder_ alone, so callers test for empty.
 */
#include "app/dialogs.hpp"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace movelira {

void QtDialogs::warning(const QString& title, const QString& text) { QMessageBox::warning(parent_, title, text); }

// No is the default button, so pressing Enter, like dismissing the box, gives false; only a click
// on Yes or its keyboard equivalent gives true.
bool QtDialogs::question(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void QtDialogs::error(const QString& title, const QString& text) { QMessageBox::critical(parent_, title, text); }

void QtDialogs::information(const QString& title, const QString& text) {
    QMessageBox::information(parent_, title, text);
}

void QtDialogs::remember(const QString& path, bool is_folder) {
    // An empty path means a cancelled dialog and keeps the previous folder. A file such as
    // /a/b/c.mp4 stores /a/b, while a chosen folder is stored itself.
    if (!path.isEmpty()) folder_ = is_folder ? path : QFileInfo(path).absolutePath();
}

QString QtDialogs::open_file(const QString& title, const QString& filters) {
    const QString chosen = QFileDialog::getOpenFileName(parent_, title, folder_, filters);
    remember(chosen, false);
    return chosen;
}

QStringList QtDialogs::open_files(const QString& title, const QString& filters) {
    const QStringList chosen = QFileDialog::getOpenFileNames(parent_, title, folder_, filters);
    // front() needs a non-empty list, so cancelling must be ruled out first. The first file alone
    // decides the next starting folder.
    if (!chosen.isEmpty()) remember(chosen.front(), false);
    return chosen;
}

// Builds the dialog by hand because the static save call takes no default suffix. With the suffix
// "mp4", a typed name "clip" comes back as "clip.mp4".
QString QtDialogs::save_file(const QString& title, const QString& initial_name, const QString& filters,
                             const QString& default_suffix) {
    QFileDialog dialog(parent_, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Splitting on ";;" lets callers pass filters in the same form as for open_file.
    dialog.setNameFilters(filters.split(";;"));
    dialog.setDefaultSuffix(default_suffix);
    if (!folder_.isEmpty()) dialog.setDirectory(folder_);
    dialog.selectFile(initial_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    remember(dialog.selectedFiles().first(), false);
    return dialog.selectedFiles().first();
}

QString QtDialogs::pick_folder(const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(parent_, title, folder_);
    remember(chosen, true);
    return chosen;
}

QString QtDialogs::choose(const QString& title, const QString& text, const QStringList& items) {
    bool ok = false;
    const QString item = QInputDialog::getItem(parent_, title, text, items, 0, false, &ok);
    // On cancel getItem still returns the preselected item, so only ok tells a choice from a
    // cancel.
    return ok ? item : QString();
}

void QtDialogs::error_with_details(const QString& title, const QString& text, const QString& details) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent_);
    // Details add an expandable section with its own button, so they are set only when there is
    // something to show.
    if (!details.isEmpty()) box.setDetailedText(details);
    box.exec();
}

void QtDialogs::cannot_open(const QString& text, const QString& path) {
    QMessageBox box(QMessageBox::Warning, "Não foi possível abrir", text + "\n" + path, QMessageBox::Ok, parent_);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* copy = box.addButton("Copiar caminho", QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    // Any button closes the box, so the copy is made afterwards, by checking which one was
    // clicked.
    if (box.clickedButton() == copy) QGuiApplication::clipboard()->setText(path);
}

// Shows the finished run's figures and file, and returns what the user wants next. The text
// argument is ignored here; rows carry the figures.
Dialogs::DoneChoice QtDialogs::done(const QString& title, const QString& text,
                                    const std::vector<std::pair<QString, QString>>& rows, const QString& file) {
    (void)text;
    // The dialog lives on the stack and owns its labels, layouts and buttons, which go with it on
    // return.
    QDialog dialog(parent_);
    dialog.setWindowTitle(title);
    auto* column = new QVBoxLayout(&dialog);
    // The figures in a table of their own, one row per stage: a value is
    // never broken across lines.
    auto* table = new QGridLayout;
    table->setHorizontalSpacing(16);
    table->setVerticalSpacing(4);
    int row = 0;
    for (const auto& [name, value] : rows) {
        auto* n = new QLabel(name, &dialog);
        auto* v = new QLabel(value, &dialog);
        v->setWordWrap(false);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        table->addWidget(n, row, 0, Qt::AlignLeft | Qt::AlignTop);
        table->addWidget(v, row, 1, Qt::AlignLeft | Qt::AlignTop);
        ++row;
    }
    column->addLayout(table);
    auto* where = new QLabel("Arquivo:\n" + file, &dialog);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(where);
    auto* buttons = new QDialogButtonBox(&dialog);
    // Both action buttons have the same role, so the box's accepted signal could not tell them
    // apart; each gets its own clicked handler below.
    QPushButton* open = buttons->addButton("Abrir vídeo", QDialogButtonBox::AcceptRole);
    QPushButton* folder = buttons->addButton("Mostrar na pasta", QDialogButtonBox::AcceptRole);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setDefault(true);
    column->addWidget(buttons);
    // Starting from Close covers Escape and the window's close button, which set no choice.
    DoneChoice choice = DoneChoice::Close;
    // Capturing locals by reference works because exec() below keeps this function running while
    // the buttons can be clicked.
    QObject::connect(open, &QPushButton::clicked, &dialog, [&] { choice = DoneChoice::OpenVideo; dialog.accept(); });
    QObject::connect(folder, &QPushButton::clicked, &dialog, [&] { choice = DoneChoice::ShowFolder; dialog.accept(); });
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    dialog.exec();
    return choice;
}

}  // namespace movelira
