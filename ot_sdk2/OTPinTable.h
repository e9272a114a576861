// A module's pins as data: one table of declarations, in declaration order,
// that GetPinProperties answers from. The module fields that hold the values
// live in each instance, so they come with the call.
#ifndef OT_PIN_TABLE_H
#define OT_PIN_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "OTHostInterface.h"

struct OTPinDeclaration {
    const char* name;
    int32_t direction;           // DR_...
    int32_t datatype;            // DT_...
    const char* default_value;   // initial value as text, or null
    const char* datatype_extra;  // DT_ENUM item list, or a file name's extension, or null
    int32_t flags;               // IO_... bits
};

// Fills *p from declaration `number` of `table`, with `variables[number]` as
// the pin's module field (null for framework storage). False for a number
// past the last declaration, leaving *p as it is.
template <size_t N>
bool OTDeclarePin(const OTPinDeclaration (&table)[N], int number, void* const (&variables)[N], OTPinProperties* p) {
    if (number < 0 || static_cast<size_t>(number) >= N || p == nullptr) return false;
    const OTPinDeclaration& pin = table[number];
    p->variable_address = variables[number];
    p->direction = pin.direction;
    p->datatype = pin.datatype;
    p->name = pin.name;
    p->default_value = pin.default_value;
    p->datatype_extra = pin.datatype_extra;
    p->flags = pin.flags;
    return true;
}

#endif  // OT_PIN_TABLE_H
