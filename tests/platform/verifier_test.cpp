// The platform's verifier catches what Driver Verifier would: each misuse gives a report.
#include <km/wdm.h>

#include "support/machine_fixture.h"

namespace {

// Checks the verifier's reports. Each test provokes a misuse: waits, paged code, paged pool or
// registry access under a spin lock; pool freed with the wrong tag or twice; leaked pool; freeing
// a set timer; unsaved extended state at DISPATCH_LEVEL; and a failed ASSERT. It then reads back
// the kinds of the reports raised. kinds() drains the verifier, so each check sees only what
// happened since the previous one.
class Verifier : public MachineTest {
protected:
    std::vector<std::string> kinds()
    {
        std::vector<std::string> result;
        for (const auto& report : platform::Verifier::instance().takeReports()) {
            result.push_back(report.kind);
        }
        return result;
    }
};

TEST_F(Verifier, MisusesAtDispatchLevelAreReported)
{
    struct Case {
        const char* what;
        // Captureless lambdas convert to plain function pointers, so one table can hold every
        // misuse.
        void (*misuse)();
    };
    const Case cases[] = {
        {"wait", [] {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         }},
        {"paged code", [] { PAGED_CODE(); }},
        {"paged pool", [] { ExFreePool(ExAllocatePoolWithTag(PagedPool, 8, 'Test')); }},
        {"registry", [] {
             HANDLE key = nullptr;
             UNICODE_STRING name;
             RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SYSTEM");
             OBJECT_ATTRIBUTES attributes;
             InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
             if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
                 ZwClose(key);
             }
         }},
    };
    for (const Case& c : cases) {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        // Holding a spin lock raises IRQL to DISPATCH_LEVEL, where each misuse is illegal.
        KeAcquireSpinLock(&lock, &old);
        c.misuse();
        KeReleaseSpinLock(&lock, old);
        auto reported = kinds();
        // Only the presence of an "irql" report is required; the same misuse may raise other
        // reports, which the drain discards.
        EXPECT_NE(std::find(reported.begin(), reported.end(), "irql"), reported.end()) << c.what;
    }
    // The same calls at PASSIVE_LEVEL are fine.
    for (const Case& c : cases) {
        // At PASSIVE_LEVEL the same calls must raise nothing; the empty result also confirms that
        // the first loop drained every report.
        c.misuse();
    }
    EXPECT_TRUE(kinds().empty());
}

TEST_F(Verifier, PoolMisuseIsReportedAndLeaksAreCountedPerTag)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, 'Abcd');
    ExFreePoolWithTag(block, 'Wxyz');
    // Freeing with a tag other than the allocation's gives a "pool-tag" report; the next free with
    // the right tag is a double free, so the mismatched free still released the block.
    EXPECT_EQ(kinds(), std::vector<std::string>{"pool-tag"});
    ExFreePoolWithTag(block, 'Abcd');
    EXPECT_EQ(kinds(), std::vector<std::string>{"double-free"});

    ExAllocatePoolWithTag(NonPagedPool, 24, 'Leak');
    ExAllocatePoolWithTag(NonPagedPool, 8, 'Leak');
    shutdownMachine();
    auto reports = platform::Verifier::instance().takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "pool-leak");
    // The two 'Leak' blocks are summed into one report: 2 blocks, 24 + 8 = 32 bytes.
    EXPECT_NE(reports[0].message.find("2 block(s) of tag 'Leak' (32 bytes)"), std::string::npos) << reports[0].message;
}

TEST_F(Verifier, FreeingPoolThatHoldsASetTimerIsReportedAndTheTimerForgotten)
{
    auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'Timr'));
    KeInitializeTimer(timer);
    LARGE_INTEGER due;
    due.QuadPart = -10 * 10000;
    KeSetTimer(timer, due, nullptr);
    // The block still contains a timer set to fire in 10 ms.
    ExFreePoolWithTag(timer, 'Timr');
    EXPECT_EQ(kinds(), std::vector<std::string>{"timer"});
    // 20 ms is well past the 10 ms due time, so a timer still pending would have fired and
    // reported by now.
    machine().runFor(20 * platform::kMillisecond);  // the freed timer must not fire
    EXPECT_TRUE(kinds().empty());
}

// Vector code states its use of extended registers; at DISPATCH_LEVEL only a save that
// covers them makes that legal, and a save must be restored innermost first at its IRQL.
TEST_F(Verifier, ExtendedProcessorStateAtDispatchLevelNeedsASave)
{
    struct Case {
        const char* what;
        bool raise;
        ULONG64 savedMask;  // 0: no save around the use
        bool reported;
    };
    const Case cases[] = {
        {"AVX at PASSIVE_LEVEL, nothing saved", false, 0, false},
        {"AVX at DISPATCH_LEVEL, nothing saved", true, 0, true},
        {"AVX at DISPATCH_LEVEL, only the legacy state saved", true, XSTATE_MASK_LEGACY, true},
        {"AVX at DISPATCH_LEVEL inside a save of AVX", true, XSTATE_MASK_LEGACY | XSTATE_MASK_AVX, false},
    };
    for (const Case& c : cases) {
        KIRQL old = KeGetCurrentIrql();
        if (c.raise) {
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        }
        XSTATE_SAVE save;
        if (c.savedMask != 0) {
            // The save wraps only the use below and is restored before IRQL drops.
            ASSERT_EQ(KeSaveExtendedProcessorState(c.savedMask, &save), STATUS_SUCCESS);
        }
        // Declares AVX use at the current IRQL; the save must include the AVX bit, so a save of
        // the legacy state alone still reports.
        PlatformNoteExtendedStateUse(XSTATE_MASK_AVX);
        if (c.savedMask != 0) {
            KeRestoreExtendedProcessorState(&save);
        }
        if (c.raise) {
            KeLowerIrql(old);
        }
        EXPECT_EQ(kinds(), c.reported ? std::vector<std::string>{"xstate"} : std::vector<std::string>{}) << c.what;
    }

    XSTATE_SAVE save;
    KIRQL old;
    // Saved at PASSIVE_LEVEL but restored at DISPATCH_LEVEL, which must give exactly one "xstate"
    // report.
    KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeRestoreExtendedProcessorState(&save);
    KeLowerIrql(old);
    EXPECT_EQ(kinds(), std::vector<std::string>{"xstate"}) << "restored at another IRQL than saved";
}

TEST_F(Verifier, AFailedDriverAssertionIsReportedWithItsExpression)
{
    ULONG ulCount = 3;
    ASSERT(ulCount == 3);
    EXPECT_TRUE(kinds().empty());
    // A failed ASSERT does not end the test; it becomes one "assert" report whose message carries
    // the expression text.
    ASSERT(ulCount == 4);
    auto reports = platform::Verifier::instance().takeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "assert");
    EXPECT_NE(reports[0].message.find("ulCount == 4"), std::string::npos) << reports[0].message;
}

} // namespace
