/*
 * Finds the shell functions that a Lua script uses and words a complaint for each one that a given
 * shell level does not offer. Lexer cuts the source into tokens, Scanner walks them for bridge
 * messages, engine members and module function calls, and UnofferedLines puts each find through
 * UnofferedReason. The tokens are matched by pattern, not parsed: no scopes or variables are
 * followed, so a name put together at run time is not found.
 */
#include "exshell/ScriptScan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace exshell {

namespace {

// Numbers come out as kSymbol and Lua's keywords as kName, since the scanner needs no finer split.
struct Token {
    enum Type { kName, kString, kSymbol };
    Type type;
    std::string text;  // a name, a string's value, or the symbol itself
    int line;
    bool joined = false;  // a string directly followed by ".." (its value goes on at run time)
};

bool IsNameStart(char c) {
    // The cast matters: a negative char, such as a byte of UTF-8 text, is undefined behaviour for
    // the <cctype> functions.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Just enough of Lua's lexer to tell names, strings and symbols apart and to step over comments.
class Lexer {
  public:
    explicit Lexer(const std::string& code) : s_(code) {
        if (s_.compare(0, 1, "#") == 0)
            skipLine();  // a "#!" first line
    }

    std::vector<Token> tokens() {
        std::vector<Token> out;
        while (skipSpaceAndComments()) {
            Token t = next();
            // Looks back one token, so in "a" .. x the string is marked once the ".." is read.
            if (t.type == Token::kSymbol && t.text == ".." && !out.empty() &&
                out.back().type == Token::kString)
                out.back().joined = true;
            out.push_back(std::move(t));
        }
        return out;
    }

  private:
    // Reading past the end gives '\0', so lookahead needs no bounds check of its own.
    char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

    void skipLine() {
        while (pos_ < s_.size() && s_[pos_] != '\n')
            ++pos_;
    }

    // The level of a long bracket opening at pos_ ("[[" 0, "[==[" 2), or -1 when there is none.
    int longBracket() const {
        if (at(pos_) != '[')
            return -1;
        size_t i = pos_ + 1;
        while (at(i) == '=')
            ++i;
        // For "[==[" at 0, i stops at 3 and the level is 3 - 0 - 1 = 2. In "[=x" there is no
        // second bracket, so the "[" is read as a plain symbol.
        return at(i) == '[' ? static_cast<int>(i - pos_ - 1) : -1;
    }

    // Steps over a long bracket of `level` opening at pos_ and returns what it holds.
    std::string longText(int level) {
        // The opening has two brackets and `level` equals signs, so "[==[" is 4 characters.
        pos_ += static_cast<size_t>(level) + 2;
        if (at(pos_) == '\r' || at(pos_) == '\n')
            newline();  // the first line break belongs to the bracket
        const std::string close = "]" + std::string(static_cast<size_t>(level), '=') + "]";
        std::string text;
        while (pos_ < s_.size() && s_.compare(pos_, close.size(), close) != 0) {
            if (s_[pos_] == '\n')
                ++line_;
            text += s_[pos_++];
        }
        // Without a closing bracket the text runs to the end of the source, and min() keeps pos_
        // from going past it.
        pos_ = std::min(s_.size(), pos_ + close.size());
        return text;
    }

    // Expects pos_ on a line break. "\r\n" or "\n\r" counts as one line, while "\n\n" is two and
    // leaves the second for the next call.
    void newline() {
        const char first = s_[pos_++];
        if ((at(pos_) == '\r' || at(pos_) == '\n') && at(pos_) != first)
            ++pos_;
        ++line_;
    }

    // False at the end of the text.
    bool skipSpaceAndComments() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\n' || c == '\r') {
                newline();
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (c == '-' && at(pos_ + 1) == '-') {
                pos_ += 2;
                // A long bracket right after the dashes makes a block comment. It is read like a
                // long string, which keeps the line count right, and the text is dropped.
                const int level = longBracket();
                if (level >= 0)
                    longText(level);
                else
                    skipLine();
            } else {
                return true;
            }
        }
        return false;
    }

    Token next() {
        // Taken before the token is read, because a string can span lines and is reported at the
        // line where it starts.
        const int line = line_;
        const char c = s_[pos_];
        if (IsNameStart(c)) {
            const size_t start = pos_;
            while (IsNameChar(at(pos_)))
                ++pos_;
            return {Token::kName, s_.substr(start, pos_ - start), line};
        }
        if (c == '"' || c == '\'')
            return {Token::kString, quoted(c), line};
        const int level = longBracket();
        if (level >= 0)
            return {Token::kString, longText(level), line};
        // Has to come before symbol(), which would cut ".5" into "." and a number.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '.' && std::isdigit(static_cast<unsigned char>(at(pos_ + 1)))))
            return {Token::kSymbol, number(), line};
        return {Token::kSymbol, symbol(), line};
    }

    std::string number() {
        const size_t start = pos_;
        const bool hex = at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X');
        while (IsNameChar(at(pos_)) || at(pos_) == '.') {
            const char e = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_++])));
            // A sign belongs to the number just after its exponent letter: "1e-5" is one token,
            // "3-2" is three. In hex the letter is p, because e is a digit there, so "0xe+1"
            // splits at the plus.
            if ((e == (hex ? 'p' : 'e')) && (at(pos_) == '+' || at(pos_) == '-'))
                ++pos_;
        }
        return s_.substr(start, pos_ - start);
    }

    std::string symbol() {
        // "..." must stand before "..", or it would be cut in two and mark a string before it as
        // joined. "==" has to stay whole because engineMember() takes a single "=" for an
        // assignment.
        static const char* const kLong[] = {"...", "..", "==", "~=", "<=", ">=", "::", "<<", ">>", "//"};
        for (const char* op : kLong) {
            if (s_.compare(pos_, std::strlen(op), op) == 0) {
                pos_ += std::strlen(op);
                return op;
            }
        }
        // Any other byte becomes a symbol of its own, so pos_ moves on whatever the input holds.
        return std::string(1, s_[pos_++]);
    }

    // A quoted string from pos_ to its closing quote (or the end of its line), escapes resolved.
    std::string quoted(char quote) {
        std::string text;
        ++pos_;
        // An unfinished string stops before the line break, so the damage ends with its line and
        // the break is still counted.
        while (pos_ < s_.size() && s_[pos_] != quote && s_[pos_] != '\n' && s_[pos_] != '\r') {
            if (s_[pos_] == '\\')
                escape(&text);
            else
                text += s_[pos_++];
        }
        if (at(pos_) == quote)
            ++pos_;
        return text;
    }

    void escape(std::string* text) {
        static const char kFrom[] = "abfnrtv";
        static const char kTo[] = "\a\b\f\n\r\t\v";
        // Starts on the backslash and steps to the character after it. If the source ends there, c
        // is '\0' and nothing is added.
        const char c = at(++pos_);
        if (c == '\n' || c == '\r') {
            newline();
            *text += '\n';
        } else if (c == 'z') {
            // "\z" adds nothing and skips the white space after it, line breaks included.
            ++pos_;
            skipSpaceOnly();
        } else if (c == 'x') {
            *text += static_cast<char>(digits(16, 2, pos_ + 1));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            *text += static_cast<char>(digits(10, 3, pos_));
        } else if (c != '\0' && std::strchr(kFrom, c)) {
            *text += kTo[std::strchr(kFrom, c) - kFrom];
            ++pos_;
        } else if (c != '\0') {
            *text += c;  // \\, \", \' and anything Lua itself would refuse
            ++pos_;
        }
    }

    void skipSpaceOnly() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            if (s_[pos_] == '\n' || s_[pos_] == '\r')
                newline();
            else
                ++pos_;
        }
    }

    // Up to `most` digits of `base` from `from`; pos_ ends after them.
    int digits(int base, int most, size_t from) {
        int value = 0;
        pos_ = from;
        // isxdigit() lets hex letters through for either base, so the test against `base` ends a
        // decimal run. "\0651" gives 65 and leaves the "1"; "\12a" gives 12 and stops at the "a".
        for (int n = 0; n < most && std::isxdigit(static_cast<unsigned char>(at(pos_))); ++n) {
            const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(at(pos_))));
            const int v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : d - 'a' + 10;
            if (v >= base)
                break;
            value = value * base + v;
            ++pos_;
        }
        return value;
    }

    // A reference, so the source must outlive the lexer. The tokens hold their own copies of the
    // text.
    const std::string& s_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Messages travel percent-encoded ("%40U,udid"); a literal may be written either way.
std::string Decoded(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // "%40U" becomes "@U": 40 in hex is 64, the code of "@". A percent sign without two hex
        // digits after it stays as it is.
        if (field[i] == '%' && i + 2 < field.size() &&
            std::isxdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(field[i + 2]))) {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

class Scanner {
  public:
    explicit Scanner(const std::string& code) : t_(Lexer(code).tokens()) {}

    // Call once, since the result is moved out. The helpers look ahead without moving i, so an
    // engine member inside the arguments of a bridge call is found as well.
    std::vector<ScriptUse> run() {
        for (size_t i = 0; i < t_.size(); ++i) {
            if (!isName(i) || !global(i))
                continue;
            const std::string& name = t_[i].text;
            if (name == "ExCallC")
                bridgeCall(i + 1);
            else if (name == "engine")
                engineMember(i + 1);
            else if (ModuleFunction(name) && calls(i + 1) && !defines(i))
                add(t_[i].line, shell_api::Kind::kModuleFunction, name);
        }
        return std::move(uses_);
    }

  private:
    static bool ModuleFunction(const std::string& name) {
        for (const char* prefix : {"ex_audio_", "ex_node_", "dbf_"}) {
            // Something must follow the prefix. Whether the shell knows the name is decided later,
            // in UnofferedReason().
            if (name.rfind(prefix, 0) == 0 && name.size() > std::strlen(prefix))
                return true;
        }
        return false;
    }

    // False past the end of the tokens, so the patterns below can look ahead freely.
    bool is(size_t i, Token::Type type) const { return i < t_.size() && t_[i].type == type; }
    bool isName(size_t i) const { return is(i, Token::kName); }
    bool isString(size_t i) const { return is(i, Token::kString); }
    bool isSymbol(size_t i, const char* s) const { return is(i, Token::kSymbol) && t_[i].text == s; }

    // Not a member of something else ("a.ExCallC", "obj:engine").
    bool global(size_t i) const { return i == 0 || !(isSymbol(i - 1, ".") || isSymbol(i - 1, ":")); }
    // Lua's three call forms: f(...), f "...", f {...}.
    bool calls(size_t i) const { return isSymbol(i, "(") || isString(i) || isSymbol(i, "{"); }
    // Tells "function dbf_x()", where the script defines its own function, from a call.
    bool defines(size_t i) const { return i > 0 && isName(i - 1) && t_[i - 1].text == "function"; }

    void add(int line, shell_api::Kind kind, std::string name) {
        uses_.push_back(ScriptUse{line, kind, std::move(name)});
    }

    // After "ExCallC": a literal message, or a builder call whose first arguments are literals.
    void bridgeCall(size_t i) {
        // The parenthesis is optional because Lua allows f "..." with a single literal.
        if (isSymbol(i, "("))
            ++i;
        if (isString(i)) {
            literalMessage(i);
            return;
        }
        // Walks a path such as a.b.make to its last name, which must be followed by "(". For
        // ExCallC(a.make("@U", "udid")) this leads to the two literals and the command "@U,udid".
        while (isName(i) && (isSymbol(i + 1, ".") || isSymbol(i + 1, ":")))
            i += 2;
        if (!isName(i) || !isSymbol(i + 1, "("))
            return;
        i += 2;
        // A first literal with a comma is read as a whole message. Otherwise family and name must
        // be two literals, neither continued by "..", as their full values would not be known.
        if (isString(i) && t_[i].text.find(',') != std::string::npos)
            literalMessage(i);
        else if (isString(i) && !t_[i].joined && isSymbol(i + 1, ",") && isString(i + 2) && !t_[i + 2].joined)
            command(t_[i + 2].line, t_[i].text, t_[i + 2].text);
    }

    // "FAMILY,NAME[,...]": the name must be whole in the literal, not continued by "..".
    void literalMessage(size_t i) {
        const Token& t = t_[i];
        const size_t first = t.text.find(',');
        if (first == std::string::npos)
            return;
        const size_t second = t.text.find(',', first + 1);
        // With a second comma the name is complete even if the string goes on: "@U,udid," .. x is
        // read, "@U,ud" .. x is skipped.
        if (second == std::string::npos && t.joined)
            return;
        // In "@U,udid,1" the commas are at 2 and 7, so the name is the 4 characters from 3,
        // "udid".
        const std::string name =
            t.text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        command(t.line, Decoded(t.text.substr(0, first)), Decoded(name));
    }

    void command(int line, const std::string& family, const std::string& name) {
        // Drops strings that merely look like a message, such as "a,b" when "a" is no known
        // family.
        if (shell_api::IsFamily(family) && !name.empty())
            add(line, shell_api::Kind::kCommand, family + "," + name);
    }

    // "engine.NAME" or "engine:NAME", unless the script assigns the member itself.
    void engineMember(size_t i) {
        // Just the first member counts: engine.a.b = 1 still reports "a", because the token after
        // it is "." and not "=".
        if (!(isSymbol(i, ".") || isSymbol(i, ":")) || !isName(i + 1) || isSymbol(i + 2, "="))
            return;
        add(t_[i + 1].line, shell_api::Kind::kEngineBinding, t_[i + 1].text);
    }

    std::vector<Token> t_;
    std::vector<ScriptUse> uses_;
};

const char* KindWord(shell_api::Kind kind) {
    switch (kind) {
        case shell_api::Kind::kCommand:
            return "bridge command";
        case shell_api::Kind::kModuleFunction:
            return "module function";
        case shell_api::Kind::kEngineBinding:
            return "engine binding";
    }
    // Reached by a value outside the three kinds above.
    return "name";
}

}  // namespace

// Repeats are kept: a function called in five places gives five entries, each with its own line.
std::vector<ScriptUse> FindScriptUses(const std::string& code) {
    return Scanner(code).run();
}

// An empty result means the level offers the name. Otherwise the text tells a name that no level
// has from one that comes with a later level, such as one from level 5 when the target is 3.
std::string UnofferedReason(const ScriptUse& use, int level) {
    if (shell_api::Offers(level, use.kind, use.name))
        return "";
    const std::string shown = use.kind == shell_api::Kind::kEngineBinding ? "engine." + use.name : use.name;
    const std::string what = std::string(KindWord(use.kind)) + " \"" + shown + "\"";
    const shell_api::Entry* entry = shell_api::Find(use.kind, use.name);
    if (!entry)
        return what + " is not offered by any shell level up to " + std::to_string(shell_api::kLevel);
    return what + " needs shell level " + std::to_string(entry->since) + "; the target is level " +
           std::to_string(level);
}

std::vector<std::string> UnofferedLines(const std::string& code, const std::string& path, int level) {
    std::vector<std::string> lines;
    for (const ScriptUse& use : FindScriptUses(code)) {
        const std::string reason = UnofferedReason(use, level);
        if (reason.empty())
            continue;
        std::string line = path;
        // Gives "PATH:LINE: reason", with the path as the caller passed it.
        line += ":" + std::to_string(use.line) + ": ";
        line += reason;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace exshell
