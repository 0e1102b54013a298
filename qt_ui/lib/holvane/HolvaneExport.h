#pragma once
// What libholvane.so exports.
#define HOLVANE_API __attribute__((visibility("default")))
