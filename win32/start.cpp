/*
 * Converts the command line to UTF-8, parses it, and either answers with a message box or loads
 * the driver, builds the form and serves its messages. The form is a local of the run function, so
 * it outlives the message loop and is destroyed on return.
 */
#include "start.h"

#include <shellapi.h>

#include "dialogs.h"
#include "form1.h"
#include "form_controller.h"
#include "front.h"
#include "unicode.h"
#include "window_options.h"

namespace qv::win32 {

std::vector<std::wstring> CommandLineArguments() {
    std::vector<std::wstring> arguments;
    int count = 0;
    // The strings and their pointers share one block, so each is copied before the single
    // LocalFree. On failure the list stays empty.
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) arguments.emplace_back(argv[i]);
        LocalFree(argv);
    }
    return arguments;
}

int MessageLoop(HWND form) {
    MSG message;
    // WM_QUIT yields 0 and an error -1; testing for more than 0 ends the loop on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // A true result means the message was already translated and dispatched, so it must not go
        // on below. IsWindow covers messages that arrive after the form is destroyed.
        if (form && IsWindow(form) && IsDialogMessageW(form, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return int(message.wParam);
}

int RunWindowProgram(HINSTANCE instance, const std::vector<std::wstring>& arguments, int show) {
    // The arguments, paths in the options and the file included, go on as
    // UTF-8, so a name in any script reaches the file it names.
    std::vector<std::string> utf8;
    for (const std::wstring& argument : arguments)
        utf8.push_back(platform::Utf8FromWideLossy(argument));
    // Keeps the program's place filled when the arguments could not be had.
    if (utf8.empty())
        utf8.push_back("quorvane");
    const qv::app::WindowCommandLine command = qv::app::ParseWindowCommandLine(utf8);
    const std::wstring title = platform::WideFromUtf8Lossy(qv::app::kStartBoxTitle);
    switch (command.outcome) {
        case qv::app::WindowCommandLine::Outcome::ShowHelp:
        case qv::app::WindowCommandLine::Outcome::ShowVersion:
            MessageBoxes::Show(nullptr, platform::WideFromUtf8Lossy(command.text), title,
                               MB_OK | MB_ICONINFORMATION);
            return 0;
        case qv::app::WindowCommandLine::Outcome::Error:
            MessageBoxes::Show(nullptr,
                               platform::WideFromUtf8Lossy("quorvane: " + command.text +
                                                           "\nTry 'quorvane --help'."),
                               title, MB_OK | MB_ICONERROR);
            return 2;
        case qv::app::WindowCommandLine::Outcome::Run:
            break;
    }

    // Loaded before the window exists, because its creation lists the modules.
    const qv::Expected<qv::app::LoadedDriver> loaded = qv::app::LoadWindowDriver(command.options);
    // A failed load still opens the window, with a default LoadedDriver; its text is shown once
    // the window is up.
    const qv::app::LoadedDriver driver = loaded ? *loaded : qv::app::LoadedDriver();
    const std::string driverProblem = loaded ? std::string() : loaded.failure().text;

    TForm1 form1(instance, driver.driver, command.options.run);
    if (!form1.Handle()) {
        MessageBoxes::Show(nullptr, L"The window could not be created.", title,
                           MB_OK | MB_ICONERROR);
        return 1;
    }
    if (!command.options.file.empty())
        form1.FileNamedAtStart(platform::WideFromUtf8Lossy(command.options.file));
    // Must come before the loop, which otherwise would not end with the window.
    form1.SetMainWindow(true);
    ShowWindow(form1.Handle(), show);
    UpdateWindow(form1.Handle());
    // Once, at start; the window stays usable with an empty list.
    std::string startProblem = driverProblem;
    // The USB listing is asked about only when the driver loaded, so at most one problem is shown.
    if (startProblem.empty())
        startProblem = qv::app::UsbListingProblem(driver);
    if (!startProblem.empty())
        MessageBoxes::Show(form1.Handle(), platform::WideFromUtf8Lossy(startProblem), title,
                           MB_OK | MB_ICONERROR);
    return MessageLoop(form1.Handle());
}

}  // namespace qv::win32
