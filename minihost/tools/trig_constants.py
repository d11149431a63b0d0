#!/usr/bin/env python3
"""Derives the constants of minihost/Trig.cpp: the bits of 2/pi for the reduction of huge
arguments and the parts of pi/2 for moderate ones. pi comes from Machin's formula in exact
integer arithmetic, so nothing is taken from a table. Prints C++ to paste into Trig.cpp."""

GUARD = 64
BITS = 1600  # working precision of pi, in bits


def arctan_inv(n, scale):
    """arctan(1/n) * 2^scale, truncated, by its alternating series."""
    total = 0
    term = (1 << scale) // n
    k = 0
    n2 = n * n
    while term:
        total += term // (2 * k + 1) if k % 2 == 0 else -(term // (2 * k + 1))
        term //= n2
        k += 1
    return total


def pi_scaled(bits):
    s = bits + GUARD
    return (16 * arctan_inv(5, s) - 4 * arctan_inv(239, s)) >> GUARD


PI = pi_scaled(BITS)  # pi * 2^BITS


def two_over_pi_words(count):
    # floor(2/pi * 2^(32 count))
    value = (2 << (32 * count + BITS)) // PI
    return [(value >> (32 * (count - 1 - i))) & 0xFFFFFFFF for i in range(count)]


def pio2_parts(bit_counts):
    """pi/2 split into doubles holding the given numbers of significant bits each; the last
    part is rounded to nearest, the others truncated."""
    from fractions import Fraction
    rest = Fraction(PI, 1 << (BITS + 1))
    parts = []
    for i, bits in enumerate(bit_counts):
        # exponent such that rest lies in [2^(exponent-1), 2^exponent)
        a = abs(rest)
        exponent = a.numerator.bit_length() - a.denominator.bit_length()
        while Fraction(2) ** exponent <= a:
            exponent += 1
        while Fraction(2) ** (exponent - 1) > a:
            exponent -= 1
        scale = bits - exponent
        scaled = rest * (Fraction(2) ** scale)
        if i == len(bit_counts) - 1:
            mantissa = round(scaled)
        else:
            mantissa = int(scaled)  # truncation toward zero
        part = Fraction(mantissa) / (Fraction(2) ** scale)
        parts.append(part)
        rest -= part
    return parts


def hexfloat(fraction):
    return float(fraction).hex()


if __name__ == "__main__":
    words = two_over_pi_words(40)
    print("// floor(2/pi * 2^1280), most significant word first.")
    print("constexpr std::uint32_t kTwoOverPi[40] = {")
    for i in range(0, 40, 6):
        print("    " + ", ".join("0x%08X" % w for w in words[i:i + 6]) + ",")
    print("};")
    for name, bits in (("kPio2", (33, 33, 53)),):
        parts = pio2_parts(bits)
        for j, p in enumerate(parts):
            assert float(p) == p or j == len(parts) - 1
            print("constexpr double %s_%d = %s;" % (name, j + 1, hexfloat(p)))
    hi_lo = pio2_parts((53, 53))
    print("constexpr double kPio2Hi = %s;" % hexfloat(hi_lo[0]))
    print("constexpr double kPio2Lo = %s;" % hexfloat(hi_lo[1]))
    from fractions import Fraction
    print("constexpr double kTwoOverPiD = %s;" % float(Fraction(2 << BITS, PI)).hex())
