/*
 * Splits text that arrives in arbitrary pieces into complete lines under one mutex, optionally
 * echoing each piece to stderr. Text after the last newline waits in partial_. lines(), text() and
 * contains() report that pending text as a final line, while lineCount() does not count it.
 */
#include <platform/debug_log.h>

#include <cstdio>

namespace platform {

void DebugLog::append(std::string text)
{
    std::lock_guard lock(mutex_);
    if (echo_) {
        std::fputs(text.c_str(), stderr);
    }
    partial_ += text;
    std::size_t start = 0;
    for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
        lines_.push_back(partial_.substr(start, end - start));
        start = end + 1;
    }
    // Keeps only the text after the last newline: appending "a\nb" stores the line "a" and leaves
    // "b" pending until a later newline arrives.
    partial_.erase(0, start);
}

std::size_t DebugLog::lineCount() const
{
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> DebugLog::lines() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result = lines_;
    if (!partial_.empty()) {
        result.push_back(partial_);
    }
    return result;
}

std::string DebugLog::text() const
{
    std::string result;
    for (const auto& line : lines()) {
        result += line;
        result += '\n';
    }
    return result;
}

bool DebugLog::contains(const std::string& fragment) const
{
    return text().find(fragment) != std::string::npos;
}

void DebugLog::clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
    partial_.clear();
}

} // namespace platform
