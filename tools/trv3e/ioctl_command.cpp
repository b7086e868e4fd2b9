// trv3e ioctl NAME [ARGS] [--32bit] [--json FILE] and trv3e ioctl --list: the private
// low-latency interface as an ASIO driver reaches it. A user process finds the interface
// through SetupAPI, opens it with CreateFileA and sends the request with DeviceIoControl;
// the answer is printed decoded. Variable-size answers are asked for their size first.
#include <platform/io_manager.h>
#include <platform/interface_path.h>
#include <platform/user_process.h>
#include <um/setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "commands.h"
#include "numbers.h"
#include "output.h"
#include "public/AsioProtocol.h"
#include "session.h"
#include "start_report.h"

namespace {

// Input picks how run builds the request bytes; Output picks the answer length run asks for and
// how decode reads the answer.
enum class Input { None, Value, ChannelRecord, Handle, BufferRequest };
enum class Output { None, Name, Counts, ChannelRecord, SampleTypes, LatencyList, Value, Pair, Quadruple, Addresses };

// One row per private request: the typed name, the control code, the input and output shapes, and
// readOnly, which --list prints as query or change.
struct CodeInfo {
    const char* name;
    ULONG code;
    Input input;
    Output output;
    bool readOnly;
    const char* arguments;  // what ARGS mean, for --list
};

// findCode searches this table in order and listCodes prints it in the same order. A request with
// a new input or output shape also needs cases in run and decode.
const CodeInfo kCodes[] = {
    {"GET_DEVICE_NAME", IOCTL_ASIO_GET_DEVICE_NAME, Input::None, Output::Name, true, ""},
    {"GET_CHANNEL_COUNTS", IOCTL_ASIO_GET_CHANNEL_COUNTS, Input::None, Output::Counts, true, ""},
    {"GET_CHANNEL_INFO", IOCTL_ASIO_GET_CHANNEL_INFO, Input::ChannelRecord, Output::ChannelRecord, true,
     "[CHANNEL [input]]"},
    {"GET_SAMPLE_TYPES", IOCTL_ASIO_GET_SAMPLE_TYPES, Input::None, Output::SampleTypes, true, ""},
    {"GET_LATENCY_LIST", IOCTL_ASIO_GET_LATENCY_LIST, Input::None, Output::LatencyList, true, ""},
    {"SET_NOTIFY_EVENT", IOCTL_ASIO_SET_NOTIFY_EVENT, Input::Handle, Output::None, false, "(an event of its own)"},
    {"IS_IN_USE", IOCTL_ASIO_IS_IN_USE, Input::None, Output::Value, true, ""},
    {"SET_SAMPLE_TYPE", IOCTL_ASIO_SET_SAMPLE_TYPE, Input::Value, Output::None, false, "CODE"},
    {"SET_LATENCY", IOCTL_ASIO_SET_LATENCY, Input::Value, Output::None, false, "INDEX"},
    {"GET_LATENCIES", IOCTL_ASIO_GET_LATENCIES, Input::None, Output::Pair, true, ""},
    {"GET_SAMPLE_RATE", IOCTL_ASIO_GET_SAMPLE_RATE, Input::None, Output::Value, true, ""},
    {"CAN_SAMPLE_RATE", IOCTL_ASIO_CAN_SAMPLE_RATE, Input::Value, Output::None, true, "HZ"},
    {"SET_SAMPLE_RATE", IOCTL_ASIO_SET_SAMPLE_RATE, Input::Value, Output::None, false, "HZ"},
    {"GET_BUFFER_SIZE", IOCTL_ASIO_GET_BUFFER_SIZE, Input::None, Output::Quadruple, true, ""},
    {"CREATE_BUFFERS", IOCTL_ASIO_CREATE_BUFFERS, Input::BufferRequest, Output::Addresses, false,
     "[FRAMES] (every output channel)"},
    {"DISPOSE_BUFFERS", IOCTL_ASIO_DISPOSE_BUFFERS, Input::None, Output::None, false, ""},
    {"START", IOCTL_ASIO_START, Input::Handle, Output::None, false, "(an event of its own)"},
    {"STOP", IOCTL_ASIO_STOP, Input::None, Output::None, false, ""},
    {"CLEAR_NOTIFY_EVENT", IOCTL_ASIO_CLEAR_NOTIFY_EVENT, Input::None, Output::None, false, ""},
    {"CAN_DO_IO_FORMAT", IOCTL_ASIO_CAN_DO_IO_FORMAT, Input::Value, Output::None, true, "0 (PCM) | 1 (DSD)"},
    {"SET_IO_FORMAT", IOCTL_ASIO_SET_IO_FORMAT, Input::Value, Output::None, false, "0 (PCM) | 1 (DSD)"},
    {"GET_IO_FORMAT", IOCTL_ASIO_GET_IO_FORMAT, Input::None, Output::Value, true, ""},
};

// Also turns '-' into '_', so "get-device-name" finds GET_DEVICE_NAME.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    std::replace(text.begin(), text.end(), '-', '_');
    return text;
}

const CodeInfo* findCode(const std::string& text)
{
    std::string name = upper(text);
    // Drops the 11-character "IOCTL_ASIO_" prefix, so "ioctl_asio_start" and "start" find the same
    // row.
    if (name.rfind("IOCTL_ASIO_", 0) == 0) {
        name = name.substr(11);
    }
    for (const CodeInfo& info : kCodes) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

std::string hex(ULONG value)
{
    std::ostringstream text;
    // setw(6) pads to at least six hex digits: 0x1234 prints as 0x001234.
    text << "0x" << std::uppercase << std::hex << std::setw(6) << std::setfill('0') << value;
    return text.str();
}

const char* accessText(ULONG code)
{
    // Bits 14 and 15 of the control code hold its required access. Any value other than the read
    // or write constants prints as RW.
    switch ((code >> 14) & 3) {
    case ASIO_IOCTL_ACCESS_READ: return "R";
    case ASIO_IOCTL_ACCESS_WRITE: return "W";
    default: return "RW";
    }
}

// Prints one aligned line per table row and returns exit code 0 without starting a device.
int listCodes()
{
    for (const CodeInfo& info : kCodes) {
        std::cout << std::left << std::setw(20) << info.name << " " << hex(info.code) << " " << std::setw(2)
                  << accessText(info.code) << (info.readOnly ? "  query " : "  change") << "  " << info.arguments
                  << "\n";
    }
    return 0;
}


// ok and error come from DeviceIoControl and GetLastError. bytes is the count the driver reported,
// and output holds at most that many bytes.
struct Answer {
    bool ok = false;
    DWORD error = 0;
    DWORD bytes = 0;
    std::vector<uint8_t> output;
};

Answer send(HANDLE file, ULONG code, std::vector<uint8_t> input, DWORD outputLength)
{
    Answer answer;
    answer.output.resize(outputLength);
    // An empty input or a zero output length passes a null buffer; this is how the size query asks
    // with no room.
    answer.ok = DeviceIoControl(file, code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                                outputLength ? answer.output.data() : nullptr, outputLength, &answer.bytes,
                                nullptr) != FALSE;
    answer.error = answer.ok ? 0 : GetLastError();
    // The output is cut to min(bytes, outputLength). On a size query outputLength is 0, so output
    // is empty while bytes keeps the size the driver reported.
    answer.output.resize(std::min<std::size_t>(answer.bytes, outputLength));
    return answer;
}

// Copies the object's bytes in memory order, for the 32-bit values, handles and records that are
// sent as input.
template <class T>
std::vector<uint8_t> bytesOf(const T& value)
{
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

uint32_t word(const std::vector<uint8_t>& bytes, std::size_t index)
{
    uint32_t value = 0;
    // A word that would run past the answer reads as 0, so a short answer shows zeros. For an
    // 8-byte answer, index 1 reads bytes 4 to 7 and index 2 gives 0.
    if ((index + 1) * 4 <= bytes.size()) {
        std::memcpy(&value, bytes.data() + index * 4, 4);
    }
    return value;
}

// The fields keep their order, and each value is already JSON text, so runIoctl prints and writes
// it unchanged.
struct Decoded {
    std::vector<std::pair<std::string, std::string>> fields;  // name, value (numbers as text)
    void add(std::string name, uint64_t value) { fields.emplace_back(std::move(name), std::to_string(value)); }
    // Backslash-escapes quotes and backslashes and turns each byte below 0x20 into '?', so the
    // text can go straight into the --json output.
    void addText(std::string name, const std::string& value)
    {
        std::string quoted = "\"";
        for (char c : value) {
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
        fields.emplace_back(std::move(name), quoted + "\"");
    }
};

Decoded decode(Output output, const std::vector<uint8_t>& bytes, ULONG addressBytes)
{
    Decoded d;
    switch (output) {
    case Output::None: break;
    // The name ends at the first NUL or at the end of the answer, whichever comes first.
    case Output::Name: d.addText("name", std::string(reinterpret_cast<const char*>(bytes.data()), strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()))); break;
    case Output::Counts:
        d.add("engines", word(bytes, 0));
        d.add("outputs", word(bytes, 1));
        d.add("inputs", word(bytes, 2));
        break;
    case Output::ChannelRecord: {
        AsioChannelInfo info{};
        // Copies at most sizeof(info) bytes; a shorter answer leaves the rest of the zeroed record
        // at zero.
        std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof(info)));
        d.add("channel", info.channel);
        d.add("isInput", info.isInput);
        d.add("isActive", info.isActive);
        d.add("channelGroup", info.channelGroup);
        d.add("type", info.type);
        d.addText("name", std::string(info.name, strnlen(info.name, sizeof(info.name))));
        break;
    }
    case Output::SampleTypes: {
        d.add("current", word(bytes, 0));
        std::string codes;
        // The count is word 1, capped at ASIO_SAMPLE_TYPE_MAX_COUNT, and the codes start at word
        // 2. Words {3, 2, 17, 18} give current 3 and codes [17,18].
        for (uint32_t i = 0; i < word(bytes, 1) && i < ASIO_SAMPLE_TYPE_MAX_COUNT; ++i) {
            codes += (i ? "," : "") + std::to_string(word(bytes, 2 + i));
        }
        d.fields.emplace_back("codes", "[" + codes + "]");
        break;
    }
    case Output::LatencyList: {
        d.add("current", word(bytes, 0));
        std::string list;
        // The same layout as the sample types, capped at ASIO_LATENCY_COUNT.
        for (uint32_t i = 0; i < word(bytes, 1) && i < ASIO_LATENCY_COUNT; ++i) {
            list += (i ? "," : "") + std::to_string(word(bytes, 2 + i));
        }
        d.fields.emplace_back("milliseconds", "[" + list + "]");
        break;
    }
    case Output::Value: d.add("value", word(bytes, 0)); break;
    case Output::Pair:
        d.add("input", word(bytes, 0));
        d.add("output", word(bytes, 1));
        break;
    case Output::Quadruple:
        d.add("minimum", word(bytes, 0));
        d.add("maximum", word(bytes, 1));
        d.add("preferred", word(bytes, 2));
        d.add("granularity", word(bytes, 3));
        break;
    case Output::Addresses: {
        std::string list;
        // Reads only whole addresses of addressBytes each (4 or 8) and skips a partial one at the
        // end. Each address is copied into the first bytes of a zeroed 64-bit value and printed as
        // a quoted hex string.
        for (std::size_t at = 0; at + addressBytes <= bytes.size(); at += addressBytes) {
            uint64_t value = 0;
            std::memcpy(&value, bytes.data() + at, addressBytes);
            std::ostringstream text;
            text << "\"0x" << std::hex << value << "\"";
            list += (at ? "," : "") + text.str();
        }
        d.fields.emplace_back("blocks", "[" + list + "]");
        break;
    }
    }
    return d;
}

// The request's ARGS, checked before the device starts: the first is a 32-bit whole number
// where the request takes one, a channel record's second says input or output, and
// nothing else follows. Throws UsageError naming the argument.
void checkArguments(const CodeInfo& info, const std::vector<std::string>& values)
{
    // A channel record takes up to two arguments; Value and BufferRequest take one, and the rest
    // take none. For example, "STOP 5" throws naming '5'.
    const std::size_t accepted = info.input == Input::ChannelRecord ? 2
                                 : info.input == Input::Value || info.input == Input::BufferRequest ? 1
                                                                                                     : 0;
    if (values.size() > accepted) {
        throw UsageError(std::string(info.name) + " takes " +
                         (accepted == 0 ? std::string("no arguments") : std::string(info.arguments)) + ", not '" +
                         values[accepted] + "'");
    }
    std::string error;
    // Only the first argument is checked as a number in 0..UINT32_MAX, which lets run read it with
    // strtoul without checking again.
    if (!values.empty() && !parseWholeNumber(values[0], 0, UINT32_MAX, &error)) {
        throw UsageError(std::string(info.name) + " " + values[0] + ": " + error);
    }
    // The second argument must be spelled exactly as input, output, 1 or 0.
    if (values.size() > 1 && values[1] != "input" && values[1] != "output" && values[1] != "1" && values[1] != "0") {
        throw UsageError(std::string(info.name) + ": '" + values[1] + "' is neither input nor output");
    }
}

// Sends one request as the ASIO driver would; fills the decoded answer.
Answer run(HANDLE file, const CodeInfo& info, const std::vector<std::string>& values, bool is32bit, Decoded* decoded)
{
    // The pointer width of the calling process: 4 bytes with --32bit, otherwise 8. It sizes both
    // the handle inputs and each address in the CREATE_BUFFERS answer.
    ULONG addressBytes = is32bit ? 4 : 8;
    // A missing argument takes the fallback. A present one has already passed checkArguments.
    auto number = [&](std::size_t i, uint32_t fallback) {
        return i < values.size() ? static_cast<uint32_t>(std::strtoul(values[i].c_str(), nullptr, 10)) : fallback;
    };
    std::vector<uint8_t> input;
    DWORD outputLength = 0;
    switch (info.input) {
    case Input::None: break;
    // For example, SET_SAMPLE_RATE 48000 sends four bytes holding 48000; with no argument it sends
    // 0.
    case Input::Value: input = bytesOf(number(0, 0)); break;
    case Input::ChannelRecord: {
        AsioChannelInfo record{};
        record.channel = number(0, 0);
        record.isInput = values.size() > 1 && (values[1] == "input" || values[1] == "1") ? 1 : 0;
        input = bytesOf(record);
        // The channel record goes in and comes back, so its size is also the answer length.
        outputLength = sizeof(record);
        break;
    }
    case Input::Handle: {
        // Creates an auto-reset event that starts unsignaled. Its handle is passed in the 32- or
        // 64-bit handle layout that matches the process width, and it stays open until the user
        // process ends.
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        auto value = reinterpret_cast<uintptr_t>(event);
        input = is32bit ? bytesOf(static_cast<AsioHandle32>(value)) : bytesOf(static_cast<AsioHandle64>(value));
        break;
    }
    case Input::BufferRequest: {
        // The request covers every output channel, so the output count is read first from word 1
        // of GET_CHANNEL_COUNTS. If that call fails, the word reads as 0 and the request lists no
        // channels.
        Answer counts = send(file, IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, sizeof(AsioChannelCounts));
        uint32_t outputs = word(counts.output, 1);
        input.resize(ASIO_CREATE_BUFFERS_REQUEST_SIZE(outputs));
        auto* request = reinterpret_cast<AsioCreateBuffersRequest*>(input.data());
        request->totalSize = static_cast<uint32_t>(input.size());
        request->channelCount = outputs;
        // Uses 480 frames when no FRAMES argument is given.
        request->bufferFrames = number(0, 480);
        for (uint32_t c = 0; c < outputs; ++c) {
            // Each entry is {0, c}, written after the header in channel order.
            AsioChannelRequest entry{0, c};
            std::memcpy(input.data() + ASIO_CREATE_BUFFERS_HEADER_SIZE + c * sizeof(entry), &entry, sizeof(entry));
        }
        // Leaves room for one address per engine (word 0 of the counts), in the caller's pointer
        // width.
        outputLength = word(counts.output, 0) * addressBytes;
        break;
    }
    }
    switch (info.output) {
    case Output::Name:
    case Output::SampleTypes: {
        // Name and SampleTypes are first asked with no output room. Only a failure with
        // ERROR_MORE_DATA goes on, and then the reported byte count becomes the answer length. Any
        // other result, including success, is returned as it stands with nothing decoded.
        Answer size = send(file, info.code, input, 0);  // the size query
        if (size.ok || size.error != ERROR_MORE_DATA) {
            return size;
        }
        outputLength = size.bytes;
        break;
    }
    case Output::Counts: outputLength = sizeof(AsioChannelCounts); break;
    case Output::LatencyList: outputLength = sizeof(AsioLatencyList); break;
    case Output::Value: outputLength = sizeof(ULONG); break;
    case Output::Pair: outputLength = sizeof(AsioLatencies); break;
    case Output::Quadruple: outputLength = sizeof(AsioBufferSize); break;
    default: break;
    }
    // decoded is filled only on success; otherwise it keeps what the caller passed in.
    Answer answer = send(file, info.code, input, outputLength);
    if (answer.ok) {
        *decoded = decode(info.output, answer.output, addressBytes);
    }
    return answer;
}

} // namespace

// The request and its arguments are checked, and the --json target tested, before the session
// starts, so a usage error never starts the device. The session finishes after the process block
// ends. Its verifier lines make the exit code 1 even when the request succeeded.
int runIoctl(const Arguments& arguments)
{
    if (arguments.has("list")) {
        return listCodes();
    }
    if (arguments.operands.empty()) {
        throw UsageError("ioctl needs a request NAME (trv3e ioctl --list shows them)");
    }
    const CodeInfo* info = findCode(arguments.operands[0]);
    if (info == nullptr) {
        throw UsageError("unknown private request '" + arguments.operands[0] + "' (trv3e ioctl --list shows them)");
    }
    const std::vector<std::string> values(arguments.operands.begin() + 1, arguments.operands.end());
    checkArguments(*info, values);
    checkOutputWritable(arguments, "json");
    std::unique_ptr<DriverSession> session = startSession(arguments);
    bool is32bit = arguments.has("32bit");
    Answer answer;
    Decoded decoded;
    std::string failure;
    {
        // The interface is looked up, opened and used only inside this block, within the scope of
        // a user process of the chosen width.
        platform::UserProcess process(is32bit);
        platform::ProcessScope scope(process);
        std::string path = platform::firstPresentInterfacePath(GUID_NXASIOPrivateInterface);
        // Share mode 0 keeps any other open of the interface from succeeding while this handle is
        // open.
        HANDLE file = path.empty() ? INVALID_HANDLE_VALUE
                                   : CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                 0, nullptr);
        if (path.empty()) {
            failure = "the device offers no private low-latency interface (no stream engine it can serve)";
        } else if (file == INVALID_HANDLE_VALUE) {
            // GetLastError is read straight after CreateFileA, before another API call can change
            // it.
            failure = "the private interface did not open: Win32 error " + std::to_string(GetLastError());
        } else {
            answer = run(file, *info, values, is32bit, &decoded);
            // Buffers and streams are let go as the ASIO driver would before it closes.
            if (info->code == IOCTL_ASIO_START) {
                // START is followed by STOP and then DISPOSE_BUFFERS, and CREATE_BUFFERS by
                // DISPOSE_BUFFERS alone. The answers to these clean-up requests are not checked.
                send(file, IOCTL_ASIO_STOP, {}, 0);
            }
            if (info->code == IOCTL_ASIO_CREATE_BUFFERS || info->code == IOCTL_ASIO_START) {
                send(file, IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0);
            }
            CloseHandle(file);
        }
    }  // the process ends: its event handles close
    std::vector<std::string> verifier;
    // finish fills verifier with lines; each one is printed below and each one makes the exit code
    // 1.
    session->finish(&verifier);

    std::cout << info->name << " (" << hex(info->code) << ")";
    if (!failure.empty()) {
        std::cout << ": " << failure << "\n";
    } else if (answer.ok) {
        std::cout << ": success, " << answer.bytes << " byte(s)\n";
        for (const auto& [name, value] : decoded.fields) {
            std::cout << "  " << name << " = " << value << "\n";
        }
    } else {
        std::cout << ": failed, Win32 error " << answer.error << "\n";
    }
    for (const auto& line : verifier) {
        std::cout << "verifier: " << line << "\n";
    }
    if (arguments.has("json")) {
        // The decoded fields are JSON values already (numbers, quoted strings, arrays).
        std::ostringstream json;
        // code is written in decimal. When the interface did not open, ok is false while error and
        // bytes keep the default 0.
        json << "{\"request\":\"" << info->name << "\",\"code\":" << info->code
             << ",\"ok\":" << (failure.empty() && answer.ok ? "true" : "false") << ",\"error\":" << answer.error
             << ",\"bytes\":" << answer.bytes << ",\"fields\":{";
        for (std::size_t i = 0; i < decoded.fields.size(); ++i) {
            json << (i ? "," : "") << "\"" << decoded.fields[i].first << "\":" << decoded.fields[i].second;
        }
        json << "}}";
        writeOutput(arguments, "json", json.str() + "\n");
    }
    // Returns 0 only when the interface opened, the request succeeded and the verifier reported
    // nothing.
    return failure.empty() && answer.ok && verifier.empty() ? 0 : 1;
}
