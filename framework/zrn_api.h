// Visibility of the classes shared by the host and the plug-in.
//
// The plug-in is built with hidden visibility; the framework's classes must
// keep default visibility so that their vtables, type information and
// non-inline operations bind to the ones the loading host process defines.
#pragma once

#define ZRN_API __attribute__((visibility("default")))
