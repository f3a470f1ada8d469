/*
 * Each dialog function looks for a preset answer first and opens a real Qt dialog only when there
 * is none. Presets live in file-wide state and are used up by the call that takes them. Message
 * box answers queue in order, while the file name and the text hold one value each, which a later
 * preset replaces.
 */
#include "dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QQueue>

#include <utility>

namespace qv::ui {

namespace {

// Only the GUI thread shows dialogs, so these need no lock.
QQueue<QMessageBox::StandardButton> g_nextAnswers;
bool g_recording = false;
QStringList g_recorded;
std::optional<QString> g_nextFileName;
// A separate flag, because an empty g_nextInput already stands for a preset cancel.
bool g_inputAnswered = false;
std::optional<QString> g_nextInput;

}  // namespace

QMessageBox::StandardButton MessageBox::critical(QWidget* parent, const QString& title,
                                                 const QString& text) {
    // Recorded before the queue is checked, so preset and shown boxes both leave their text.
    if (g_recording)
        g_recorded << text;
    if (!g_nextAnswers.isEmpty())
        return g_nextAnswers.dequeue();

    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setObjectName("ErrorBox");
    box.setWindowModality(Qt::ApplicationModal);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton answer) {
    g_nextAnswers.enqueue(answer);
}

void MessageBox::clearNextAnswers() {
    g_nextAnswers.clear();
}

void MessageBox::setRecording(bool on) {
    // Switching recording off keeps the texts gathered so far.
    g_recording = on;
}

QStringList MessageBox::recordedTexts() {
    return g_recorded;
}

void MessageBox::clearRecordedTexts() {
    g_recorded.clear();
}

std::optional<QString> FileDialog::chooseFile(QFileDialog* dialog) {
    if (g_nextFileName) {
        const QString name = *g_nextFileName;
        // Reset before either return, so a preset cancel is used up as well.
        g_nextFileName.reset();
        if (name.isEmpty())
            return std::nullopt;
        return name;
    }
    if (dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty())
        return std::nullopt;
    return files.first();
}

void FileDialog::setNextFileName(const QString& fileName) {
    g_nextFileName = fileName;
}

std::optional<QString> InputDialog::getText(QWidget* parent, const QString& title,
                                            const QString& label, const QString& text) {
    if (g_inputAnswered) {
        g_inputAnswered = false;
        return std::exchange(g_nextInput, std::nullopt);
    }
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    // An accepted empty line and a cancel both give an empty string; only ok tells them apart.
    if (!ok)
        return std::nullopt;
    return typed;
}

void InputDialog::setNextAnswer(const std::optional<QString>& answer) {
    g_inputAnswered = true;
    g_nextInput = answer;
}

}  // namespace qv::ui
