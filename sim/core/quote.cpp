// SPDX-License-Identifier: Apache-2.0
#include "core/quote.h"

#include <cstdint>
#include <cstdio>

namespace kelsim {

namespace {

// The length of the valid UTF-8 sequence at `at` of a code point a terminal
// prints as it is (U+00A0 and up), or 0.
size_t printable_sequence(const std::string &s, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, and F5 and up would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Tested before any continuation byte is read; a sequence cut off by the string's end counts
    // as invalid.
    if (at + n > s.size())
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C2 A9 gives 0x02, then 0x02 << 6 | 0x29 = 0xA9,
        // which is accepted with length 2.
        cp = cp << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates, past U+10FFFF, and the C1 controls.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp < 0xA0)
        return 0;
    return n;
}

}  // namespace

std::string quoted_value(const std::string &value, size_t longest)
{
    std::string out = "\"";
    size_t at = 0;
    // The limit is tested only where a character starts, so a sequence is never split: with 160, a
    // two-byte one at 159 is kept whole and `at` ends at 161.
    while (at < value.size() && at < longest) {
        const unsigned char c = static_cast<unsigned char>(value[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (const size_t n = c >= 0x80 ? printable_sequence(value, at) : 0) {
            out.append(value, at, n);
            at += n;
            continue;
        } else {
            // Only this one byte is consumed, and the next is judged afresh: C2 9B, a C1 control,
            // comes out as \xc2\x9b.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
        ++at;
    }
    out += '"';
    // True only when the limit stopped the loop; a value of exactly `longest` bytes gets no
    // suffix.
    if (at < value.size())
        out += "... (" + std::to_string(value.size()) + " bytes)";
    return out;
}

}  // namespace kelsim
