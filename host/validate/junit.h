// The validator's run as a JUnit XML report, the format CI systems read.
#ifndef OTHOST_VALIDATE_JUNIT_H
#define OTHOST_VALIDATE_JUNIT_H

#include <string>

#include "validator.h"

namespace othost::validate {

// One test suite per library, one test case per check (per round); the
// seed as a property. Texts that are not UTF-8 (a library named in a code
// page) keep their other bytes as \xHH, so that the file stays valid XML.
std::string JUnitXml(const Report& report);

// `text` as valid UTF-8 without the characters XML 1.0 forbids: each byte
// that is not part of a well-formed UTF-8 character, and each control
// character but tab and line feed, becomes \xHH.
std::string XmlSafeText(const std::string& text);

}  // namespace othost::validate

#endif  // OTHOST_VALIDATE_JUNIT_H
