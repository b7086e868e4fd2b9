/*
 * Collects verifier reports: each is echoed to stderr at once and kept in a process-wide list
 * guarded by a mutex, which callers can copy with reports, drain with takeReports or test with
 * empty.
 */
#include <platform/verifier.h>

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace platform {

Verifier& Verifier::instance()
{
    static Verifier verifier;
    return verifier;
}

void Verifier::report(std::string kind, std::string message)
{
    // Printed before the lock is taken, so stderr order across threads may differ from the stored
    // order.
    std::fprintf(stderr, "[verifier] %s: %s\n", kind.c_str(), message.c_str());
    std::lock_guard lock(mutex_);
    reports_.push_back({std::move(kind), std::move(message)});
}

std::vector<VerifierReport> Verifier::reports() const
{
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<VerifierReport> Verifier::takeReports()
{
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
}

bool Verifier::empty() const
{
    std::lock_guard lock(mutex_);
    return reports_.empty();
}

void verifierReport(const char* kind, const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters; vsnprintf still terminates the buffer.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    Verifier::instance().report(kind, buffer);
}

} // namespace platform
