// Calendar dates of the certificate classes and the X.509 validity period. Times are taken
// as written in the certificate (UTC); no clock or time zone is consulted.
#pragma once

#include <cstdint>

#include "foundation/asn1.h"

// A small date record with an 8-byte little-endian form (year low 32 bits, month, day).
struct PackedDate {
    std::int64_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;

    // Accepts years 1901 to 9998, months 1 to 12 and days 1 to 31 (month lengths are not
    // considered); anything else is refused and changes nothing.
    bool setDate(int year, int month, int day);
    // Empty when the record is not valid in the sense of setDate.
    ByteArray data() const;
};

// A proleptic Gregorian date with its derived day of the year and of the week, and a time of
// day. Starts as 1900-01-01 00:00:00, a Monday.
class DateTime {
  public:
    DateTime();
    ~DateTime();

    static bool isLeapYear(int year);
    static bool isValidDate(int year, int month, int day);
    static bool isValidTime(int hour, int minute, int second);
    // 0 for an invalid date.
    static int dayOfYearOf(int year, int month, int day);
    // 0 (Sunday) to 6 (Saturday); 0 for an invalid date.
    static int dayOfWeekOf(int year, int month, int day);

    // Both refuse invalid values and then change nothing.
    bool setDate(int year, int month, int day);
    bool setTime(int hour, int minute, int second);

    int year() const { return year_; }
    int month() const { return month_; }
    int day() const { return day_; }
    int dayOfYear() const { return dayOfYear_; }
    int dayOfWeek() const { return dayOfWeek_; }
    int hour() const { return hour_; }
    int minute() const { return minute_; }
    int second() const { return second_; }

    // Later in date and time of day; the derived fields take no part.
    bool operator>(const DateTime& other) const;

    // All-zero record unless the date fits PackedDate's range.
    PackedDate toPackedDate() const;

  private:
    int year_ = 1900;
    int month_ = 1;
    int day_ = 1;
    int dayOfYear_ = 1;
    int dayOfWeek_ = 1;
    int hour_ = 0;
    int minute_ = 0;
    int second_ = 0;
};

// The validity period of a certificate; notAfter is always strictly later than notBefore once
// set.
class Validity {
  public:
    Validity();
    ~Validity();

    bool set(const DateTime& notBefore, const DateTime& notAfter);
    DateTime notBefore() const { return notBefore_; }
    DateTime notAfter() const { return notAfter_; }

    // SEQUENCE of two times; on failure both times stay as they were.
    bool parse(const DerElement& validity);
    // UTCTime YYMMDDHHMMSSZ (YY below 50 is 20YY) or GeneralizedTime YYYYMMDDHHMMSSZ, chosen
    // by the content length. A refused time of day may leave the new date in `out`.
    static bool parseTime(const DerElement& time, DateTime& out);
    void print() const;

  private:
    DateTime notBefore_;
    DateTime notAfter_;
};
