/*
 * Parses the text of a resource script into a DialogView for one numeric resource. A Symbols table
 * is first built from the #define lines of the whole script, so a name used before its definition
 * still resolves. The script is then read line by line: tokenize splits each line into tokens, and
 * fields groups them into comma-separated fields. The first line whose second token is DIALOGEX
 * and whose first token resolves to the requested number opens the dialog. CAPTION, STYLE and FONT
 * lines fill the header until BEGIN; after that, control turns each recognised statement into a
 * ControlView until the first END returns the result.
 */
#include "dialog_template.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace platform::ui {

namespace {

// Tokens of one statement: quoted strings (without quotes), words, numbers, commas and '|'.
std::vector<std::string> tokenize(const std::string& line)
{
    // A quoted string is stored with a leading '"' marker and no closing quote, so textOf can tell
    // text from a word; for example `"OK", IDOK` gives the tokens `"OK`, `,` and `IDOK`.
    std::vector<std::string> tokens;
    for (std::size_t at = 0; at < line.size();) {
        char c = line[at];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
        } else if (c == '/' && at + 1 < line.size() && line[at + 1] == '/') {
            // "//" ends the line only where a new token would start; quoted strings are consumed
            // whole by the next branch, so slashes inside them are kept.
            break;
        } else if (c == '"') {
            std::size_t end = line.find('"', at + 1);
            // An unclosed quote takes the rest of the line as its text; at then moves past the end
            // and the loop stops.
            if (end == std::string::npos) {
                end = line.size();
            }
            tokens.push_back("\"" + line.substr(at + 1, end - at - 1));
            at = end + 1;
        } else if (c == ',' || c == '|') {
            tokens.emplace_back(1, c);
            ++at;
        } else {
            // A word runs until whitespace, a comma, '|' or a quote, so a '/' inside a word stays
            // part of it.
            std::size_t end = at;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != ',' &&
                   line[end] != '|' && line[end] != '"') {
                ++end;
            }
            tokens.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return tokens;
}

// The comma-separated fields of a statement after its keyword; a field of several tokens
// joined by '|' is a style list.
std::vector<std::vector<std::string>> fields(const std::vector<std::string>& tokens)
{
    // This starts with one empty field, so a statement with no arguments still has f[0];
    // tokens[0], the keyword, is skipped. Each comma opens a new field and '|' is dropped: `STYLE
    // DS_MODALFRAME | WS_POPUP` gives one field {DS_MODALFRAME, WS_POPUP}, and two commas in a row
    // leave an empty field.
    std::vector<std::vector<std::string>> result(1);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i] == ",") {
            result.emplace_back();
        } else if (tokens[i] != "|") {
            result.back().push_back(tokens[i]);
        }
    }
    return result;
}

// Resolves words to numbers. Literals are parsed directly, and names are looked up in a map seeded
// with IDOK, IDCANCEL and IDC_STATIC and extended by the script.
class Symbols {
public:
    explicit Symbols(const std::string& script)
    {
        values_ = {{"IDOK", 1}, {"IDCANCEL", 2}, {"IDC_STATIC", -1}};
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string directive, name, value;
            // Only the first three whitespace-separated words count, so a trailing comment is
            // ignored. strtol with base 0 accepts decimal, 0x hex and leading-zero octal, and
            // gives 0 for a value that isn't a number. A later #define of the same name overwrites
            // the earlier one.
            if (words >> directive >> name >> value && directive == "#define") {
                values_[name] = std::strtol(value.c_str(), nullptr, 0);
            }
        }
    }
    std::optional<int> value(const std::string& word) const
    {
        if (word.empty()) {
            return std::nullopt;
        }
        // A word starting with a digit or '-' is a literal, and trailing non-digits are ignored,
        // so "10L" gives 10. A name that is not in the map gives nullopt, which makes the caller
        // reject that field.
        if (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-') {
            return static_cast<int>(std::strtol(word.c_str(), nullptr, 0));
        }
        auto it = values_.find(word);
        return it == values_.end() ? std::nullopt : std::optional<int>(it->second);
    }

private:
    std::map<std::string, long> values_;
};

// Field i counts as a number only if it exists and holds exactly one token; a missing field, an
// empty field or a style list gives nullopt.
std::optional<int> numberField(const Symbols& symbols, const std::vector<std::vector<std::string>>& f, std::size_t i)
{
    return i < f.size() && f[i].size() == 1 ? symbols.value(f[i][0]) : std::nullopt;
}

// Returns the text of a single quoted token without its marker. Anything else gives an empty
// string, including a bare number in the text position.
std::string textOf(const std::vector<std::string>& field)
{
    return field.size() == 1 && !field[0].empty() && field[0][0] == '"' ? field[0].substr(1) : std::string();
}

// text, id, x, y, width, height [, styles]; COMBOBOX has no text.
std::optional<ControlView> control(const Symbols& symbols, const std::vector<std::string>& tokens)
{
    static const std::map<std::string, ControlKind> kKinds = {{"DEFPUSHBUTTON", ControlKind::DefaultButton},
                                                              {"PUSHBUTTON", ControlKind::Button},
                                                              {"LTEXT", ControlKind::Text},
                                                              {"COMBOBOX", ControlKind::ComboBox},
                                                              {"CONTROL", ControlKind::Picture}};
    // A keyword that is not in kKinds makes control return nullopt, so the caller skips that line.
    auto kind = kKinds.find(tokens[0]);
    if (kind == kKinds.end()) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> f = fields(tokens);
    ControlView view;
    view.kind = kind->second;
    std::size_t at = 0;
    // Every kind except ComboBox has its text in field 0 and its id in field 1; a combo box's id
    // is field 0.
    if (view.kind != ControlKind::ComboBox) {
        view.text = textOf(f[0]);
        if (view.kind == ControlKind::Picture) {
            // A quoted first field fails the number lookup because of its '"' marker and keeps its
            // text. A number or defined name replaces the text with decimal digits, e.g. IDB_LOGO
            // defined as 101 gives "101".
            std::optional<int> picture = numberField(symbols, f, 0);
            view.text = picture ? std::to_string(*picture) : view.text;
        }
        at = 1;
    }
    std::optional<int> id = numberField(symbols, f, at);
    if (!id) {
        return std::nullopt;
    }
    view.id = *id;
    ++at;
    // CONTROL lists text, id, class and styles before the geometry. The class field is skipped and
    // the next field, if present, becomes the style list. For example, `CONTROL 101, IDC_LOGO,
    // "Static", SS_BITMAP, 10, 10, 50, 20` gives text "101", styles {SS_BITMAP} and geometry 10,
    // 10, 50, 20.
    if (view.kind == ControlKind::Picture) {
        ++at;  // the window class
        if (at < f.size()) {
            view.styles = f[at++];
        }
    }
    // Each of the four geometry fields must resolve to one number, or the whole control is
    // dropped. For example, `DEFPUSHBUTTON "OK", IDOK, 10, 20, 50, 14` gives id 1, x 10, y 20,
    // width 50 and height 14.
    int* geometry[] = {&view.x, &view.y, &view.width, &view.height};
    for (int* value : geometry) {
        std::optional<int> number = numberField(symbols, f, at++);
        if (!number) {
            return std::nullopt;
        }
        *value = *number;
    }
    // Fields after the geometry are appended token by token as further styles, after any styles
    // CONTROL already took.
    for (; at < f.size(); ++at) {
        view.styles.insert(view.styles.end(), f[at].begin(), f[at].end());
    }
    return view;
}

} // namespace

// Returns nullopt unless a matching DIALOGEX header is found and an END line follows it.
std::optional<DialogView> parseDialogTemplate(const std::string& script, int resource)
{
    // Building the symbols from the whole script first means a #define placed anywhere in the
    // script counts.
    Symbols symbols(script);
    std::istringstream lines(script);
    std::string line;
    std::optional<DialogView> dialog;
    bool inBody = false;
    while (std::getline(lines, line)) {
        std::vector<std::string> tokens = tokenize(line);
        if (tokens.empty()) {
            continue;
        }
        if (!dialog) {
            // The header is matched on its resolved number, so "IDD_ABOUT DIALOGEX" and "100
            // DIALOGEX" both match resource 100 when IDD_ABOUT is defined as 100. Lines before the
            // match, including other dialogs, are ignored.
            if (tokens.size() >= 2 && tokens[1] == "DIALOGEX" && symbols.value(tokens[0]) == resource) {
                // Dropping the name leaves DIALOGEX as the keyword that fields() skips, so f holds
                // x, y, width and height. For example, `100 DIALOGEX 0, 0, 200, 120` gives width
                // 200 and height 120; a missing value becomes 0.
                std::vector<std::string> rest(tokens.begin() + 1, tokens.end());
                std::vector<std::vector<std::string>> f = fields(rest);
                dialog.emplace();
                dialog->resource = resource;
                dialog->width = numberField(symbols, f, 2).value_or(0);
                dialog->height = numberField(symbols, f, 3).value_or(0);
            }
            continue;
        }
        // The first END after the header returns the dialog, whether or not a BEGIN came before
        // it.
        if (tokens[0] == "BEGIN") {
            inBody = true;
        } else if (tokens[0] == "END") {
            return dialog;
        } else if (!inBody && tokens[0] == "CAPTION" && tokens.size() > 1) {
            // Only the first argument is used, and an argument that is not quoted gives an empty
            // title.
            dialog->title = textOf({tokens[1]});
        } else if (!inBody && tokens[0] == "STYLE") {
            std::vector<std::vector<std::string>> f = fields(tokens);
            // f[0] holds the whole '|' list; a later STYLE line replaces it rather than adding to
            // it.
            dialog->styles = f[0];
        } else if (!inBody && tokens[0] == "FONT") {
            std::vector<std::vector<std::string>> f = fields(tokens);
            // The first field is the point size and the second the quoted face name; any further
            // fields are ignored.
            dialog->fontSize = numberField(symbols, f, 0).value_or(0);
            dialog->font = f.size() > 1 ? textOf(f[1]) : std::string();
        } else if (inBody) {
            // A body line that control does not recognise, or cannot read, is dropped without
            // error.
            if (std::optional<ControlView> view = control(symbols, tokens)) {
                dialog->controls.push_back(*view);
            }
        }
    }
    return std::nullopt;  // no such dialog, or its block never ended
}

} // namespace platform::ui
