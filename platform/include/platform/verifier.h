// The platform's Driver Verifier: every misuse the emulated kernel detects (pool leaks,
// double frees, wrong tags, waits or paged code at DISPATCH_LEVEL, leaked IRPs, ...)
// becomes a report. Reports outlive machines so a test can check them after teardown.
#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct VerifierReport {
    std::string kind;     // e.g. "pool-leak", "irql", "double-free"
    std::string message;  // what was wrong and where
};

class Verifier {
public:
    static Verifier& instance();

    void report(std::string kind, std::string message);
    std::vector<VerifierReport> reports() const;
    std::vector<VerifierReport> takeReports();  // returns and clears
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::vector<VerifierReport> reports_;
};

// printf-style convenience used throughout the platform.
void verifierReport(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace platform
