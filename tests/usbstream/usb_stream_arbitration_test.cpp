// The wave client (key 2) and the low-latency client (key 4) take the stream from each
// other in every order, also while the other runs, and with a reopen that fails. After
// every step the stream must run only with the format of the client it runs for, and no
// client may be marked running on a closed stream (a higher key that acquired the stream
// holds it open, not running, until it starts or lets go).
#include <platform/pool.h>

#include <string>

#include "stream_fixture.h"

namespace usbstream_test {
namespace {

class Arbitration : public StreamTest {
protected:
    // 'w'/'a' then the verb: A acquire, S start, T stop, R release; "F" makes the next
    // stream open fail (its transfer pool cannot be built).
    NTSTATUS step(const std::string& op, Listener* wave, Listener* asio)
    {
        if (op == "F") {
            machine().pool().failNextAllocations(USBSTREAM_URB_TAG, 1);
            return STATUS_SUCCESS;
        }
        Listener* who = op[0] == 'w' ? wave : asio;
        ULONG framesPerUrb = 0;
        switch (op[1]) {
        case 'A': return stream_->AcquireClient(id(who), &framesPerUrb, &frame_);
        case 'S': return stream_->StartClient(id(who), frame_ + 2, &framesPerUrb);
        case 'T': return stream_->StopClient(id(who));
        default: return stream_->ReleaseClient(id(who));
        }
    }

    void expectConsistent(const std::string& where, Listener* wave, Listener* asio)
    {
        for (Listener* who : {wave, asio}) {
            if (who->self->ulRunning) {
                EXPECT_NE(stream_->GetState(), ULONG(USBSTREAM_CLOSED))
                    << where << ": a client is marked running on a closed stream";
            }
        }
        if (stream_->GetState() == ULONG(USBSTREAM_RUNNING)) {
            PStreamClient current = stream_->GetCurrentClient();
            ASSERT_NE(current, nullptr) << where;
            UCHAR alternate = current == asio->self ? 2 : 1;  // 24-bit or 16-bit
            EXPECT_EQ(device_->selected.back(), alternate) << where << ": the stream runs another client's format";
        }
    }

    ULONG frame_ = 0;
};

TEST_F(Arbitration, EveryOrderLeavesAConsistentStream)
{
    struct Case {
        std::vector<std::string> steps;
        bool waveRunsAtEnd;
    };
    const Case cases[] = {
        {{"wA", "wS", "aA", "aS", "aT", "aR"}, true},         // takeover of a running wave client and back
        {{"aA", "wA", "wS"}, true},                           // the wave client starts under an idle higher key
        {{"aA", "wA", "wS", "aS", "aT", "aR"}, true},
        {{"wA", "wS", "aA", "aR"}, true},                     // acquired, never started, released
        {{"aA", "aS", "wA", "wS", "aT", "aR"}, true},         // the wave client waits, then gets the stream
        {{"wA", "wS", "aA", "aS", "F", "aT"}, false},         // the hand-back fails
        {{"wA", "wS", "aA", "F", "aR"}, false},               // the return to the wave format fails
        {{"wA", "wS", "aA", "aS", "wT", "aT", "aR", "wR"}, false},
        {{"wA", "aA", "aS", "wS", "aT", "wT", "wR", "aR"}, false},
    };
    for (const Case& c : cases) {
        make<CUSBStream10Render>(false, false);
        Listener* wave = client(USBSTREAM_KEY_WAVE, pcmFormat(48000, 16), 5, 3);
        Listener* asio = client(USBSTREAM_KEY_ASIO, pcmFormat(96000, 24), 1, 2);
        device_->startBus();
        std::string where;
        for (const std::string& op : c.steps) {
            where += op + " ";
            step(op, wave, asio);
            expectConsistent(where, wave, asio);
        }
        EXPECT_EQ(wave->self->ulRunning != 0, c.waveRunsAtEnd) << where;
        if (c.waveRunsAtEnd) {
            EXPECT_EQ(stream_->GetState(), ULONG(USBSTREAM_RUNNING)) << where;
            EXPECT_EQ(stream_->GetCurrentClient(), wave->self) << where;
        }
        release();
    }
}

} // namespace
} // namespace usbstream_test
