// The window's modal dialogs, behind small seams so tests can answer them
// without a person: a preset answer for the next message box, a preset file
// name (or a cancel) for the next file dialog, a preset text (or a cancel)
// for the next text question, and a record of every message box text.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <optional>

class QFileDialog;
class QWidget;

namespace qv::ui {

class MessageBox {
  public:
    // A modal error box with one OK button; returns when it is closed.
    static QMessageBox::StandardButton critical(QWidget* parent, const QString& title,
                                                const QString& text);

    // Tests: the next box is answered with `answer` at once, without being
    // shown. Answers queue up, one per box.
    static void setNextAnswer(QMessageBox::StandardButton answer);
    // Tests: drops the queued answers.
    static void clearNextAnswers();

    // Tests: every box text from now on (shown or answered) is recorded.
    static void setRecording(bool on);
    static QStringList recordedTexts();
    static void clearRecordedTexts();
};

class FileDialog {
  public:
    // Shows the dialog modally; the chosen file's full name, or nothing on
    // cancel.
    static std::optional<QString> chooseFile(QFileDialog* dialog);

    // Tests: the next dialog is not shown and yields `fileName`; an empty name
    // stands for cancel.
    static void setNextFileName(const QString& fileName);
};

class InputDialog {
  public:
    // Asks for one line of text, starting with `text`: what was typed, or
    // nothing on cancel.
    static std::optional<QString> getText(QWidget* parent, const QString& title,
                                          const QString& label, const QString& text);

    // Tests: the next question is not shown and yields `answer` (nothing:
    // cancel). Each call answers one question.
    static void setNextAnswer(const std::optional<QString>& answer);
};

}  // namespace qv::ui
