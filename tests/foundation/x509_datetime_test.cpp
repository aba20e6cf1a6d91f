/*
 * Tests how X.509 validity times are read and how the date types behave. Each time string is
 * wrapped in a DER element by `timeElement`, and `Validity` pairs are built with `validity`.
 * Several cases give a `DateTime` or `Validity` a known value first, so that a refused input can
 * be checked to have left that value alone. The `DateTime` tests check the calendar rules and
 * comparison. The `PackedDate` tests check its narrower range and its byte form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/datetime.h"
#include "tests/foundation/asn1_test_support.h"

using namespace asn1test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Wraps the text unchanged as the content of one TLV with the given tag. The result of `dump` is
// ignored, so a framing failure shows up only through `parseTime`.
DerElement timeElement(std::uint8_t tag, const std::string& s) {
    DerElement e;
    DerElement::dump(ba(tlv(tag, Bytes(s.begin(), s.end()))), e);
    return e;
}

// The EXPECTs make a fixture date that is not valid fail the calling test, instead of silently
// returning the default 1900-01-01.
DateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateTime t;
    EXPECT_TRUE(t.setDate(y, mo, d));
    EXPECT_TRUE(t.setTime(h, mi, s));
    return t;
}

struct TimeCase {
    const char* text;
    std::uint8_t tag;  // 0x17 UTCTime, 0x18 GeneralizedTime
    bool ok;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Two-digit UTCTime years 50 to 99 map to 19xx and 00 to 49 map to 20xx, so "49…" gives 2049 and
// "50…" gives 1950. GeneralizedTime years are taken as written. Refused inputs include: 29
// February 2001, second 60, hour 24, months 13 and 00, missing seconds, offsets, no zone, a
// lowercase z, fractional seconds, year 0000 and empty text.
TEST(ValidityParseTime, ReadsUtcAndGeneralizedTimes) {
    const TimeCase cases[] = {
        {"491231235959Z", 0x17, true, 2049, 12, 31, 23, 59, 59},
        {"500101000000Z", 0x17, true, 1950, 1, 1, 0, 0, 0},
        {"000229120000Z", 0x17, true, 2000, 2, 29, 12, 0, 0},
        {"991231235959Z", 0x17, true, 1999, 12, 31, 23, 59, 59},
        {"20491231235959Z", 0x18, true, 2049, 12, 31, 23, 59, 59},
        {"20500101000000Z", 0x18, true, 2050, 1, 1, 0, 0, 0},
        {"19491231235959Z", 0x18, true, 1949, 12, 31, 23, 59, 59},
        {"99991231235959Z", 0x18, true, 9999, 12, 31, 23, 59, 59},
        {"010229120000Z", 0x17, false},
        {"991231235960Z", 0x17, false},
        {"991231240000Z", 0x17, false},
        {"991301000000Z", 0x17, false},
        {"990100000000Z", 0x17, false},
        {"0912311200Z", 0x17, false},
        {"091231120000+0800", 0x17, false},
        {"091231120000", 0x17, false},
        {"091231120000z", 0x17, false},
        {"20491231235959.5Z", 0x18, false},
        {"00000101000000Z", 0x18, false},
        {"", 0x17, false},
        // Fields must be digits: ":0" would otherwise read as 100 and "1/" as 9.
        {":00101000000Z", 0x17, false},
        {"991/01000000Z", 0x17, false},
        {"99 101000000Z", 0x17, false},
        {"2049123123595:Z", 0x18, false},
    };
    for (const TimeCase& c : cases) {
        DateTime out;
        const bool ok = Validity::parseTime(timeElement(c.tag, c.text), out);
        // ASSERT stops at the first wrong verdict, and the fields are compared only for accepted
        // strings.
        ASSERT_EQ(ok, c.ok) << c.text;
        if (!ok) {
            continue;
        }
        EXPECT_EQ(out.year(), c.year) << c.text;
        EXPECT_EQ(out.month(), c.month) << c.text;
        EXPECT_EQ(out.day(), c.day) << c.text;
        EXPECT_EQ(out.hour(), c.hour) << c.text;
        EXPECT_EQ(out.minute(), c.minute) << c.text;
        EXPECT_EQ(out.second(), c.second) << c.text;
    }
}

// "200301250000Z" reads as 2020-03-01 with hour 25. The date is stored before the time is checked,
// so the refusal leaves the new year and month but the old hour 7.
TEST(ValidityParseTime, ARefusedTimeOfDayKeepsTheNewDate) {
    DateTime out = at(2010, 5, 6, 7, 8, 9);
    EXPECT_FALSE(Validity::parseTime(timeElement(0x17, "200301250000Z"), out));
    EXPECT_EQ(out.year(), 2020);
    EXPECT_EQ(out.month(), 3);
    EXPECT_EQ(out.hour(), 7);
}

// A 13-character string such as "240101000000Z" gets tag 0x17 (UTCTime); any other length gets
// 0x18. All the times go inside one SEQUENCE (0x30).
Bytes validity(const std::vector<std::string>& times) {
    Bytes content;
    for (const std::string& t : times) {
        const Bytes e = tlv(t.size() == 13 ? 0x17 : 0x18, Bytes(t.begin(), t.end()));
        content.insert(content.end(), e.begin(), e.end());
    }
    return tlv(0x30, content);
}

// Only the outer tag byte is overwritten, to SET (0x31). The length byte still matches the
// unchanged content.
Bytes asSet(Bytes encoded) {
    encoded[0] = 0x31;
    return encoded;
}

TEST(Validity, ReadsTwoTimesInOrder) {
    struct Case {
        const char* what;
        Bytes encoded;
        bool ok;
    };
    const Case cases[] = {
        {"UTC pair", validity({"500101000000Z", "491231235959Z"}), true},
        {"mixed forms", validity({"240101000000Z", "20500101000000Z"}), true},
        {"one second apart", validity({"240101000000Z", "240101000001Z"}), true},
        {"equal", validity({"240101000000Z", "240101000000Z"}), false},
        {"reversed", validity({"250101000000Z", "240101000000Z"}), false},
        {"three times", validity({"240101000000Z", "250101000000Z", "260101000000Z"}), false},
        {"one time", validity({"240101000000Z"}), false},
        {"bad second time", validity({"240101000000Z", "250230000000Z"}), false},
        {"SET instead of SEQUENCE", asSet(validity({"240101000000Z", "250101000000Z"})), false},
    };
    // Each `Validity` starts at 2001 to 2002, so a refused parse can be seen to change neither
    // end.
    for (const Case& c : cases) {
        DerElement element;
        ASSERT_TRUE(DerElement::dump(ba(c.encoded), element)) << c.what;
        Validity v;
        const DateTime before = at(2001, 2, 3);
        const DateTime after = at(2002, 3, 4);
        ASSERT_TRUE(v.set(before, after));
        EXPECT_EQ(v.parse(element), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(v.notBefore().year(), 2001) << c.what;
            EXPECT_EQ(v.notAfter().year(), 2002) << c.what;
        }
    }

    // "500101000000Z" is 1950 and "491231235959Z" is 2049. Although the second string sorts lower
    // as text, it is the later time.
    DerElement element;
    ASSERT_TRUE(DerElement::dump(ba(validity({"500101000000Z", "491231235959Z"})), element));
    Validity v;
    ASSERT_TRUE(v.parse(element));
    EXPECT_EQ(v.notBefore().year(), 1950);
    EXPECT_EQ(v.notAfter().year(), 2049);
    EXPECT_EQ(v.notAfter().second(), 59);
}

// A new `Validity` holds 1900 at both ends. `set` needs the end to be strictly after the start, so
// equal times fail and one second later passes.
TEST(Validity, SetNeedsAStrictlyLaterEnd) {
    Validity v;
    EXPECT_EQ(v.notBefore().year(), 1900);
    EXPECT_EQ(v.notAfter().year(), 1900);
    EXPECT_FALSE(v.set(at(2024, 1, 1), at(2024, 1, 1)));
    EXPECT_FALSE(v.set(at(2024, 1, 2), at(2024, 1, 1)));
    EXPECT_TRUE(v.set(at(2024, 1, 1), at(2024, 1, 1, 0, 0, 1)));
    EXPECT_EQ(v.notAfter().second(), 1);
}

TEST(DateTime, StartsAsMondayTheFirstOf1900) {
    const DateTime t;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year(), t.month(), t.day());
    EXPECT_STREQ(text, "1900-01-01");
    // Days of the week count from 0 for Sunday, so 1 is Monday. Days of the year start at 1.
    EXPECT_EQ(t.dayOfWeek(), 1);
    EXPECT_EQ(t.dayOfYear(), 1);
    EXPECT_EQ(t.hour() + t.minute() + t.second(), 0);
}

TEST(DateTime, GregorianRules) {
    // Century years are leap years only when divisible by 400: 2000 and 1600 are, 1900 and 2100
    // are not.
    const std::pair<int, bool> leap[] = {{1900, false}, {2000, true},  {2024, true},
                                         {2023, false}, {2100, false}, {1600, true}};
    for (const auto& [year, isLeap] : leap) {
        EXPECT_EQ(DateTime::isLeapYear(year), isLeap) << year;
    }
    struct Case {
        int y, m, d;
        bool valid;
        int dayOfYear, dayOfWeek;
    };
    // Invalid dates give 0 for both the day of the year and the day of the week. Year 0 is
    // refused, while 0001-01-01 is accepted and falls on Monday.
    const Case cases[] = {
        {2000, 1, 1, true, 1, 6},     {2000, 12, 31, true, 366, 0}, {1900, 1, 1, true, 1, 1},
        {2023, 12, 31, true, 365, 0}, {2024, 2, 29, true, 60, 4},   {2023, 2, 29, false, 0, 0},
        {1900, 2, 29, false, 0, 0},   {2024, 4, 31, false, 0, 0},   {2024, 13, 1, false, 0, 0},
        {2024, 0, 1, false, 0, 0},    {0, 1, 1, false, 0, 0},       {1, 1, 1, true, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTime::isValidDate(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(DateTime::dayOfYearOf(c.y, c.m, c.d), c.dayOfYear) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(DateTime::dayOfWeekOf(c.y, c.m, c.d), c.dayOfWeek) << c.y << "-" << c.m << "-" << c.d;
    }
    EXPECT_TRUE(DateTime::isValidTime(23, 59, 59));
    EXPECT_TRUE(DateTime::isValidTime(0, 0, 0));
    EXPECT_FALSE(DateTime::isValidTime(24, 0, 0));
    EXPECT_FALSE(DateTime::isValidTime(0, 60, 0));
    EXPECT_FALSE(DateTime::isValidTime(0, 0, -1));
}

// Checks every valid day of the listed years against `std::chrono`, whose `c_encoding` also uses 0
// for Sunday. The inner loop stops at the first day `isValidDate` refuses, so month lengths come
// from `DateTime` itself.
TEST(DateTime, DayOfWeekAgreesWithTheStandardCalendar) {
    using namespace std::chrono;
    for (int y : {1, 99, 100, 1582, 1899, 1900, 1970, 1999, 2000, 2024, 2049, 2100, 9999}) {
        for (int m = 1; m <= 12; ++m) {
            for (int d = 1; DateTime::isValidDate(y, m, d); ++d) {
                const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)},
                                         day{static_cast<unsigned>(d)}};
                const int expected = static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
                // ASSERT stops at the first mismatch instead of reporting every later day.
                ASSERT_EQ(DateTime::dayOfWeekOf(y, m, d), expected) << y << "-" << m << "-" << d;
            }
        }
    }
}

TEST(DateTime, RefusedValuesChangeNothing) {
    DateTime t = at(2024, 5, 6, 7, 8, 9);
    EXPECT_FALSE(t.setDate(2023, 2, 29));
    EXPECT_FALSE(t.setTime(7, 60, 0));
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 5);
    EXPECT_EQ(t.day(), 6);
    EXPECT_EQ(t.minute(), 8);
    // 31 + 29 + 31 + 30 + 6 = 127 for 6 May in a leap year. The unchanged day of the week and day
    // of the year show that the cached values were not recomputed by the refused calls.
    EXPECT_EQ(t.dayOfYear(), 127);
    EXPECT_EQ(t.dayOfWeek(), 1);
}

TEST(DateTime, ComparesFieldByField) {
    struct Case {
        DateTime a, b;
        bool later;
    };
    // A higher field decides even when every lower field points the other way. For example, 1 May
    // 2024 beats 30 April 23:59:59. Equal times are not "later".
    const Case cases[] = {
        {at(2024, 5, 1), at(2024, 4, 30, 23, 59, 59), true},
        {at(2024, 4, 30, 23, 59, 59), at(2024, 5, 1), false},
        {at(2024, 5, 1), at(2024, 5, 1), false},
        {at(2025, 1, 1), at(2024, 12, 31, 23, 59, 59), true},
        {at(2024, 5, 1, 0, 0, 1), at(2024, 5, 1), true},
        {at(2024, 5, 1, 0, 1, 0), at(2024, 5, 1, 0, 0, 59), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a > c.b, c.later) << c.a.year() << "-" << c.a.month() << "-" << c.a.day();
    }
}

TEST(PackedDate, RangeAndByteForm) {
    PackedDate p;
    EXPECT_TRUE(p.data().isEmpty());
    ASSERT_TRUE(p.setDate(2024, 2, 30));  // month lengths are not considered
    // The year fills the first four bytes in little-endian order (2024 = 0x07E8), followed by two
    // bytes each for the month (2) and the day (30 = 0x1E).
    EXPECT_EQ(show(p.data()), "E8 07 00 00 02 00 1E 00");
    struct Refused {
        int y, m, d;
    };
    // The accepted years exclude both 1900 and 9999; days are limited to 1 to 31 and months to 1
    // to 12.
    for (const Refused& r : {Refused{1900, 1, 1}, Refused{9999, 1, 1}, Refused{2024, 0, 1},
                             Refused{2024, 13, 1}, Refused{2024, 1, 0}, Refused{2024, 1, 32}}) {
        EXPECT_FALSE(p.setDate(r.y, r.m, r.d)) << r.y << "-" << r.m << "-" << r.d;
    }
    // The refused calls left the fields from the 2024-02-30 call in place.
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.day, 30);
    ASSERT_TRUE(p.setDate(9998, 12, 31));
    // 9998 = 0x270E, month 12 = 0x0C, day 31 = 0x1F.
    EXPECT_EQ(show(p.data()), "0E 27 00 00 0C 00 1F 00");

    // The fields are set directly to bypass `setDate`; `data()` still applies the range and gives
    // empty bytes.
    PackedDate outside;
    outside.year = 0;
    outside.month = 1;
    outside.day = 1;
    EXPECT_TRUE(outside.data().isEmpty());
}

TEST(DateTime, ToPackedDateOnlyInsideItsRange) {
    const PackedDate inside = at(2049, 12, 31).toPackedDate();
    EXPECT_EQ(inside.year, 2049);
    EXPECT_EQ(inside.month, 12);
    EXPECT_EQ(inside.day, 31);
    // Dates outside the `PackedDate` range, such as the 1900 default and the year 9999, convert to
    // all-zero fields instead of being clamped.
    for (const PackedDate& zero : {DateTime().toPackedDate(), at(9999, 1, 1).toPackedDate()}) {
        EXPECT_EQ(zero.year, 0);
        EXPECT_EQ(zero.month, 0);
        EXPECT_EQ(zero.day, 0);
    }
}

}  // namespace
