// Linked into test programs: with ORB_COMMA_LOCALE set, every test of the program runs under a
// locale whose decimal separator is a comma, in C++ (std::locale::global) and, where such a
// locale can be found (LOCPATH may point at a generated one), in C (setlocale). Number texts of
// the protocol must not change.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>

#include <gtest/gtest.h>

namespace {

struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class CommaLocale : public testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("ORB_COMMA_LOCALE")) return;
        std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_ALL, name)) {
                std::printf("C locale %s, decimal point '%s'\n", name, std::localeconv()->decimal_point);
                return;
            }
        std::printf("no comma-decimal C locale found; C++ locale only\n");
    }
};

testing::Environment* const kCommaLocale = testing::AddGlobalTestEnvironment(new CommaLocale);

} // namespace
