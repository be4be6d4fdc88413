#include "app/dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>

namespace movelira {

void QtDialogs::warning(const QString& title, const QString& text) { QMessageBox::warning(parent_, title, text); }

bool QtDialogs::question(const QString& title, const QString& text) {
    return QMessageBox::question(parent_, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void QtDialogs::error(const QString& title, const QString& text) { QMessageBox::critical(parent_, title, text); }

void QtDialogs::information(const QString& title, const QString& text) {
    QMessageBox::information(parent_, title, text);
}

QString QtDialogs::open_file(const QString& title, const QString& filters) {
    return QFileDialog::getOpenFileName(parent_, title, QString(), filters);
}

QString QtDialogs::save_file(const QString& title, const QString& initial_name, const QString& filters,
                             const QString& default_suffix) {
    QFileDialog dialog(parent_, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters.split(";;"));
    dialog.setDefaultSuffix(default_suffix);
    dialog.selectFile(initial_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QString QtDialogs::pick_folder(const QString& title) { return QFileDialog::getExistingDirectory(parent_, title); }

}  // namespace movelira
