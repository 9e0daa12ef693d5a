// An independent renderer of the record's reals, built on the exact decimal
// expansion of the double (big-integer arithmetic), for checking the library.
#pragma once

#include <string>

namespace testsupport {

std::string ReferenceReal(double x, int decimals, int exponentDigits);

} // namespace testsupport
