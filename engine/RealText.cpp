#include "engine/RealText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace engine {

namespace {

constexpr std::uint64_t smallest15 = 100'000'000'000'000;    // the least number of 15 digits
constexpr std::uint64_t smallest16 = 1'000'000'000'000'000;  // the least number of 16 digits

// The powers of ten a double holds exactly.
constexpr double exactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int largestExactPower = 22;

// Writes the 15 digits of `digits` (smallest15 <= digits < smallest16), the first of which stands
// for 10^exponent, as SQLite lays them out.
std::size_t layOut(std::uint64_t digits, int exponent, bool isNegative, char *out)
{
    char text[15];
    for (int i = 14; i >= 0; --i) {
        text[i] = char('0' + digits % 10);
        digits /= 10;
    }
    int count = 15;
    while (count > 1 && text[count - 1] == '0')
        --count;

    char *at = out;
    if (isNegative)
        *at++ = '-';
    if (exponent >= 0 && exponent <= 14) {
        const int whole = exponent + 1;
        std::memcpy(at, text, size_t(whole));
        at += whole;
        *at++ = '.';
        if (count > whole) {
            std::memcpy(at, text + whole, size_t(count - whole));
            at += count - whole;
        } else {
            *at++ = '0';
        }
    } else if (exponent < 0 && exponent >= -4) {
        *at++ = '0';
        *at++ = '.';
        for (int zero = -1; zero > exponent; --zero)
            *at++ = '0';
        std::memcpy(at, text, size_t(count));
        at += count;
    } else {
        *at++ = text[0];
        *at++ = '.';
        if (count > 1) {
            std::memcpy(at, text + 1, size_t(count - 1));
            at += count - 1;
        } else {
            *at++ = '0';
        }
        *at++ = 'e';
        *at++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude >= 100)
            *at++ = char('0' + magnitude / 100);
        *at++ = char('0' + magnitude / 10 % 10);
        *at++ = char('0' + magnitude % 10);
    }
    return size_t(at - out);
}

// Whether a decimal of at most 15 significant digits rounds to `magnitude` (positive), found with
// one scaling by an exact power of ten and checked exactly (a division or product of two exact
// doubles is rounded once). Such a decimal is the 15-digit rounding of the value: the double's
// half unit is below a ninth of the 15th digit's unit, so the value lies far from any half of it
// and SQLite's digits are the same. Leaves values below 1e-8 and from 1e37 to the exact path.
bool findShortDecimal(double magnitude, std::uint64_t &digits, int &exponent)
{
    if (!(magnitude >= 1e-8 && magnitude < 1e37))
        return false;
    // floor(log10(2^e2)): the exponent of the first digit, or one below it.
    int first = (std::ilogb(magnitude) * 78913) >> 18;
    for (int attempt = 0; attempt < 2; ++attempt, ++first) {
        const int shift = 14 - first;
        if (shift > largestExactPower || shift < -largestExactPower)
            return false;
        const double scaled = shift >= 0 ? magnitude * exactPowers[shift] : magnitude / exactPowers[-shift];
        const auto candidate = std::uint64_t(scaled + 0.5);
        if (candidate >= smallest16)
            continue;  // the first digit stands one place higher
        if (candidate < smallest15)
            return false;
        const double back =
            shift >= 0 ? double(candidate) / exactPowers[shift] : double(candidate) * exactPowers[-shift];
        if (back != magnitude)
            return false;
        digits = candidate;
        exponent = first;
        return true;
    }
    return false;
}

// The 15-digit rounding of any finite positive value, from its exact first 17 digits; false where
// the digits after the 15th are too close to a half to say how SQLite rounds them. Those 17 digits
// put the exact rest within 0.005 of the 15th digit's unit; SQLite's own rounding was measured,
// over millions of values around the halves, to be off by at most 0.0004 of that unit below
// 1e+100 and by up to 0.048 above it (about 0.016 more with each factor 1e100). The margins keep
// three times that and more away.
bool roundExactly(double magnitude, std::uint64_t &digits, int &exponent)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, 16);
    // "d.dddddddddddddddde+dd": the first digit, the point, 16 digits, the exponent.
    std::uint64_t all = std::uint64_t(text[0] - '0');
    for (int i = 2; i < 18; ++i)
        all = all * 10 + std::uint64_t(text[i] - '0');
    int power = 0;
    std::from_chars(text + 19 + (text[19] == '+' ? 1 : 0), written.ptr, power);

    const auto rest = unsigned(all % 100);  // the 16th and 17th digits
    const unsigned margin = power >= 100 ? 9 : 1;
    if (rest + margin >= 50 && rest <= 50 + margin)
        return false;
    digits = all / 100;
    if (rest > 50 && ++digits == smallest16) {
        digits = smallest15;
        ++power;
    }
    exponent = power;
    return true;
}

}  // namespace

std::size_t writeSqliteReal(double value, char *out)
{
    if (std::isnan(value))
        return 0;
    const bool isNegative = value < 0;  // -0.0 is written as 0.0
    if (std::isinf(value)) {
        std::memcpy(out, isNegative ? "-Inf" : "Inf", isNegative ? 4 : 3);
        return isNegative ? 4 : 3;
    }
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return 3;
    }
    const double magnitude = std::fabs(value);
    std::uint64_t digits = 0;
    int exponent = 0;
    if (!findShortDecimal(magnitude, digits, exponent) && !roundExactly(magnitude, digits, exponent))
        return 0;
    return layOut(digits, exponent, isNegative, out);
}

}  // namespace engine
