#pragma once
// Makes the C library write numbers with a point whatever the process's
// locale: the desktop program takes LC_NUMERIC from the user's environment,
// and a template's output must not change with it. Internal to the template
// engine; it holds for the constructing thread only, until it is destroyed.

#include <clocale>

namespace installer_commons::platform::templating::detail {

class ClassicNumbers {
public:
    ClassicNumbers() : previous_(uselocale(classic())) {}
    ~ClassicNumbers() { uselocale(previous_); }
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;

private:
    static locale_t classic() {
        static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        return locale;
    }

    locale_t previous_;
};

}  // namespace installer_commons::platform::templating::detail
