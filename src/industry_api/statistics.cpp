// The statistics report: identity and usage figures of the hand, one
// aligned text block.
#include "grenlow_industry_api_impl.h"

#include <iomanip>
#include <sstream>

namespace grenlow_industry_api {

namespace {

enum class RowFormat { Integer, Decimal, YesNo, Text };

struct ReportRow {
    const char* label;  // 28 characters, so the values start in column 29
    const char* command;  // the text for RowFormat::Text
    RowFormat format;
    int width;
};

constexpr ReportRow IDENTITY_ROWS[] = {
    {"  ............. device S/N: ", "UI[24]", RowFormat::Integer, 10},
    {"  ............. driver S/N: ", "SN[4]", RowFormat::Integer, 10},
    {"  ....... firmware version: ", "UI[23]", RowFormat::Integer, 10},
    {"  ............ API version: ", API_VERSION, RowFormat::Text, 10},
};

constexpr ReportRow USAGE_ROWS[] = {
    {"  ........ number of turns: ", "UF[10]", RowFormat::Decimal, 10},
    {"  ......... power-on hours: ", "UF[11]", RowFormat::Decimal, 10},
    {"  .......... working hours: ", "UF[12]", RowFormat::Decimal, 10},
    {"  ... required maintenance: ", "OB[2]", RowFormat::YesNo, 7},
};

}  // namespace

// Only level 0 is defined; any other level gives an empty text and reads
// nothing, so it can never pass for a report.
std::string GrenlowIndustryAPI::Implementation::getStatisticsExtended(const int& level, const int& attempts) {
    if (level != 0) return {};

    const auto writeRow = [&](std::ostream& out, const ReportRow& row) {
        const double reading = row.format == RowFormat::Text ? 0.0 : getMeasurement(row.command, attempts);
        out << row.label << std::setw(row.width);
        switch (row.format) {
            case RowFormat::Integer: out << truncateToInt(reading); break;
            case RowFormat::Decimal: out << reading; break;
            case RowFormat::YesNo: out << (reading != 0.0); break;
            case RowFormat::Text: out << row.command; break;
        }
        out << "\n";
    };

    std::stringstream report;
    report << " \n";
    report << std::fixed << std::setprecision(2) << std::boolalpha << std::right << std::setfill('0');
    report << " Grenlow Industry:\n";
    for (const ReportRow& row : IDENTITY_ROWS) {
        writeRow(report, row);
        // Only the device serial number is zero-filled.
        report << std::setfill(' ');
    }
    report << " \n";
    report << " Usage Statistics:\n";
    for (const ReportRow& row : USAGE_ROWS) writeRow(report, row);
    report << " \n";
    return report.str();
}

}  // namespace grenlow_industry_api
