// The control panel: the dialog its template builds with the device's settings, what OK and
// Cancel send, and the selections following a change another client makes.
#include "asio_driver_fixture.h"

#include <platform/dialogs.h>

namespace trvtest {
namespace {

using platform::ui::ControlKind;
using platform::ui::ControlView;
using platform::ui::DialogView;

// Drives the driver's control panel dialog and checks its layout, its two combo boxes and what its
// buttons send to the kernel. SetUp opens the driver and a second process, watcher_, that
// registers a notify event. withPanel opens the panel on the host thread, hands the dialog to a
// test lambda and returns once it closes. The watcher's queries read the sample type and latency
// index the kernel holds, and polling its event shows whether a set request arrived. Combo 1001
// lists bit depths and combo 1002 lists latencies, and tests pick entries by index.
class AsioPanel : public AsioDriverTest {
protected:
    // A device with 16- and 24-bit formats, the driver open, and a second client that
    // watches for settings changes.
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        // Subslots of 2 and 3 bytes give the two bit-depth entries the tests choose between.
        start({EngineSpec{.subslotBytes = {2, 3}}});
        driver_ = openDriver();
        watcher_ = &app();
        // notify_ belongs to the watcher's process, so a change made from the panel or another
        // client can signal it.
        notify_ = watcher_->createEvent();
        ASSERT_EQ(watcher_->sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, notify_).status, STATUS_SUCCESS);
    }

    // Opens the panel on the host's UI thread, lets `user` act on it, and waits until it closed.
    void withPanel(const std::function<void(HWND)>& user)
    {
        // controlPanel runs on the host thread while the second function waits up to 1000 ms for
        // the dialog and acts on it. Each lambda ends by pressing a button, so the panel closes
        // and controlPanel can return ASE_OK.
        onHostThread([&] { EXPECT_EQ(driver_->controlPanel(), ASE_OK); },
                     [&] {
                         HWND dialog = platform::ui::waitForDialog(1000);
                         ASSERT_NE(dialog, nullptr);
                         user(dialog);
                     });
    }
    static const ControlView* control(const DialogView& view, int id)
    {
        for (const ControlView& c : view.controls) {
            if (c.id == id) {
                return &c;
            }
        }
        // An unknown id gives nullptr. selection dereferences the result, so it is only for ids
        // the dialog has.
        return nullptr;
    }
    int selection(HWND dialog, int id) { return control(*platform::ui::describe(dialog), id)->selection; }
    // Read through the watcher rather than the panel, so the value is what the kernel holds.
    ULONG sampleType() { return watcher_->query<AsioSampleTypes>(IOCTL_ASIO_GET_SAMPLE_TYPES).current; }
    ULONG latency() { return watcher_->query<AsioLatencyList>(IOCTL_ASIO_GET_LATENCY_LIST).current; }

    IASIO* driver_ = nullptr;
    AsioApp* watcher_ = nullptr;
    HANDLE notify_ = nullptr;
};

TEST_F(AsioPanel, ShowsItsTemplateWithTheDeviceSettings)
{
    withPanel([&](HWND dialog) {
        std::optional<DialogView> view = platform::ui::describe(dialog);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->title, "ASIO Control Panel");
        EXPECT_EQ(view->font, "MS Sans Serif");
        EXPECT_EQ(view->fontSize, 8);
        EXPECT_EQ(view->width, 110);
        EXPECT_EQ(view->height, 140);
        struct Expected {
            int id;
            ControlKind kind;
            const char* text;
            int x, y, width, height;
        };
        const Expected expected[] = {
            {IDOK, ControlKind::DefaultButton, "OK", 15, 121, 35, 14},
            {IDCANCEL, ControlKind::Button, "CANCEL", 60, 121, 35, 14},
            {1001, ControlKind::ComboBox, "", 51, 49, 48, 100},
            {1002, ControlKind::ComboBox, "", 51, 79, 48, 100},
        };
        for (const Expected& e : expected) {
            const ControlView* c = control(*view, e.id);
            ASSERT_NE(c, nullptr) << e.id;
            EXPECT_EQ(c->kind, e.kind) << e.id;
            EXPECT_EQ(c->text, e.text) << e.id;
            EXPECT_EQ((std::vector<int>{c->x, c->y, c->width, c->height}),
                      (std::vector<int>{e.x, e.y, e.width, e.height}))
                << e.id;
            EXPECT_TRUE(c->enabled) << e.id;
        }
        std::vector<std::string> texts;
        for (const ControlView& c : view->controls) {
            // Only static texts and pictures are collected, in the order the dialog lists them.
            if (c.kind == ControlKind::Text || c.kind == ControlKind::Picture) {
                texts.push_back(c.text);
            }
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"102", "Bit-Depth :", "Latency :"}));
        EXPECT_EQ(control(*view, 1001)->items, (std::vector<std::string>{"16/16 Bits", "24/24 Bits"}));
        EXPECT_EQ(control(*view, 1002)->items, (std::vector<std::string>{" 2 ms", " 4 ms", " 6 ms", " 8 ms", "10 ms",
                                                                         "20 ms", "30 ms", "40 ms", "50 ms"}));
        EXPECT_EQ(control(*view, 1001)->selection, 0);
        // The latency selection must equal the index the kernel reports, so list position and
        // latency index share one numbering.
        EXPECT_EQ(control(*view, 1002)->selection, static_cast<int>(latency()));
        EXPECT_TRUE(platform::ui::pressButton(dialog, IDCANCEL));
    });
}

TEST_F(AsioPanel, OkSendsOnlyChangesAndCancelNeverSends)
{
    // Baseline values read once. Every case's expectations are stated against them.
    const ULONG type = sampleType();
    const ULONG index = latency();
    struct Case {
        const char* name;
        int bitDepth;  // combo entry to choose, -1: leave
        int latency;
        int button;
        ULONG expectedType;
        ULONG expectedLatency;
    };
    const Case cases[] = {
        {"OK without changes", -1, -1, IDOK, type, index},
        {"Cancel after choosing", 1, 2, IDCANCEL, type, index},
        {"OK after choosing", 1, 2, IDOK, ASIO_SAMPLE_TYPE_INT24, 2},
    };
    // Cases run in order, and the only changing case is last, so earlier cases still compare with
    // an unchanged baseline.
    for (const Case& c : cases) {
        // Polling an auto-reset event consumes any earlier signal, so each case sees only its own.
        watcher_->eventSignalled(notify_);  // clears it
        withPanel([&](HWND dialog) {
            if (c.bitDepth >= 0) {
                EXPECT_TRUE(platform::ui::chooseComboItem(dialog, 1001, c.bitDepth));
            }
            if (c.latency >= 0) {
                EXPECT_TRUE(platform::ui::chooseComboItem(dialog, 1002, c.latency));
            }
            EXPECT_TRUE(platform::ui::pressButton(dialog, c.button));
        });
        // Gives any set request 5 ms of simulated time to land before the values are read back.
        machine().runFor(5 * platform::kMillisecond);
        EXPECT_EQ(sampleType(), c.expectedType) << c.name;
        EXPECT_EQ(latency(), c.expectedLatency) << c.name;
        // The event must fire exactly when a value differs from the baseline, so OK without
        // changes may send nothing.
        bool changed = c.expectedType != type || c.expectedLatency != index;
        EXPECT_EQ(watcher_->eventSignalled(notify_), changed) << c.name << ": a set request reached the kernel";
    }
}

TEST_F(AsioPanel, AChangeByAnotherClientMovesTheSelections)
{
    withPanel([&](HWND dialog) {
        // Sent from the watcher's process while the panel is open, so the panel has to follow
        // changes it did not make.
        ASSERT_EQ(watcher_->ioctlIn(IOCTL_ASIO_SET_LATENCY, ULONG{7}).status, STATUS_SUCCESS);
        ASSERT_EQ(watcher_->ioctlIn(IOCTL_ASIO_SET_SAMPLE_TYPE, ULONG{ASIO_SAMPLE_TYPE_INT24}).status, STATUS_SUCCESS);
        // Polls for up to 100 simulated milliseconds until latency shows index 7 and bit depth
        // shows entry 1 ("24/24 Bits").
        for (int waited = 0; waited < 100 && (selection(dialog, 1002) != 7 || selection(dialog, 1001) != 1); ++waited) {
            machine().runFor(platform::kMillisecond);
        }
        EXPECT_EQ(selection(dialog, 1002), 7);
        EXPECT_EQ(selection(dialog, 1001), 1);
        // Seven controls are the four checked by id plus the three texts, so updating the
        // selections adds no controls.
        EXPECT_EQ(platform::ui::describe(dialog)->controls.size(), 7u);
        EXPECT_TRUE(platform::ui::pressButton(dialog, IDCANCEL));
    });
    // Cancel rolls nothing back: index 7 was set by the watcher, not by the panel.
    EXPECT_EQ(latency(), 7u);
}

} // namespace
} // namespace trvtest
