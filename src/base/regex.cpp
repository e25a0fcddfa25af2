#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <algorithm>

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
    if (flags & Jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without it, the interpreter serves
    auto c = std::make_shared<Code>();
    c->code = code;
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
    uint32_t captureCount = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captureCount);
    if (!cached.data || pcre2_get_ovector_count(cached.data) < captureCount + 1) {
        if (cached.data) pcre2_match_data_free(cached.data);
        cached.data = pcre2_match_data_create(std::max<uint32_t>(captureCount + 1, 16), nullptr);
    }
    pcre2_match_data* md = cached.data;
    if (!md) return false;
    uint32_t options = anchoredWhole ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, md,
                         code_->context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         options | PCRE2_NO_JIT, md, code_->context);
    bool matched = rc >= 0;
    if (matched && end) *end = pcre2_get_ovector_pointer(md)[1];
    if (matched && groups) {
        uint32_t count = pcre2_get_ovector_count(md);
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        uint32_t captures = 0;
        pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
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
