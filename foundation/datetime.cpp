/*
 * Checks and stores calendar dates and times of day, and parses the two times of an X.509 validity
 * SEQUENCE. DateTime keeps year, month, day, hour, minute and second, and recomputes its day of
 * the year and day of the week whenever setDate succeeds. Validity::parse splits the DER SEQUENCE
 * into two elements, and parseTime turns each into a DateTime through setDate and setTime. set
 * then keeps the pair only when notAfter is strictly later. PackedDate is the separate 8-byte
 * record that toPackedDate produces.
 */
#include "foundation/datetime.h"

namespace {

constexpr int kMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int monthLength(int year, int month) {
    if (month == 2 && DateTime::isLeapYear(year)) {
        return 29;
    }
    // Callers check that month is 1 to 12 before calling, so the index stays within the table.
    return kMonthLengths[month - 1];
}

bool isDigit(u8 c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool PackedDate::setDate(int y, int m, int d) {
    if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1901 || y > 9998) {
        return false;
    }
    year = y;
    month = static_cast<std::uint16_t>(m);
    day = static_cast<std::uint16_t>(d);
    return true;
}

ByteArray PackedDate::data() const {
    // Example: 2024-03-15 gives the bytes E8 07 00 00 03 00 0F 00, with the year 2024 = 0x7E8
    // written low byte first.
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1901 || year > 9998) {
        return ByteArray();
    }
    const auto y = static_cast<std::uint32_t>(year);
    const u8 bytes[8] = {
        static_cast<u8>(y),       static_cast<u8>(y >> 8),   static_cast<u8>(y >> 16),
        static_cast<u8>(y >> 24), static_cast<u8>(month),    static_cast<u8>(month >> 8),
        static_cast<u8>(day),     static_cast<u8>(day >> 8),
    };
    return ByteArray(bytes, sizeof bytes);
}

DateTime::DateTime() = default;
DateTime::~DateTime() = default;

bool DateTime::isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool DateTime::isValidDate(int year, int month, int day) {
    // The month range test comes before monthLength, so the table is never read out of range.
    // There is no upper year limit.
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= monthLength(year, month);
}

bool DateTime::isValidTime(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

int DateTime::dayOfYearOf(int year, int month, int day) {
    if (!isValidDate(year, month, day)) {
        return 0;
    }
    // Example: 2024-03-01 gives 1 + 31 + 29 = 61.
    int days = day;
    for (int m = 1; m < month; ++m) {
        days += monthLength(year, m);
    }
    return days;
}

int DateTime::dayOfWeekOf(int year, int month, int day) {
    if (!isValidDate(year, month, day)) {
        return 0;
    }
    // Zeller's congruence: January and February count as months 13 and 14 of the year before.
    int m = month;
    int adjustedYear = year;
    if (m < 3) {
        m += 12;
        adjustedYear -= 1;
    }
    const int c = adjustedYear / 100;
    const int y = adjustedYear % 100;
    const int sum = y + y / 4 + c / 4 - 2 * c + 26 * (m + 1) / 10 + day - 1;
    // In C++, % can return a negative value, hence adding 7 and taking % 7 again. Example:
    // 2000-03-01 gives c = 20, y = 0 and sum = 0 + 0 + 5 - 40 + 10 + 0 = -25. Then -25 % 7 = -4,
    // and adding 7 gives 3, Wednesday. For 2000-01-01 the sum is 125, and 125 % 7 = 6, Saturday.
    return ((sum % 7) + 7) % 7;
}

bool DateTime::setDate(int year, int month, int day) {
    if (!isValidDate(year, month, day)) {
        return false;
    }
    year_ = year;
    month_ = month;
    day_ = day;
    dayOfYear_ = dayOfYearOf(year, month, day);
    dayOfWeek_ = dayOfWeekOf(year, month, day);
    return true;
}

bool DateTime::setTime(int hour, int minute, int second) {
    if (!isValidTime(hour, minute, second)) {
        return false;
    }
    hour_ = hour;
    minute_ = minute;
    second_ = second;
    return true;
}

bool DateTime::operator>(const DateTime& other) const {
    // Fields are compared in order from most to least significant, so the first difference decides
    // the result.
    const int mine[6] = {year_, month_, day_, hour_, minute_, second_};
    const int theirs[6] = {other.year_, other.month_, other.day_, other.hour_, other.minute_, other.second_};
    for (int i = 0; i < 6; ++i) {
        if (mine[i] != theirs[i]) {
            return mine[i] > theirs[i];
        }
    }
    return false;
}

PackedDate DateTime::toPackedDate() const {
    PackedDate packed;
    // A failed setDate leaves the record all zero. This happens, for example, for the default year
    // 1900.
    packed.setDate(year_, month_, day_);
    return packed;
}

Validity::Validity() = default;
Validity::~Validity() = default;

bool Validity::set(const DateTime& notBefore, const DateTime& notAfter) {
    // Equal times are refused as well, because the test is strict.
    if (!(notAfter > notBefore)) {
        return false;
    }
    notBefore_ = notBefore;
    notAfter_ = notAfter;
    return true;
}

bool Validity::parse(const DerElement& validity) {
    // 16 is the universal SEQUENCE tag number.
    if (validity.getTag() != 16) {
        return false;
    }
    DerElementList list;
    if (!list.parse(validity.getValue()) || list.count() != 2) {
        return false;
    }
    DerElement first;
    DerElement second;
    list.getItem(0, first);
    list.getItem(1, second);
    DateTime notBefore;
    DateTime notAfter;
    if (!parseTime(first, notBefore) || !parseTime(second, notAfter)) {
        return false;
    }
    return set(notBefore, notAfter);
}

bool Validity::parseTime(const DerElement& time, DateTime& out) {
    const ByteArray content = time.getValue();
    const u32 n = content.length();
    if (n != 13 && n != 15) {
        return false;
    }
    const u8* c = content.data();
    if (c[n - 1] != 'Z') {
        return false;
    }
    // Every character before the Z must be a digit: a field like "1/" would otherwise pass
    // as 9 and a year like ":0" as 2000.
    for (u32 i = 0; i + 1 < n; ++i) {
        if (!isDigit(c[i])) {
            return false;
        }
    }
    // Each field is two digits. A single pair covers at most 99, so ranges are enforced later by
    // setDate and setTime.
    auto pair = [c](u32 at) { return 10 * (c[at] - '0') + (c[at + 1] - '0'); };
    int year = 0;
    u32 at = 0;
    if (n == 13) {
        const int yy = pair(0);
        // Example: "490101000000Z" becomes 2049 and "500101000000Z" becomes 1950.
        year = yy <= 49 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else {
        year = 100 * pair(0) + pair(2);
        at = 4;
    }
    const int month = pair(at);
    const int day = pair(at + 2);
    const int hour = pair(at + 4);
    const int minute = pair(at + 6);
    // Example: "240301123045Z" yields 2024-03-01 12:30:45. A seconds value of 60 fails in setTime.
    const int second = pair(at + 8);
    if (!out.setDate(year, month, day)) {
        return false;
    }
    return out.setTime(hour, minute, second);
}

void Validity::print() const {}
