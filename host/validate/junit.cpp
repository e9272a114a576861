/*
 * Turns a finished report into JUnit XML, streamed through one tinyxml2 printer with no document
 * tree in between. JUnitXml groups neighbouring results that share a library into a suite and sums
 * up each group before it writes the suite's attributes. Report text goes through XmlSafeText
 * first, which copies the characters CharacterLength accepts and escapes the other bytes; the
 * printer then takes care of the XML entities. Attributes have to follow their OpenElement
 * directly, before any text or child element.
 */
#include "junit.h"

#include <tinyxml2.h>

#include <cstdio>

namespace othost::validate {

namespace {

// The length of the well-formed UTF-8 character at `p` (at most `left`
// bytes), or 0 when it is not one or not a character XML allows.
size_t CharacterLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n') ? 1 : 0;
    size_t length = 0;
    uint32_t code = 0;
    // The ranges leave out bytes that cannot start a character: 0x80 to 0xBF only continue one,
    // 0xC0 and 0xC1 would start overlong forms, and 0xF5 and up lie beyond Unicode.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, code = c & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so that a character cut off at the end of the text is not read past
    // it.
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (p[i] & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF) return 0;                                 // overlong or beyond Unicode
    if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;  // not XML characters
    return length;
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

}  // namespace

std::string XmlSafeText(const std::string& text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t length = CharacterLength(bytes + i, text.size() - i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", bytes[i]);
            out += escape;
            // Only one byte is given up, and the next is tried as a new start: E2 82 41 becomes
            // \xE2\x82A.
            ++i;
        }
    }
    return out;
}

std::string JUnitXml(const Report& report) {
    tinyxml2::XMLPrinter xml;
    xml.PushDeclaration("xml version=\"1.0\" encoding=\"UTF-8\"");
    auto attribute = [&](const char* name, const std::string& value) {
        xml.PushAttribute(name, XmlSafeText(value).c_str());
    };
    xml.OpenElement("testsuites");
    attribute("name", "othost validate");
    attribute("tests", std::to_string(report.summary.checks));
    attribute("failures", std::to_string(report.summary.failed));
    attribute("skipped", std::to_string(report.summary.skipped));
    attribute("time", Seconds(report.summary.seconds));
    // Only neighbours form a suite: libraries a, a, b give two suites, but a, b, a would give
    // three.
    for (size_t i = 0; i < report.results.size();) {
        const std::string& library = report.results[i].library;
        size_t end = i;
        int failures = 0, skipped = 0;
        double time = 0.0;
        for (; end < report.results.size() && report.results[end].library == library; ++end) {
            failures += report.results[end].outcome == Outcome::Fail;
            skipped += report.results[end].outcome == Outcome::Skip;
            time += report.results[end].seconds;
        }
        xml.OpenElement("testsuite");
        attribute("name", library);
        attribute("tests", std::to_string(end - i));
        attribute("failures", std::to_string(failures));
        attribute("skipped", std::to_string(skipped));
        attribute("time", Seconds(time));
        xml.OpenElement("properties");
        xml.OpenElement("property");
        attribute("name", "seed");
        attribute("value", std::to_string(report.seed));
        xml.CloseElement();
        xml.CloseElement();
        for (; i < end; ++i) {
            const CheckResult& r = report.results[i];
            xml.OpenElement("testcase");
            attribute("classname", library);
            attribute("name", r.check + (r.round > 1 ? " (round " + std::to_string(r.round) + ")" : ""));
            attribute("time", Seconds(r.seconds));
            if (r.outcome == Outcome::Pass) {
                xml.OpenElement("system-out");
                xml.PushText(XmlSafeText(r.detail).c_str());
            } else {
                xml.OpenElement(r.outcome == Outcome::Fail ? "failure" : "skipped");
                attribute("message", r.detail);
            }
            // The first call closes system-out, failure or skipped, the second the testcase.
            xml.CloseElement();
            xml.CloseElement();
        }
        xml.CloseElement();
    }
    xml.CloseElement();
    // The text belongs to the printer, so it is copied into the returned string before the printer
    // goes.
    return xml.CStr();
}

}  // namespace othost::validate
