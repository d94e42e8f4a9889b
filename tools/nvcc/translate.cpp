// A tokenizer of the C++ that a .cu file holds, just deep enough to find the
// CUDA forms in it: comments, string and character literals (raw strings
// too) and preprocessor lines are told apart from code, and brackets are
// matched. No preprocessing: a launch written inside a #define body is
// rewritten there; the user's headers reached by #include "name" are read
// and translated by translate_unit, each on its own.
#include "translate.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace vedariv::front_end {
namespace {

enum class kind { identifier, number, literal, punct, boundary };

struct token {
    kind k;
    std::size_t begin, end;  // offsets in the source
    std::string_view text;
};

constexpr std::size_t npos = std::size_t(-1);

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

class tokenizer {
public:
    explicit tokenizer(std::string_view s) : s_(s) {}

    // The #include "name" directives seen by run(), the name's span with
    // its quotes.
    struct quoted_include {
        std::size_t begin, end;
        std::string name;
    };
    const std::vector<quoted_include>& includes() const { return includes_; }

    std::vector<token> run() {
        bool line_start = true;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                if (in_directive_) {
                    in_directive_ = false;
                    push(kind::boundary, i_, i_);
                }
                line_start = true;
                ++i_;
                continue;
            }
            if (c == '\\' && next_is_newline(i_)) {
                i_ = after_splice(i_);
                continue;
            }
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i_;
                continue;
            }
            if (c == '/' && peek(1) == '/') {
                skip_line_comment();
                continue;
            }
            if (c == '/' && peek(1) == '*') {
                skip_block_comment();
                continue;
            }
            if (line_start && c == '#') {
                line_start = false;
                directive();
                continue;
            }
            line_start = false;
            if (literal_start()) continue;
            if (ident_start(c)) {
                const std::size_t b = i_;
                while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
                push(kind::identifier, b, i_);
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c)) ||
                (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
                number();
                continue;
            }
            if ((c == ':' && peek(1) == ':') || (c == '-' && peek(1) == '>')) {
                push(kind::punct, i_, i_ + 2);
                i_ += 2;
                continue;
            }
            push(kind::punct, i_, i_ + 1);
            ++i_;
        }
        if (in_directive_) push(kind::boundary, i_, i_);
        return std::move(out_);
    }

private:
    char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool next_is_newline(std::size_t at) const {
        return (at + 1 < s_.size() && s_[at + 1] == '\n') ||
               (at + 2 < s_.size() && s_[at + 1] == '\r' && s_[at + 2] == '\n');
    }
    std::size_t after_splice(std::size_t at) const { return s_[at + 1] == '\n' ? at + 2 : at + 3; }
    void push(kind k, std::size_t b, std::size_t e) { out_.push_back(token{k, b, e, s_.substr(b, e - b)}); }

    void skip_line_comment() {
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (s_[i_] == '\\' && next_is_newline(i_)) {
                i_ = after_splice(i_);
            } else {
                ++i_;
            }
        }
    }
    void skip_block_comment() {
        const std::size_t close = s_.find("*/", i_ + 2);
        i_ = close == std::string_view::npos ? s_.size() : close + 2;
    }

    // A directive: #define's body is code to rewrite, after a boundary in
    // place of its name and parameters; any other directive is skipped
    // whole (an #include's <...> is no comparison).
    void directive() {
        ++i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        const std::size_t b = i_;
        while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
        if (s_.substr(b, i_ - b) == "define") {
            while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
            while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
            if (i_ < s_.size() && s_[i_] == '(') {
                const std::size_t close = s_.find(')', i_);
                i_ = close == std::string_view::npos ? s_.size() : close + 1;
            }
            push(kind::boundary, i_, i_);
            in_directive_ = true;
            return;
        }
        push(kind::boundary, b, b);
        if (s_.substr(b, i_ - b) == "include") {
            std::size_t q = i_;
            while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
            const std::size_t close = q < s_.size() && s_[q] == '"' ? s_.find_first_of("\"\n", q + 1) : npos;
            if (close != npos && s_[close] == '"')
                includes_.push_back({q, close + 1, std::string(s_.substr(q + 1, close - q - 1))});
        }
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (s_[i_] == '\\' && next_is_newline(i_)) {
                i_ = after_splice(i_);
            } else if (s_[i_] == '/' && peek(1) == '*') {
                skip_block_comment();
            } else if (s_[i_] == '/' && peek(1) == '/') {
                skip_line_comment();
            } else if (s_[i_] == '"' || s_[i_] == '\'') {
                quoted(s_[i_]);
            } else {
                ++i_;
            }
        }
    }

    void quoted(char q) {
        ++i_;
        while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') {
            i_ += s_[i_] == '\\' ? 2 : 1;
        }
        if (i_ < s_.size() && s_[i_] == q) ++i_;
    }

    // A string or character literal with its encoding prefix, raw strings
    // included; false when none starts here.
    bool literal_start() {
        std::size_t p = i_;
        for (std::string_view prefix : {"u8", "u", "U", "L"}) {
            if (s_.substr(p, prefix.size()) == prefix) {
                const char after = p + prefix.size() < s_.size() ? s_[p + prefix.size()] : '\0';
                if (after == '"' || after == '\'' || after == 'R') {
                    p += prefix.size();
                    break;
                }
            }
        }
        const bool raw = p < s_.size() && s_[p] == 'R' && p + 1 < s_.size() && s_[p + 1] == '"';
        if (raw) {
            const std::size_t open = s_.find('(', p + 2);
            if (open == std::string_view::npos) return false;
            const std::string close = ")" + std::string(s_.substr(p + 2, open - p - 2)) + "\"";
            const std::size_t end = s_.find(close, open);
            const std::size_t b = i_;
            i_ = end == std::string_view::npos ? s_.size() : end + close.size();
            push(kind::literal, b, i_);
            return true;
        }
        if (p < s_.size() && (s_[p] == '"' || s_[p] == '\'')) {
            const std::size_t b = i_;
            i_ = p;
            quoted(s_[p]);
            push(kind::literal, b, i_);
            return true;
        }
        return false;
    }

    // A pp-number: digits, letters, dots, exponent signs and the digit
    // separator ' (1'000'000 is no character literal).
    void number() {
        const std::size_t b = i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (ident_char(c) || c == '.') {
                ++i_;
            } else if ((c == '+' || c == '-') && std::strchr("eEpP", s_[i_ - 1]) != nullptr) {
                ++i_;
            } else if (c == '\'' && ident_char(peek(1))) {
                i_ += 2;
            } else {
                break;
            }
        }
        push(kind::number, b, i_);
    }

    std::string_view s_;
    std::size_t i_ = 0;
    bool in_directive_ = false;
    std::vector<token> out_;
    std::vector<quoted_include> includes_;
};

// A string literal of s, for a #line or #include.
std::string string_literal(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool is(const token& t, std::string_view text) { return t.k == kind::punct || t.k == kind::identifier ? t.text == text : false; }

const std::set<std::string_view>& keywords() {
    static const std::set<std::string_view> k = {
        "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
        "constexpr", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default",
        "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "float", "for",
        "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "private",
        "protected", "public", "register", "reinterpret_cast", "return", "short", "signed", "sizeof", "static",
        "static_assert", "static_cast", "struct", "switch", "throw", "try", "typedef", "typeid", "typename",
        "union", "unsigned", "using", "virtual", "void", "volatile", "while"};
    return k;
}
bool is_name(const token& t) { return t.k == kind::identifier && keywords().count(t.text) == 0; }
bool is_control(const token& t) {
    return t.k == kind::identifier && (t.text == "if" || t.text == "while" || t.text == "for" || t.text == "switch");
}
bool stops_scan(const token& t) { return t.k == kind::boundary || is(t, ";") || is(t, "{") || is(t, "}"); }

class rewriter {
public:
    explicit rewriter(std::string_view s) : s_(s) {
        tokenizer t(s);
        t_ = t.run();
        includes_ = t.includes();
    }

    const std::vector<tokenizer::quoted_include>& includes() const { return includes_; }

    // The rewrite, with the quoted includes whose name `redirect` maps to a
    // path naming that path instead. `changed`, if given, says whether a
    // CUDA form was rewritten (or refused).
    translation run(const std::function<std::string(const std::string&)>& redirect = {}, bool* changed = nullptr) {
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (is(t_[i], "{")) {
                scopes_.push_back(opens_namespace(i));
            } else if (is(t_[i], "}") && !scopes_.empty()) {
                scopes_.pop_back();
            }
            if (launch_opens(i)) {
                i = launch(i);
            } else if (is(t_[i], "extern") && i + 1 < t_.size() && shared_declaration(i)) {
                continue;
            }
        }
        if (changed != nullptr) *changed = !edits_.empty() || !errors_.empty();
        if (redirect) {
            for (const auto& inc : includes_) {
                const std::string to = redirect(inc.name);
                if (!to.empty()) edits_.push_back({inc.begin, inc.end, string_literal(to)});
            }
        }
        translation out;
        out.errors = std::move(errors_);
        if (!out.errors.empty()) return out;
        std::sort(edits_.begin(), edits_.end(), [](const edit& a, const edit& b) { return a.begin < b.begin; });
        std::size_t at = 0;
        for (const edit& e : edits_) {
            out.text.append(s_.substr(at, e.begin - at));
            out.text.append(e.text);
            at = e.end;
        }
        out.text.append(s_.substr(at));
        return out;
    }

private:
    struct edit {
        std::size_t begin, end;
        std::string text;
    };

    // Whether the '{' at i opens a namespace (or extern "C"), not a
    // function body or a class.
    bool opens_namespace(std::size_t i) const {
        for (std::size_t k = i; k-- > 0 && !stops_scan(t_[k]);) {
            if (is(t_[k], "namespace")) return true;
            if (is(t_[k], "extern") && k + 1 < i && t_[k + 1].k == kind::literal) return true;
        }
        return false;
    }
    bool at_namespace_scope() const { return std::all_of(scopes_.begin(), scopes_.end(), [](bool n) { return n; }); }

    // <<< as three adjacent '<': not the end of `operator<<` (a friend
    // declaration's operator<<<>) and not part of a longer run.
    bool launch_opens(std::size_t i) const {
        if (i + 2 >= t_.size() || !is(t_[i], "<") || !is(t_[i + 1], "<") || !is(t_[i + 2], "<")) return false;
        if (t_[i + 1].begin != t_[i].end || t_[i + 2].begin != t_[i + 1].end) return false;
        if (i > 0 && is(t_[i - 1], "operator")) return false;
        if (i > 0 && is(t_[i - 1], "<") && t_[i - 1].end == t_[i].begin) return false;
        return true;
    }
    bool closes(std::size_t i) const {
        return i + 2 < t_.size() && is(t_[i], ">") && is(t_[i + 1], ">") && is(t_[i + 2], ">") &&
               t_[i + 1].begin == t_[i].end && t_[i + 2].begin == t_[i + 1].end;
    }

    void error(std::size_t offset, std::string message) {
        int line = 1, column = 1;
        for (std::size_t k = 0; k < offset && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        errors_.push_back(diagnostic{line, column, std::move(message)});
    }

    // The bracket that closes the one at i (forward) or npos; stops at a
    // statement's or directive's end.
    std::size_t match_forward(std::size_t i) const {
        std::vector<char> open;
        for (std::size_t k = i; k < t_.size(); ++k) {
            const token& t = t_[k];
            if (t.k == kind::boundary) return npos;
            if (t.k != kind::punct) continue;
            const char c = t.text[0];
            if (c == '(' || c == '[' || c == '{') {
                open.push_back(c);
            } else if (c == ')' || c == ']' || c == '}') {
                const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
                if (open.empty() || open.back() != want) return npos;
                open.pop_back();
                if (open.empty()) return k;
            }
        }
        return npos;
    }
    std::size_t match_backward(std::size_t i) const {
        std::vector<char> close;
        for (std::size_t k = i + 1; k-- > 0;) {
            const token& t = t_[k];
            if (t.k == kind::boundary) return npos;
            if (t.k != kind::punct) continue;
            const char c = t.text[0];
            if (c == ')' || c == ']' || c == '}') {
                close.push_back(c);
            } else if (c == '(' || c == '[' || c == '{') {
                const char want = c == '(' ? ')' : c == '[' ? ']' : '}';
                if (close.empty() || close.back() != want) return npos;
                close.pop_back();
                if (close.empty()) return k;
            }
        }
        return npos;
    }
    // The '<' that opens the template arguments closed by the '>' at i.
    std::size_t match_angle_backward(std::size_t i) const {
        int depth = 0;
        for (std::size_t k = i + 1; k-- > 0;) {
            const token& t = t_[k];
            if (stops_scan(t)) return npos;
            if (is(t, ")") || is(t, "]")) {
                k = match_backward(k);
                if (k == npos) return npos;
                continue;
            }
            if (is(t, ">")) ++depth;
            if (is(t, "<") && --depth == 0) return k;
        }
        return npos;
    }

    // Whether the token at i ends the callee of a call whose '(' follows.
    bool ends_callee(std::size_t i) const {
        const token& t = t_[i];
        if (is_name(t) || is(t, "]") || is(t, ">")) return true;
        if (!is(t, ")")) return false;
        const std::size_t open = match_backward(i);
        return open != npos && !(open > 0 && (is_control(t_[open - 1]) || t_[open - 1].k == kind::boundary));
    }

    // The first token of the kernel expression that ends just before `end`:
    // a (qualified) name, a template-id, member access, a call's result, a
    // subscript, or a parenthesized expression; npos when none is there.
    std::size_t kernel_start(std::size_t end) const {
        std::size_t i = end;
        for (;;) {
            if (i == 0) break;
            const token& p = t_[i - 1];
            if (is_name(p)) {
                --i;
            } else if (is(p, ">")) {
                const std::size_t open = match_angle_backward(i - 1);
                if (open == npos || open == 0 || !is_name(t_[open - 1])) return npos;
                i = open - 1;
            } else if (is(p, ")") || is(p, "]")) {
                const std::size_t open = match_backward(i - 1);
                if (open == npos) return npos;
                i = open;
                if (open > 0 && ends_callee(open - 1)) continue;  // a call or subscript: its callee next
                break;
            } else {
                break;
            }
            if (i > 0 && is(t_[i - 1], "template")) --i;
            if (i > 0 && (is(t_[i - 1], "::") || is(t_[i - 1], ".") || is(t_[i - 1], "->"))) {
                --i;
                continue;
            }
            break;
        }
        return i == end ? npos : i;
    }

    std::string joined(std::size_t from, std::size_t to) const {
        std::string out;
        for (std::size_t k = from; k < to; ++k) {
            if (!out.empty() && t_[k].begin != t_[k - 1].end) out += ' ';
            out.append(t_[k].text);
        }
        return out;
    }

    // Rewrites the launch whose <<< is at i; returns the index to go on from.
    std::size_t launch(std::size_t i) {
        const std::size_t k = kernel_start(i);
        if (k == npos) {
            error(t_[i].begin, "cannot read this launch: no kernel before '<<<'");
            return i + 2;
        }
        std::size_t close = npos;
        for (std::size_t j = i + 3; j < t_.size(); ++j) {
            if (stops_scan(t_[j])) break;
            if (is(t_[j], "(") || is(t_[j], "[")) {
                j = match_forward(j);
                if (j == npos) break;
                continue;
            }
            if (closes(j)) {
                close = j;
                break;
            }
        }
        if (close == npos) {
            error(t_[i].begin, "cannot read this launch: no '>>>' closes its '<<<'");
            return i + 2;
        }
        const std::size_t args = close + 3;
        if (args >= t_.size() || !is(t_[args], "(") || match_forward(args) == npos) {
            error(t_[close].begin, "cannot read this launch: no argument list '(...)' after '>>>'");
            return close + 2;
        }
        // The kernel's text stays where it was (its lines with it) in the
        // first lambda, which gives the kernel's pointer when the name
        // denotes one function; for a template whose arguments a call
        // deduces, or an overload set, it does not compile, and the launch
        // goes through the second, which calls the kernel as written.
        const std::string kernel = joined(k, i);
        edits_.push_back({t_[k].begin, t_[k].begin,
                          "::vedariv::host_runtime::detail::launch_site_for([=](auto ruvovera3_pointer) -> "
                          "decltype(ruvovera3_pointer(" + kernel + ")) { return ruvovera3_pointer("});
        edits_.push_back({t_[i].begin, t_[i + 2].end,
                          "); }, [=](auto... ruvovera3_given) { " + kernel + "(ruvovera3_given...); }).config("});
        edits_.push_back({t_[close].begin, t_[close + 2].end, ")"});
        return close + 2;
    }

    // extern __shared__ [alignment] T name[]; starting at i. False when the
    // extern declaration is no __shared__ one.
    bool shared_declaration(std::size_t i) {
        std::size_t end = i + 1;
        bool shared = false;
        while (end < t_.size() && !stops_scan(t_[end])) {
            if (is(t_[end], "__shared__")) shared = true;
            ++end;
        }
        if (!shared) return false;
        std::vector<std::size_t> type;
        for (std::size_t j = i + 1; j < end; ++j) {
            if (is(t_[j], "__shared__")) continue;
            if ((is(t_[j], "__align__") || is(t_[j], "alignas") || is(t_[j], "__attribute__")) && j + 1 < end &&
                is(t_[j + 1], "(")) {
                const std::size_t m = match_forward(j + 1);
                if (m != npos && m < end) {
                    j = m;
                    continue;
                }
            }
            type.push_back(j);
        }
        const std::size_t n = type.size();
        if (end >= t_.size() || !is(t_[end], ";") || n < 4 || !is(t_[type[n - 1]], "]") ||
            !is(t_[type[n - 2]], "[") || !is_name(t_[type[n - 3]])) {
            error(t_[i].begin, "cannot read this declaration: dynamic shared memory is declared "
                               "'extern __shared__ T name[];'");
            return true;
        }
        std::string element;
        for (std::size_t j = 0; j + 3 < n; ++j) {
            if (!element.empty()) element += ' ';
            element.append(t_[type[j]].text);
        }
        // The declaration's own line breaks stay, so that the lines after it keep their numbers.
        const std::string_view whole = s_.substr(t_[i].begin, t_[end].end - t_[i].begin);
        const std::string breaks(static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '\n')), '\n');
        const std::string name(t_[type[n - 3]].text);
        // In a function, a pointer read where the declaration runs, in its
        // block, is what an array would be (reinterpret_cast<float*>(name)
        // included); at namespace scope an object that reads it at each use.
        const std::string declaration =
            at_namespace_scope()
                ? "[[maybe_unused]] constexpr ::vedariv::host_runtime::detail::dynamic_shared<" + element + "> " +
                      name + "{};"
                : "[[maybe_unused]] " + element + "* const " + name + " = static_cast<" + element +
                      "*>(::vedariv::host_runtime::detail::dynamic_shared_memory());";
        edits_.push_back({t_[i].begin, t_[end].end, declaration + breaks});
        return true;
    }

    std::string_view s_;
    std::vector<token> t_;
    std::vector<tokenizer::quoted_include> includes_;
    std::vector<edit> edits_;
    std::vector<diagnostic> errors_;
    std::vector<bool> scopes_;  // the open braces: true for a namespace's
};

}  // namespace

translation rewrite(std::string_view source) { return rewriter(source).run(); }

namespace {
const char* const prologue =
    "#include \"host_runtime/cuda/cuda_runtime.h\"\n"
    "#include \"host_runtime/detail/cuda_source.hpp\"\n";
}  // namespace

translation translate(std::string_view source, const std::string& path) {
    translation out = rewrite(source);
    if (!out.errors.empty()) return out;
    out.text = prologue + ("#line 1 " + string_literal(path) + "\n") + out.text;
    return out;
}

namespace {

namespace fs = std::filesystem;

bool read_text(const fs::path& p, std::string& text) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// A folder of the toolkit's or of this library's headers: never scanned,
// never copied.
bool platform_folder(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "cuda_runtime.h", ec) || fs::exists(dir / "cuda_runtime_api.h", ec) ||
           fs::exists(dir / "korcu_platform.hpp", ec);
}

struct scanned_file {
    std::string text;
    bool has_forms = false;
    bool needed = false;  // it, or a header it includes, has CUDA forms
    std::vector<diagnostic> errors;
    // Each quoted include's name, the user's header it finds (empty when
    // none) and whether that was beside this file.
    struct include {
        std::string name;
        std::string found;
        bool beside = false;
    };
    std::vector<include> includes;
};

}  // namespace

unit_translation translate_unit(const std::string& path, const std::vector<std::string>& include_dirs,
                                const std::string& header_dir) {
    unit_translation out;
    std::vector<fs::path> user_dirs;
    for (const std::string& d : include_dirs) {
        if (!platform_folder(d)) user_dirs.push_back(fs::absolute(d).lexically_normal());
    }
    const std::string root = fs::absolute(path).lexically_normal().string();
    std::map<std::string, scanned_file> files;
    std::vector<std::string> order{root}, pending{root};
    while (!pending.empty()) {
        const std::string at = pending.back();
        pending.pop_back();
        scanned_file& f = files[at];
        if (!read_text(at, f.text)) {
            out.errors.push_back({at, {0, 0, "cannot read '" + at + "'"}});
            return out;
        }
        rewriter r(f.text);
        const translation t = r.run({}, &f.has_forms);
        f.errors = t.errors;
        const fs::path here = fs::path(at).parent_path();
        for (const auto& inc : r.includes()) {
            scanned_file::include entry{inc.name, "", false};
            std::vector<std::pair<fs::path, bool>> candidates;
            if (fs::path(inc.name).is_absolute()) {
                candidates.push_back({inc.name, false});
            } else {
                if (!platform_folder(here)) candidates.push_back({here / inc.name, true});
                for (const fs::path& d : user_dirs) candidates.push_back({d / inc.name, false});
            }
            for (const auto& [candidate, beside] : candidates) {
                std::error_code ec;
                if (fs::is_regular_file(candidate, ec) && !platform_folder(candidate.parent_path())) {
                    entry.found = candidate.lexically_normal().string();
                    entry.beside = beside;
                    break;
                }
            }
            if (!entry.found.empty() && files.count(entry.found) == 0) {
                files[entry.found];
                order.push_back(entry.found);
                pending.push_back(entry.found);
            }
            f.includes.push_back(entry);
        }
    }
    // A file is translated when it, or a header it reaches, has CUDA forms.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& [name, f] : files) {
            if (f.needed) continue;
            f.needed = f.has_forms || std::any_of(f.includes.begin(), f.includes.end(), [&](const auto& inc) {
                           return !inc.found.empty() && files.at(inc.found).needed;
                       });
            grew = grew || f.needed;
        }
    }
    auto copy_of = [&](const std::string& source) {
        return (fs::path(header_dir) / fs::path(source).relative_path()).lexically_normal().string();
    };
    for (const std::string& name : order) {
        out.dependencies.push_back(name);
        const scanned_file& f = files.at(name);
        for (const diagnostic& d : f.errors) out.errors.push_back({name, d});
    }
    if (!out.errors.empty()) return out;
    for (const std::string& name : order) {
        const scanned_file& f = files.at(name);
        const bool is_root = name == root;
        if (!is_root && !f.needed) continue;
        // In a copy, the headers beside the original are named by their
        // full path, since the copy is elsewhere; the translated ones by
        // their copy's.
        std::map<std::string, std::string> redirects;
        for (const auto& inc : f.includes) {
            if (inc.found.empty()) continue;
            if (files.at(inc.found).needed) {
                redirects[inc.name] = copy_of(inc.found);
            } else if (!is_root && inc.beside) {
                redirects[inc.name] = inc.found;
            }
        }
        rewriter r(f.text);
        const translation t = r.run([&](const std::string& n) {
            const auto it = redirects.find(n);
            return it == redirects.end() ? std::string() : it->second;
        });
        const std::string marked = "#line 1 " + string_literal(name) + "\n" + t.text;
        if (is_root) {
            out.text = prologue + marked;
        } else {
            out.headers.push_back({name, copy_of(name), marked});
        }
    }
    return out;
}

}  // namespace vedariv::front_end
