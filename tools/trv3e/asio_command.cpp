// trv3e asio [--seconds S] [--frames N] [--rate HZ] [--dsd] [--ppm N] [--drift]: the ASIO
// host run, one row per buffer size, reported and measured latencies side by side.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "asio_run.h"
#include "commands.h"
#include "json_writer.h"
#include "output.h"
#include "session.h"

namespace {

AsioRunRequest asioRequest(const Arguments& arguments)
{
    AsioRunRequest request;
    // Options not given keep the request's defaults. frames and rate stay unset, so runAsioHost
    // picks the driver's sizes and the default rate.
    request.seconds = arguments.decimalNumber("seconds", 0.001, 86400).value_or(request.seconds);
    // An ASIO buffer is at least one frame; a million is far beyond any rate's 50 ms.
    if (auto frames = arguments.wholeNumber("frames", 1, 1'000'000)) {
        request.frames = static_cast<long>(*frames);
    }
    // The upper bound INT32_MAX guarantees the value fits the uint32_t cast.
    if (auto rate = arguments.wholeNumber("rate", 1, INT32_MAX)) {
        request.rate = static_cast<uint32_t>(*rate);
    }
    request.dsd = arguments.has("dsd");
    // Without --ppm the device clock runs at its nominal rate.
    request.devicePpm = arguments.decimalNumber("ppm", -1000, 1000).value_or(0);
    request.deviceDrift = arguments.has("drift");
    return request;
}

// How far the reported latency lies from the measured one, in buffers.
double buffersApart(long reported, double measured, long frames)
{
    // Example: reported 512, measured 700, frames 256 gives |512 − 700| / 256 ≈ 0.73 buffers. Zero
    // frames returns 0 rather than dividing by zero.
    return frames == 0 ? 0 : std::fabs(static_cast<double>(reported) - measured) / static_cast<double>(frames);
}

bool rowPasses(const AsioRunRow& row)
{
    // A row passes only with no error, no glitch, and each latency within one buffer of its
    // report. Input latency counts only when it was measured.
    return row.error.empty() && row.glitches == 0 &&
           (!row.inputMeasured || buffersApart(row.reportedInput, row.measuredInput, row.frames) <= 1) &&
           buffersApart(row.reportedOutput, row.measuredOutput, row.frames) <= 1;
}

std::string text(const AsioRunReport& report, const std::vector<std::string>& verifier)
{
    std::ostringstream out;
    out << "installed ASIO drivers:";
    for (const std::string& name : report.installed) {
        out << " \"" << name << "\"";
    }
    out << "\n";
    // When the run failed, the driver line and the table are replaced by the error.
    if (!report.error.empty()) {
        out << "asio: " << report.error << "\n";
    } else {
        out << "driver: " << report.driverName << ", " << report.inputs << " in, " << report.outputs << " out, "
            << report.rate << " Hz, " << report.sampleType << "\n";
        out << "  frames  glitches  input reported/measured (apart)  output reported/measured (apart)  switches\n";
        out << std::fixed << std::setprecision(1);
        for (const AsioRunRow& row : report.rows) {
            if (!row.error.empty()) {
                // A row that failed prints only its frame count and its error.
                out << std::setw(8) << row.frames << "  " << row.error << "\n";
                continue;
            }
            std::ostringstream input;
            input << std::fixed << std::setprecision(1);
            if (row.inputMeasured) {
                input << std::setw(9) << row.measuredInput << " (" << std::setw(6)
                      << row.measuredInput - static_cast<double>(row.reportedInput) << ")";
            } else {
                // Dashes are padded to the numbers' widths so the columns after them still line
                // up.
                input << std::setw(9) << "-" << " (" << std::setw(6) << "-" << ")";
            }
            // Each row shows frames, glitches, the reported latency, then measured latency with
            // its difference in parentheses, for input and output, followed by the switch count.
            out << std::setw(8) << row.frames << std::setw(10) << row.glitches << std::setw(12) << row.reportedInput
                << " /" << input.str() << std::setw(12)
                << row.reportedOutput << " /" << std::setw(9) << row.measuredOutput << " (" << std::setw(6)
                << row.measuredOutput - static_cast<double>(row.reportedOutput) << ")" << std::setw(11)
                << row.switches << (rowPasses(row) ? "" : "  FAILED") << "\n";
        }
        out << "(apart: measured minus reported, in samples; a row fails beyond one buffer or with a glitch)\n";
    }
    for (const std::string& line : verifier) {
        out << "verifier: " << line << "\n";
    }
    return out.str();
}

// Always written, even when report.error is set. The rows array is then empty.
std::string json(const AsioRunReport& report)
{
    JsonWriter writer;
    writer.beginObject();
    writer.key("driver").value(report.driverName);
    writer.key("inputs").value(static_cast<int64_t>(report.inputs));
    writer.key("outputs").value(static_cast<int64_t>(report.outputs));
    writer.key("rate").value(static_cast<int64_t>(report.rate));
    writer.key("error").value(report.error);
    writer.key("rows").beginArray();
    for (const AsioRunRow& row : report.rows) {
        writer.beginObject();
        writer.key("frames").value(static_cast<int64_t>(row.frames));
        writer.key("reportedInput").value(static_cast<int64_t>(row.reportedInput));
        writer.key("reportedOutput").value(static_cast<int64_t>(row.reportedOutput));
        if (row.inputMeasured) {
            writer.key("measuredInput").value(row.measuredInput);
        } else {
            writer.key("measuredInput").value(std::nan(""));  // written as null
        }
        writer.key("measuredOutput").value(row.measuredOutput);
        writer.key("glitches").value(static_cast<int64_t>(row.glitches));
        writer.key("outputGlitches").value(static_cast<int64_t>(row.outputGlitches));
        writer.key("inputGlitches").value(static_cast<int64_t>(row.inputGlitches));
        writer.key("framesPlayed").value(static_cast<int64_t>(row.framesPlayed));
        writer.key("switches").value(static_cast<int64_t>(row.switches));
        writer.key("seconds").value(row.seconds);
        writer.key("streamPoolBytes").value(row.streamPoolBytes);
        writer.key("error").value(row.error);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
    return writer.str();
}

} // namespace

int runAsio(const Arguments& arguments)
{
    AsioRunRequest request = asioRequest(arguments);
    // Checks that the JSON destination is writable before the device starts, so a bad path fails
    // early.
    checkOutputWritable(arguments, "json");
    std::unique_ptr<DriverSession> session = startSession(arguments);
    AsioRunReport report = runAsioHost(*session, request);
    std::vector<std::string> verifier;
    // finish collects the verifier's complaints, and any line fails the run.
    session->finish(&verifier);
    // When the JSON goes to standard output, the text is left out so that stream holds JSON only.
    if (!jsonOnStandardOutput(arguments)) {
        std::cout << text(report, verifier);
    }
    writeOutput(arguments, "json", json(report) + "\n");
    // The run passes only with no error, at least one row, an empty verifier, and every row
    // passing.
    bool passed = report.error.empty() && !report.rows.empty() && verifier.empty();
    for (const AsioRunRow& row : report.rows) {
        passed = passed && rowPasses(row);
    }
    return passed ? 0 : 1;
}
