// A small streaming JSON writer: objects, arrays, strings (escaped), numbers, booleans.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Builds JSON text in out_ in call order. first_ holds one flag per open object or array, true
// until that container's first element, and separate puts a comma before every later element. A
// value right after key gets no comma because afterKey_ skips one separate. The caller must pair
// each begin with its end and put a key before each value inside an object; the writer checks
// neither.
class JsonWriter {
public:
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    JsonWriter& key(std::string_view name)
    {
        separate();
        appendString(name);
        out_ += ':';
        afterKey_ = true;
        return *this;
    }
    JsonWriter& value(std::string_view text)
    {
        separate();
        appendString(text);
        return *this;
    }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag)
    {
        separate();
        out_ += flag ? "true" : "false";
        return *this;
    }
    JsonWriter& value(int64_t number)
    {
        separate();
        out_ += std::to_string(number);
        return *this;
    }
    JsonWriter& value(uint64_t number)
    {
        separate();
        out_ += std::to_string(number);
        return *this;
    }
    JsonWriter& value(double number)
    {
        separate();
        if (!std::isfinite(number)) {
            out_ += "null";  // JSON has no NaN or infinity
            return *this;
        }
        char text[32];
        // A finite double always gets three decimals: 1.5 gives "1.500", and 0.0004 gives "0.000".
        std::snprintf(text, sizeof(text), "%.3f", number);
        out_ += text;
        return *this;
    }
    JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
    JsonWriter& value(unsigned number) { return value(static_cast<uint64_t>(number)); }
    const std::string& str() const { return out_; }

private:
    JsonWriter& open(char bracket)
    {
        separate();
        out_ += bracket;
        first_.push_back(true);
        return *this;
    }
    // close skips separate, so no comma goes before a closing bracket. The parent's flag was
    // already set to false when this child opened.
    JsonWriter& close(char bracket)
    {
        out_ += bracket;
        first_.pop_back();
        return *this;
    }
    void separate()
    {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) {
                out_ += ',';
            }
            first_.back() = false;
        }
    }
    void appendString(std::string_view text)
    {
        out_ += '"';
        for (char c : text) {
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static const char* hex = "0123456789abcdef";
                    out_ += "\\u00";
                    out_ += hex[(c >> 4) & 0xF];
                    out_ += hex[c & 0xF];
                } else {
                    out_ += c;
                }
            }
        }
        out_ += '"';
    }

    std::string out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};
