#include "engine/RealText.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace engine {

namespace {

constexpr std::uint64_t smallest15 = 100'000'000'000'000;    // the least number of 15 digits
constexpr std::uint64_t smallest16 = 1'000'000'000'000'000;  // the least number of 16 digits

// Long double as the x87's 80 bits: 64 significant bits, so every power of ten up to 10^27 is
// exact in it and a product or quotient of two exact values errs by at most 2^-64 of itself.
constexpr bool hasExtendedPrecision = std::numeric_limits<long double>::digits == 64;
constexpr long double exactPowers[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                       1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
                                       1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
constexpr int largestExactPower = 27;

constexpr char digitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                              "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                              "8081828384858687888990919293949596979899";

// Writes the 15 digits of `digits` (smallest15 <= digits < smallest16) into text and returns how
// many of them are left once the trailing zeros are dropped (at least one).
int writeDigits(std::uint64_t digits, char *text)
{
    // Two halves of 7 and 8 digits, each written two digits at a time in 32 bits.
    auto high = std::uint32_t(digits / 100'000'000);
    auto low = std::uint32_t(digits % 100'000'000);
    int count = 15;
    if (low == 0)
        count = 7;  // the last 8 digits are zeros
    for (int i = 13; i > 7; i -= 2) {
        std::memcpy(text + i, digitPairs + 2 * (low % 100), 2);
        low /= 100;
    }
    std::memcpy(text + 7, digitPairs + 2 * low, 2);
    for (int i = 5; i > 0; i -= 2) {
        std::memcpy(text + i, digitPairs + 2 * (high % 100), 2);
        high /= 100;
    }
    text[0] = char('0' + high);
    while (count > 1 && text[count - 1] == '0')
        --count;
    return count;
}

// Writes the 15 digits of `digits` (smallest15 <= digits < smallest16), the first of which stands
// for 10^exponent, as SQLite lays them out.
std::size_t layOut(std::uint64_t digits, int exponent, bool isNegative, char *out)
{
    char text[16];
    const int count = writeDigits(digits, text);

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

// 10^(27 q) for q from -11 to 12, each the long double nearest to it: with an exact 10^r beside
// it, every power of ten a double's 15 digits need, in two factors.
constexpr long double powersOf27[] = {1e-297L, 1e-270L, 1e-243L, 1e-216L, 1e-189L, 1e-162L, 1e-135L, 1e-108L,
                                      1e-81L,  1e-54L,  1e-27L,  1e0L,    1e27L,   1e54L,   1e81L,   1e108L,
                                      1e135L,  1e162L,  1e189L,  1e216L,  1e243L,  1e270L,  1e297L,  1e324L};
constexpr int powersOf27Zero = 11;  // the index of 10^0

// magnitude * 10^shift in extended precision: one rounding where 10^shift is exact (|shift| up to
// 27), three otherwise; the result errs by at most 2^-62 of itself.
long double scaleByPowerOfTen(double magnitude, int shift)
{
    if (shift >= 0 && shift <= largestExactPower)
        return magnitude * exactPowers[shift];
    if (shift < 0 && shift >= -largestExactPower)
        return magnitude / exactPowers[-shift];
    const int q = (shift >= 0 ? shift : shift - (largestExactPower - 1)) / largestExactPower;  // floor
    return magnitude * powersOf27[q + powersOf27Zero] * exactPowers[shift - q * largestExactPower];
}

// The 15-digit rounding of any finite positive value, scaled by a power of ten in extended
// precision to have 15 digits before the point: the scaled value errs by at most 0.0003 of the
// 15th digit's unit. SQLite's own rounding was measured, over millions of values around the halves,
// to be off by at most 0.0004 of that unit below 1e+100 and by up to 0.048 above it (about 0.016
// more with each factor 1e100). Where the fraction lies within 0.016 of a half below 1e+100, or
// within 0.096 above, only the library can tell: false. Elsewhere rounding the scaled value is
// rounding the exact one, and SQLite's digits are the same. False for every value where long
// double is no wider than double.
bool roundScaled(double magnitude, std::uint64_t &digits, int &exponent)
{
    if constexpr (!hasExtendedPrecision) {
        return false;
    } else {
        // floor(log10(2^e2)), e2 the binary exponent (of a subnormal, as if normal: a few places
        // too low): the exponent of the first digit, or below it.
        const auto bits = std::bit_cast<std::uint64_t>(magnitude);
        const int binaryExponent = bits >> 52 != 0 ? int(bits >> 52) - 1023 : -1074 + int(std::bit_width(bits)) - 1;
        int first = (binaryExponent * 78913) >> 18;
        long double scaled = scaleByPowerOfTen(magnitude, 14 - first);
        for (int attempt = 0; scaled >= 1e15L && attempt < 2; ++attempt)
            scaled = scaleByPowerOfTen(magnitude, 14 - ++first);  // the first digit stands higher
        // Rounded to an integer by the addition: from 2^63 on, a long double's unit is 1.
        const long double nearest = (scaled + 0x1p63L) - 0x1p63L;
        const long double fraction = scaled - nearest;  // exact, within [-0.5, 0.5]
        const long double farthest = first >= 100 ? 0.404L : 0.484L;
        if (fraction > farthest || fraction < -farthest)
            return false;
        digits = std::uint64_t(double(nearest));
        if (digits == smallest16) {
            digits = smallest15;
            ++first;
        }
        if (digits < smallest15 || digits >= smallest16)
            return false;  // not reached
        exponent = first;
        return true;
    }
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
    if (!roundScaled(magnitude, digits, exponent))
        return 0;
    return layOut(digits, exponent, isNegative, out);
}

}  // namespace engine
