// Named callback objects: a notification runs every registration in the notifying
// thread, and unregistering waits for the calls that are still running.
#include <km/wdm.h>

#include "support/machine_fixture.h"

namespace {

// Tests the emulated callback objects. The fixture creates a named callback object before each
// test and drops its reference afterwards. Each test registers SlowCallback with a Listener that
// the test and the callback share. The first test notifies from a system thread and unregisters
// from the test thread once the callback has begun, so the unregistration must wait out the
// callback's 10 ms sleep. The second test notifies in the test thread while the callback
// unregisters itself, and expects exactly one verifier report about it.
class CallbackObject : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Callback\\Probe");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        // The two TRUE arguments ask ExCreateCallback to create the object if it does not exist
        // and to allow more than one registration on it; a failure ends the test here, before any
        // test body uses the null object.
        ASSERT_EQ(ExCreateCallback(&object, &attributes, TRUE, TRUE), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ObDereferenceObject(object);
        MachineTest::TearDown();
    }

    PCALLBACK_OBJECT object = nullptr;
};

// What a callback's owner shares with it: the registration, and what the call did.
struct Listener {
    PVOID registration = nullptr;
    KEVENT entered;
    std::atomic<bool> finished{false};
    // When set, the callback unregisters its own registration before it sleeps, so the
    // unregistration happens inside the notification that is running it.
    bool unregisterInside = false;
};

VOID SlowCallback(PVOID context, PVOID, PVOID)
{
    auto* listener = static_cast<Listener*>(context);
    // Signalled before the sleep, so a waiter learns that the call has started while it still has
    // its 10 ms to run.
    KeSetEvent(&listener->entered, 0, FALSE);
    if (listener->unregisterInside) {
        ExUnregisterCallback(listener->registration);
    }
    // Relative intervals are negative counts of 100 ns, so -10 * 10000 below is a 10 ms sleep in
    // virtual time.
    LARGE_INTEGER delay;
    delay.QuadPart = -10 * 10000;  // 10 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    listener->finished = true;
}

struct Notifier {
    PCALLBACK_OBJECT object;
};

VOID NotifyOnce(PVOID context)
{
    ExNotifyCallback(static_cast<Notifier*>(context)->object, nullptr, nullptr);
    // A system thread routine ends by terminating its own thread rather than by returning.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(CallbackObject, UnregisteringWaitsForTheCallThatIsRunning)
{
    Listener listener;
    KeInitializeEvent(&listener.entered, NotificationEvent, FALSE);
    listener.registration = ExRegisterCallback(object, SlowCallback, &listener);
    ASSERT_NE(listener.registration, nullptr);

    Notifier notifier{object};
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, NotifyOnce, &notifier),
              STATUS_SUCCESS);
    // Blocks until the callback has entered in the notifying thread, so the unregistration below
    // overlaps a call that is still sleeping.
    KeWaitForSingleObject(&listener.entered, Executive, KernelMode, FALSE, nullptr);
    ExUnregisterCallback(listener.registration);
    EXPECT_TRUE(listener.finished) << "ExUnregisterCallback returned while its callback still ran";
    // Virtual time can only have reached 10 ms if the unregistration waited for the callback's
    // sleep to finish.
    EXPECT_GE(machine().now(), 10 * platform::kMillisecond);

    ExNotifyCallback(object, nullptr, nullptr);  // no registration any more: nothing runs
    // The thread object is referenced before its handle is closed, so the test can wait for the
    // thread to exit; the notifier and listener on this stack must outlive that thread.
    PVOID threadObject = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threadObject, nullptr),
              STATUS_SUCCESS);
    ZwClose(thread);
    KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(threadObject);
}

TEST_F(CallbackObject, UnregisteringFromInsideTheCallbackIsReportedAndFreedByTheCall)
{
    Listener listener;
    KeInitializeEvent(&listener.entered, NotificationEvent, FALSE);
    listener.unregisterInside = true;
    listener.registration = ExRegisterCallback(object, SlowCallback, &listener);
    // Runs the callback synchronously in this thread, so `finished` is already set when the next
    // line reads it.
    ExNotifyCallback(object, nullptr, nullptr);
    EXPECT_TRUE(listener.finished);
    auto reports = platform::Verifier::instance().takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "callback");
    EXPECT_NE(reports[0].message.find("from inside its own callback"), std::string::npos) << reports[0].message;
}

} // namespace
