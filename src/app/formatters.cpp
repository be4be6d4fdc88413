/*
 * Turns numbers into the short texts the interface shows, and reads menu and dropped texts back
 * into values. Three helpers decide how a fraction is lost: to the nearest whole, toward zero, or
 * to one decimal. The unit functions only add a sign or unit to their result, and prediction_text
 * is built on fmt_clock in the same way. No state is kept, so calls can come in any order.
 */
#include "app/formatters.hpp"

#include <algorithm>
#include <cmath>

namespace movelira {

QString whole_rounded(double v) {
    // nearbyint rounds in the current mode, which is round-half-to-even.
    return QString::number(static_cast<long long>(std::nearbyint(v)));
}

QString integer_part(double v) { return QString::number(static_cast<long long>(std::trunc(v))); }

QString one_decimal(double v) { return QString::asprintf("%.1f", v); }

QString fmt_boost(double v) { return "+" + whole_rounded(v) + " dB"; }
QString fmt_int_db(double v) { return integer_part(v) + " dB"; }
QString fmt_ms(double v) { return integer_part(v) + " ms"; }
QString fmt_lufs(double v) { return whole_rounded(v) + " LUFS"; }
QString fmt_rounded_db(double v) { return whole_rounded(v) + " dB"; }
QString fmt_ratio(double v) { return one_decimal(v) + ":1"; }
QString fmt_seconds(double v) { return integer_part(v) + " s"; }

double _parse_attack(const std::string& text) {
    if (text == "Rápido (5ms)") return 5.0;
    if (text == "Lento (30ms)") return 30.0;
    return 10.0;  // "Médio (10ms)" and anything else
}

double _parse_release(const std::string& text) {
    if (text == "Rápido (50ms)") return 50.0;
    if (text == "Lento (250ms)") return 250.0;
    return 100.0;  // "Médio (100ms)" and anything else
}

QString clean_dropped_text(const QString& text) {
    QString t = text.trimmed();
    // Two indexes close in from the ends, so braces inside a name stay. A text of braces alone
    // makes them meet and gives an empty text.
    qsizetype a = 0, b = t.size();
    while (a < b && (t[a] == u'{' || t[a] == u'}')) ++a;
    while (b > a && (t[b - 1] == u'{' || t[b - 1] == u'}')) --b;
    return t.mid(a, b - a);
}

QString fmt_clock(double seconds) {
    // The tiny addition keeps a sum such as 461.9999999999 from showing a second short. Negative
    // lengths count as 0. 3723.4 gives h 1, m 62 % 60 = 2, s 3: "1:02:03".
    const auto total = static_cast<long long>(std::floor(std::max(0.0, seconds) + 1e-9));
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0) return QString("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'));
    return QString("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

QString prediction_text(double input_s, double output_s, int cuts) {
    return fmt_clock(input_s) + " → " + fmt_clock(output_s) + ", " + QString::number(cuts) +
           (cuts == 1 ? " corte" : " cortes");
}

}  // namespace movelira
