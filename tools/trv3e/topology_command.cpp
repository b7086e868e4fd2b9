// trv3e topology: the filters a started device registers, as Windows sees them.
#include <platform/portcls_host.h>
#include <platform/registry_store.h>

#include <fstream>
#include <iostream>

#include "commands.h"
#include "filter_report.h"
#include "json_writer.h"
#include "output.h"
#include "session.h"
#include "start_report.h"

// Subdevices without a descriptor are skipped; any kind other than Topology is labelled "wave".
std::vector<FilterView> describeFilters(PDEVICE_OBJECT fdo)
{
    std::vector<FilterView> filters;
    for (const auto& subdevice : platform::portClsSubdevices(fdo)) {
        if (subdevice.descriptor != nullptr) {
            filters.push_back(describeFilter(*subdevice.descriptor, platform::toUtf8(subdevice.name),
                                             subdevice.kind == platform::SubdeviceKind::Topology ? "topology" : "wave"));
        }
    }
    return filters;
}

// Each connection keeps its two subdevice names, converted to UTF-8, with their pin numbers.
std::vector<PhysicalConnectionView> describePhysicalConnections(PDEVICE_OBJECT fdo)
{
    std::vector<PhysicalConnectionView> connections;
    for (const auto& c : platform::portClsConnections(fdo)) {
        connections.push_back({platform::toUtf8(c.fromSubdevice), c.fromPin, platform::toUtf8(c.toSubdevice), c.toPin});
    }
    return connections;
}

int runTopology(const Arguments& arguments)
{
    // Both output paths are checked before the device is started, so a bad path fails without
    // running a session.
    checkOutputWritable(arguments, "json");
    checkOutputWritable(arguments, "dot");
    std::unique_ptr<DriverSession> session = startSession(arguments);
    const std::vector<FilterView> filters = describeFilters(session->functionalDevice());
    const std::vector<PhysicalConnectionView> physical = describePhysicalConnections(session->functionalDevice());
    std::vector<std::string> verifier;
    // Finishing the session collects verifier messages; the views were already copied out above.
    session->finish(&verifier);

    // The text listing is left out when JSON goes to standard output, so that stream holds only
    // JSON.
    if (!jsonOnStandardOutput(arguments)) {
        printFilters(filters, physical);
    }
    writeOutput(arguments, "dot", filtersDot(filters, physical));
    if (arguments.has("json")) {
        JsonWriter json;
        json.beginObject().key("subdevices");
        writeFiltersJson(json, filters);
        json.key("physicalConnections").beginArray();
        for (const auto& p : physical) {
            json.beginObject().key("from").value(p.fromFilter).key("fromPin").value(p.fromPin);
            json.key("to").value(p.toFilter).key("toPin").value(p.toPin).endObject();
        }
        json.endArray().endObject();
        writeOutput(arguments, "json", json.str() + "\n");
    }
    for (const auto& line : verifier) {
        std::cerr << "verifier: " << line << "\n";
    }
    // Any verifier message fails the command, even though all outputs were written.
    return verifier.empty() ? kExitOk : kExitFailed;
}
