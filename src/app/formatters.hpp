// Value texts of the settings sliders, the compressor menus' milliseconds, and
// the clean-up of a dropped text.
#pragma once
#include <QString>
#include <string>

namespace movelira {

// "Rounded to a whole number": no decimals, halves go to the even neighbour.
QString whole_rounded(double v);
// "Integer part": the fraction dropped toward zero (-40.7 -> "-40").
QString integer_part(double v);
// Exactly one digit after the point.
QString one_decimal(double v);

QString fmt_boost(double v);        // "+15 dB"
QString fmt_int_db(double v);       // "-40 dB"
QString fmt_ms(double v);           // "500 ms"
QString fmt_lufs(double v);         // "-14 LUFS"
QString fmt_rounded_db(double v);   // "-18 dB"
QString fmt_ratio(double v);        // "4.0:1"
QString fmt_seconds(double v);      // "10 s"

// A length as a clock: "7:42", "1:02:03" (whole seconds, truncated).
QString fmt_clock(double seconds);
// The preview's figures: "10:00 → 7:42, 38 cortes".
QString prediction_text(double input_s, double output_s, int cuts);

// Milliseconds of the attack and release menu texts; unknown texts give the middle value.
double _parse_attack(const std::string& text);
double _parse_release(const std::string& text);

// A dropped text made ready for _set_video: white space off both ends, then
// every "{" and "}" off both ends.
QString clean_dropped_text(const QString& text);

}  // namespace movelira
