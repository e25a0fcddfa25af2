#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include "base/codepage.h"

namespace {
// Enough for any sensible pattern on lines of megabytes; a catastrophic pattern stops here.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 10'000'000;  // memory is bounded by the heap limit below
constexpr size_t kHeapLimitKiB = 64 * 1024;
}  // namespace

struct xRegex::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    uint32_t captures = 0;  // the pattern's capture count
    bool jit = false;       // compiled to machine code
    ~Code() {
        if (context) pcre2_match_context_free(context);
        if (code) pcre2_code_free(code);
    }
};

std::optional<xRegex> xRegex::Compile(std::string_view pattern, unsigned flags, std::string* error) {
    uint32_t options = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF | PCRE2_DOLLAR_ENDONLY;
    if (flags & IgnoreCase) options |= PCRE2_CASELESS;
    if (flags & Multiline) options |= PCRE2_MULTILINE;
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    // ECMAScript's line terminators for "." and the multi-line anchors include CR as well as LF.
    if (cctx) pcre2_set_newline(cctx, PCRE2_NEWLINE_ANYCRLF);
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &errcode, &erroffset, cctx);
    if (cctx) pcre2_compile_context_free(cctx);
    if (!code) {
        if (error) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(errcode, buf, sizeof buf);
            *error = std::string(reinterpret_cast<char*>(buf)) + " (offset " + std::to_string(erroffset) + ")";
        }
        return std::nullopt;
    }
    // Without machine code, the interpreter serves.
    const bool jit = (flags & Jit) && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    auto c = std::make_shared<Code>();
    c->code = code;
    c->jit = jit;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &c->captures);
    c->context = pcre2_match_context_create(nullptr);
    if (c->context) {
        pcre2_set_match_limit(c->context, kMatchLimit);
        pcre2_set_depth_limit(c->context, kDepthLimit);
        pcre2_set_heap_limit(c->context, kHeapLimitKiB);
    }
    return xRegex(std::move(c));
}

std::optional<xRegex> xRegex::Compile(std::u16string_view pattern, unsigned flags, std::string* error) {
    return Compile(ToGbk(pattern), flags, error);
}

namespace {
// Where the class opened at `open` ends (its "]"), or the pattern's size. "]" first is an empty
// class in this grammar; a POSIX name ("[:alpha:]") does not end it.
std::size_t ClassEnd(std::string_view p, std::size_t open) {
    std::size_t j = open + 1;
    if (j < p.size() && p[j] == '^') ++j;
    while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
            j += 2;
        } else if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
            const std::size_t close = p.find(std::string{p[j + 1], ']'}, j + 2);
            j = close == std::string_view::npos ? j + 1 : close + 2;
        } else {
            ++j;
        }
    }
    return std::min(j, p.size());
}
}  // namespace

std::string xRegex::RequiredText(std::string_view p) {
    // Only the top level is read: a group, a class, an escape other than a quoted punctuation
    // mark, and any other special character end the current run of literal bytes; a quantifier
    // that allows none takes the last byte back out of it.
    if (p.find("\\Q") != std::string_view::npos) return {};
    std::string best, run;
    bool lastLiteral = false;  // the last atom is the last byte of `run`
    auto end = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
        lastLiteral = false;
    };
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return {};
            const auto d = static_cast<unsigned char>(p[i + 1]);
            i += 2;
            if (d < 0x80 && !std::isalnum(d)) {
                run += static_cast<char>(d);
                lastLiteral = true;
                continue;
            }
            end();
            // What an escape takes after it (a control letter, digits, a name in braces) is not
            // literal: passed over, with more than it takes at worst.
            if (d == 'c') {
                ++i;
            } else if (std::string_view("xuopPNgk0123456789").find(static_cast<char>(d)) != std::string_view::npos) {
                while (i < p.size() && (std::isalnum(static_cast<unsigned char>(p[i])) ||
                                        std::string_view("{}<>'_+-:^").find(p[i]) != std::string_view::npos))
                    ++i;
            }
        } else if (c == '[') {
            const std::size_t j = ClassEnd(p, i);
            if (j >= p.size()) return {};
            i = j + 1;
            end();
        } else if (c == '(') {
            // Options or verbs at the top change what follows: nothing is known then.
            if (i + 1 < p.size() && p[i + 1] == '*') return {};
            if (i + 2 < p.size() && p[i + 1] == '?' &&
                (std::isalpha(static_cast<unsigned char>(p[i + 2])) || p[i + 2] == '^' || p[i + 2] == '-' || p[i + 2] == '|'))
                return {};
            int depth = 0;
            std::size_t j = i;
            for (; j < p.size(); ++j) {
                if (p[j] == '\\') {
                    ++j;
                } else if (p[j] == '[') {
                    j = ClassEnd(p, j);
                } else if (p[j] == '(') {
                    ++depth;
                } else if (p[j] == ')' && --depth == 0) {
                    break;
                }
            }
            if (j >= p.size()) return {};
            i = j + 1;
            end();
        } else if (c == '*' || c == '?' || c == '+' || (c == '{' && i + 1 < p.size() &&
                                                        (std::isdigit(static_cast<unsigned char>(p[i + 1])) || p[i + 1] == ','))) {
            bool none = c != '+';
            if (c == '{') {
                std::size_t k = i + 1;
                while (k < p.size() && p[k] == '0') ++k;
                none = k >= p.size() || !std::isdigit(static_cast<unsigned char>(p[k]));  // at least none
                const std::size_t close = p.find('}', i);
                i = close == std::string_view::npos ? p.size() : close + 1;
            } else {
                ++i;
            }
            if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;  // lazy or possessive
            if (lastLiteral && none) run.pop_back();
            end();
        } else if (c == '|' || c == ')') {
            return {};
        } else if (c == '.' || c == '^' || c == '$') {
            ++i;
            end();
        } else {
            run += c;
            lastLiteral = true;
            ++i;
        }
    }
    end();
    return best;
}

bool xRegex::Run(std::string_view subject, bool anchoredWhole, std::vector<std::string>* groups, std::size_t start,
               std::size_t* end) const {
    if (start > subject.size()) return false;
    // The match data of this thread is reused while it has room for the pattern's captures.
    struct MatchData {
        pcre2_match_data* data = nullptr;
        ~MatchData() {
            if (data) pcre2_match_data_free(data);
        }
    };
    thread_local MatchData cached;
    const uint32_t captureCount = code_->captures;
    if (!cached.data || pcre2_get_ovector_count(cached.data) < captureCount + 1) {
        if (cached.data) pcre2_match_data_free(cached.data);
        cached.data = pcre2_match_data_create(std::max<uint32_t>(captureCount + 1, 16), nullptr);
    }
    pcre2_match_data* md = cached.data;
    if (!md) return false;
    uint32_t options = anchoredWhole ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
    // Machine code is entered directly where the options allow (it takes no anchoring options).
    int rc = code_->jit && options == 0
                 ? pcre2_jit_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                                   md, code_->context)
                 : pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               options, md, code_->context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options | PCRE2_NO_JIT, md, code_->context);
    bool matched = rc >= 0;
    if (matched && end) *end = pcre2_get_ovector_pointer(md)[1];
    if (matched && groups) {
        uint32_t count = pcre2_get_ovector_count(md);
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const uint32_t captures = code_->captures;
        groups->clear();
        for (uint32_t i = 0; i <= captures; ++i) {
            if (i < count && ov[2 * i] != PCRE2_UNSET && ov[2 * i + 1] >= ov[2 * i]) {
                groups->emplace_back(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
            } else {
                groups->emplace_back();
            }
        }
    }
    return matched;
}

bool xRegex::Search(std::string_view subject, std::vector<std::string>* groups) const {
    return Run(subject, false, groups);
}

bool xRegex::SearchFrom(std::string_view subject, std::size_t start, std::size_t* end) const {
    return Run(subject, false, nullptr, start, end);
}

bool xRegex::FullMatch(std::string_view subject, std::vector<std::string>* groups) const {
    return Run(subject, true, groups);
}

bool xRegex::Search(std::u16string_view subject, std::vector<std::u16string>* groups) const {
    std::vector<std::string> raw;
    bool ok = Run(ToGbk(subject), false, groups ? &raw : nullptr);
    if (ok && groups) {
        groups->clear();
        for (auto& g : raw) groups->push_back(FromGbk(g));
    }
    return ok;
}
