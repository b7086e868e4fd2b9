// trv3e panel --png FILE: opens the ASIO driver's control panel as a host does and keeps
// a picture of it, then closes it with CANCEL (nothing is changed).
#include <host/asio/asio_host.h>
#include <platform/dialogs.h>
#include <platform/machine.h>
#include <platform/user_process.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "arguments.h"
#include "output.h"
#include "panel_render.h"
#include "session.h"

// Declared in commands.h, which brings the port class's kernel IUnknown with it; this
// file speaks user-mode COM.
int runPanel(const Arguments& arguments);

// The PNG target is checked before the session starts, so a bad path fails before any driver work;
// the picture itself is written only after the session has finished and its verifier lines are
// collected.
int runPanel(const Arguments& arguments)
{
    const std::string png = arguments.get("png");
    if (png.empty()) {
        throw UsageError("panel needs --png FILE");
    }
    checkOutputWritable(arguments, "png");
    std::unique_ptr<DriverSession> session = startSession(arguments);
    std::string failure;
    std::optional<platform::ui::DialogView> shown;
    {
        platform::UserProcess process;
        platform::ProcessScope scope(process);
        CoInitialize(nullptr);
        host::AsioHost host;
        CLSID clsid{};
        bool found = false;
        if (host::registerAsioServer(TRV_ASIO_DRIVER_PATH) == 0) {
            // There is no break, so if several installed drivers carry this name, the last one's
            // CLSID is used.
            for (const host::InstalledAsioDriver& driver : host::installedAsioDrivers()) {
                if (driver.name == "ASIO driver for VURO TRV-3E") {
                    clsid = driver.clsid;
                    found = true;
                }
            }
        }
        IASIO* driver = nullptr;
        // Stops at the first failing step, so later steps run only on a created driver; each
        // failure leaves shown empty and sets the message printed below.
        if (!found || FAILED(host.create(clsid)) || (driver = host.driver()) == nullptr) {
            failure = "the ASIO driver could not be installed and created";
        } else if (driver->init(nullptr) != ASIOTrue) {
            failure = "init found no device with the private low-latency interface";
        } else {
            std::atomic<bool> attached{false};
            std::atomic<bool> closed{false};
            // controlPanel does not return while its dialog is open, so it runs on its own
            // attached thread while this thread finds, captures and cancels the dialog.
            std::thread ui([&] {
                platform::ThreadAttachment attachment("host ui");
                platform::ProcessScope uiScope(process);
                attached = true;
                driver->controlPanel();
                closed = true;
            });
            // Waiting for the attachment keeps waitForDialog from starting before the UI thread
            // exists.
            while (!attached) {
                std::this_thread::yield();
            }
            HWND dialog = platform::ui::waitForDialog(1000);
            shown = dialog != nullptr ? platform::ui::describe(dialog) : std::nullopt;
            if (!shown) {
                failure = "the control panel did not open";
            }
            if (dialog != nullptr) {
                platform::ui::pressButton(dialog, IDCANCEL);
            }
            // Advances the machine one millisecond at a time until controlPanel has returned, then
            // joins the thread.
            while (!closed) {
                platform::Machine::current().runFor(platform::kMillisecond);
            }
            ui.join();
        }
    }
    // Runs after the block's end has destroyed the host and the process scope.
    CoUninitialize();
    std::vector<std::string> verifier;
    session->finish(&verifier);
    if (shown) {
        if (!writePng(png, renderDialog(*shown))) {
            throw RunError("could not write " + png);
        }
        std::cout << "control panel \"" << shown->title << "\" (" << shown->controls.size() << " controls) written to "
                  << png << "\n";
        for (const platform::ui::ControlView& control : shown->controls) {
            // Only combo boxes are listed, each with its selected entry, or "(none)" when its
            // selection is negative.
            if (control.kind == platform::ui::ControlKind::ComboBox) {
                std::cout << "  combo " << control.id << ": "
                          << (control.selection >= 0 ? control.items[static_cast<std::size_t>(control.selection)]
                                                     : std::string("(none)"))
                          << " of " << control.items.size() << " entries\n";
            }
        }
    } else {
        std::cout << "panel: " << failure << "\n";
    }
    for (const std::string& line : verifier) {
        std::cout << "verifier: " << line << "\n";
    }
    // Returns 0 only when the panel was captured and the verifier reported nothing.
    return shown && verifier.empty() ? 0 : 1;
}
