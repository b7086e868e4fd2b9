// The request protocol as a caller meets it: every code's buffer conditions, the two
// caller widths, and the answers to codes the protocol does not define.
#include "asio_fixture.h"

namespace trvtest {
namespace {

// Checks the request protocol from a caller's side: for each control code, which buffer lengths it
// takes and what status and byte count it answers. Event handles are also checked for width,
// owning process and type. Every test starts the default device, opens apps through the fixture
// and sends raw device controls, so the exact status and information count are visible. Codes
// outside the protocol answer STATUS_NOT_SUPPORTED.
class AsioProtocol : public AsioDeviceTest {};

TEST_F(AsioProtocol, BufferConditionsAreCheckedBeforeTheOperationRuns)
{
    startStereo();
    AsioApp& client = app();
    struct Case {
        const char* label;
        ULONG code;
        ULONG inputLength;
        ULONG outputLength;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // Three patterns recur. An output length of 0 is a size query that gets STATUS_BUFFER_OVERFLOW
    // with the needed size in information: 4 for in-use, 44 for the latency list, 12 for sample
    // types. A short nonzero buffer gets STATUS_BUFFER_TOO_SMALL. For several getters and setters,
    // a short or missing buffer succeeds and does nothing.
    const Case cases[] = {
        {"undefined function 0x812", 0x1DA048, 0, 0, STATUS_NOT_SUPPORTED, 0},
        {"another device type", 0x226000, 0, 4, STATUS_NOT_SUPPORTED, 0},
        {"in-use size query", IOCTL_ASIO_IS_IN_USE, 0, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"in-use too short", IOCTL_ASIO_IS_IN_USE, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"in-use", IOCTL_ASIO_IS_IN_USE, 0, 4, STATUS_SUCCESS, 4},
        {"rate into 3 bytes: nothing", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 3, STATUS_SUCCESS, 0},
        {"rate", IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, STATUS_SUCCESS, 4},
        {"latencies into 7 bytes: nothing", IOCTL_ASIO_GET_LATENCIES, 0, 7, STATUS_SUCCESS, 0},
        {"buffer size into 12 bytes: nothing", IOCTL_ASIO_GET_BUFFER_SIZE, 0, 12, STATUS_SUCCESS, 0},
        {"buffer size", IOCTL_ASIO_GET_BUFFER_SIZE, 0, 20, STATUS_SUCCESS, 20},
        {"set rate without input: nothing", IOCTL_ASIO_SET_SAMPLE_RATE, 0, 0, STATUS_SUCCESS, 0},
        {"io format", IOCTL_ASIO_GET_IO_FORMAT, 0, 8, STATUS_SUCCESS, 4},
        {"latency list size query", IOCTL_ASIO_GET_LATENCY_LIST, 0, 0, STATUS_BUFFER_OVERFLOW, 44},
        {"latency list too short", IOCTL_ASIO_GET_LATENCY_LIST, 0, 40, STATUS_BUFFER_TOO_SMALL, 0},
        {"sample types size query", IOCTL_ASIO_GET_SAMPLE_TYPES, 0, 0, STATUS_BUFFER_OVERFLOW, 12},
        {"sample types too short", IOCTL_ASIO_GET_SAMPLE_TYPES, 0, 11, STATUS_BUFFER_TOO_SMALL, 0},
        {"sample types", IOCTL_ASIO_GET_SAMPLE_TYPES, 0, 28, STATUS_SUCCESS, 12},
        {"channel counts of 15 bytes", IOCTL_ASIO_GET_CHANNEL_COUNTS, 0, 15, STATUS_INVALID_PARAMETER, 0},
        {"channel counts", IOCTL_ASIO_GET_CHANNEL_COUNTS, 0, 16, STATUS_SUCCESS, 16},
        {"stop with input: nothing", IOCTL_ASIO_STOP, 4, 0, STATUS_SUCCESS, 0},
        {"clear with input: nothing", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, 4, 0, STATUS_SUCCESS, 0},
        {"notify event of 2 bytes: nothing", IOCTL_ASIO_SET_NOTIFY_EVENT, 2, 0, STATUS_SUCCESS, 0},
        {"create without input: nothing", IOCTL_ASIO_CREATE_BUFFERS, 0, 8, STATUS_SUCCESS, 0},
        {"dispose without buffers", IOCTL_ASIO_DISPOSE_BUFFERS, 0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    // One zeroed 64-byte input serves every case. Only inputLength bytes of it are sent, so no
    // case may ask for more than 64.
    std::vector<uint8_t> input(64, 0);
    for (const Case& c : cases) {
        platform::IoResult result = client.ioctl(c.code, input.data(), c.inputLength, c.outputLength);
        EXPECT_EQ(result.status, c.status) << c.label;
        // information counts the bytes the driver wrote. For example, io format writes 4 bytes
        // even though 8 were offered.
        EXPECT_EQ(result.information, c.information) << c.label;
    }
}

TEST_F(AsioProtocol, EventHandlesMustHaveTheCallersWidth)
{
    startStereo();
    // Each width gets a fresh app, and so its own client with no event registered yet.
    for (bool is32bit : {true, false}) {
        AsioApp& client = app(is32bit);
        HANDLE event = client.createEvent();
        // The same handle in both widths: the full 64-bit value and its low 32 bits.
        uint64_t wide = reinterpret_cast<uintptr_t>(event);
        uint32_t narrow = static_cast<uint32_t>(wide);
        // The other width does nothing and succeeds; a second registration would fail.
        platform::IoResult wrong = is32bit ? client.ioctlIn(IOCTL_ASIO_SET_NOTIFY_EVENT, wide)
                                           : client.ioctlIn(IOCTL_ASIO_SET_NOTIFY_EVENT, narrow);
        EXPECT_EQ(wrong.status, STATUS_SUCCESS) << is32bit;
        EXPECT_EQ(client.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, event).status, STATUS_SUCCESS) << is32bit;
        EXPECT_EQ(client.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, event).status, STATUS_INVALID_PARAMETER) << is32bit;
    }
}

TEST_F(AsioProtocol, HandlesOfAnotherProcessOrTypeAreRefused)
{
    startStereo();
    AsioApp& first = app();
    AsioApp& second = app();
    HANDLE foreign = first.createEvent();
    // An event owned by another process, the interface's own file handle and a null handle each
    // get STATUS_INVALID_HANDLE.
    EXPECT_EQ(second.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, foreign).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(second.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, second.file()).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(second.sendHandle(IOCTL_ASIO_SET_NOTIFY_EVENT, nullptr).status, STATUS_INVALID_HANDLE);
}

TEST_F(AsioProtocol, TheIoFormatQueryChangesNothing)
{
    startStereo();
    AsioApp& client = app();
    // Both requests fail for format 7, and the following get still reports PCM, so the failed set
    // changed nothing.
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_CAN_DO_IO_FORMAT, ULONG{7}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client.ioctlIn(IOCTL_ASIO_SET_IO_FORMAT, ULONG{7}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client.query<ULONG>(IOCTL_ASIO_GET_IO_FORMAT), ASIO_IO_FORMAT_PCM);
}

} // namespace
} // namespace trvtest
