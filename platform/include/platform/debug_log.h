// Sink of DbgPrint: tests read it, the CLI shows it.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class DebugLog {
public:
    void append(std::string text);
    std::vector<std::string> lines() const;  // complete lines, without the newline
    std::size_t lineCount() const;           // of complete lines
    std::string text() const;
    bool contains(const std::string& fragment) const;
    void clear();
    void setEcho(bool echo) { echo_ = echo; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool echo_ = false;
};

} // namespace platform
