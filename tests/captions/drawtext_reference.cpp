/*
 * Builds the drawtext filter string that serves as the yardstick for the libass captions. The text
 * is escaped in layers, innermost reader first: drawtext's expansion, the option string, then the
 * graph's quoting. Optional parts are appended only when the style has a box or a nonzero border,
 * while sizes and offsets come from the already scaled FrameStyle.
 */
#include "drawtext_reference.hpp"

#include <charconv>

namespace movelira::test {
namespace {

std::string replace_all(std::string_view s, char from, std::string_view to) {
    std::string out;
    for (char c : s) {
        if (c == from)
            out += to;
        else
            out.push_back(c);
    }
    return out;
}

// The option value escaped for the filter's option string and the graph's quoting.
std::string escape_option_value(std::string_view s) {
    // Backslashes must be doubled first, or those added for quotes and colons would be doubled
    // too. The last step closes the quoted value, adds an escaped quote and reopens it, so it's
    // becomes it\'\''s.
    std::string t = replace_all(s, '\\', "\\\\");
    t = replace_all(t, '\'', "\\'");
    t = replace_all(t, ':', "\\:");
    return replace_all(t, '\'', "'\\''");
}

// drawtext's text expansion first, then the option string, then the quoting.
std::string escape_text(std::string_view s) {
    std::string t = replace_all(s, '\\', "\\\\");
    t = replace_all(t, '%', "\\%");
    return escape_option_value(t);
}

std::string seconds_3(double t) {
    char buf[64];
    // to_chars ignores the locale, so 0.5 is written as 0.500 and never brings a comma into
    // between().
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 3).ptr);
}

}  // namespace

std::string drawtext_reference(const FrameStyle& fs, std::string_view text, int fontsize, double start, double end) {
    const CaptionStyle& style = fs.style;
    std::string f;
    if (fs.fontfile.empty()) {
        f += "drawtext=font='";
        f += style.font;
    } else {
        f += "drawtext=fontfile='";
        f += escape_option_value(fs.fontfile);
    }
    f += "':text='";
    f += escape_text(text);
    f += "':fontsize=" + std::to_string(fontsize);
    f += ":fontcolor=";
    f += style.fontcolor;
    f += ":x=(w-tw)/2:y=";
    f += fs.y_expr;
    if (style.box != 0) {
        f += ":box=" + std::to_string(style.box) + ":boxcolor=";
        f += style.boxcolor;
        f += ":boxborderw=" + std::to_string(fs.boxborderw);
    }
    if (style.borderw && *style.borderw != 0) {
        f += ":bordercolor=";
        f += style.bordercolor.value_or("black");
        f += ":borderw=" + std::to_string(fs.borderw);
    }
    f += ":shadowx=" + std::to_string(fs.shadowx) + ":shadowy=" + std::to_string(fs.shadowy);
    f += ":enable='between(t," + seconds_3(start) + "," + seconds_3(end) + ")'";
    return f;
}

}  // namespace movelira::test
