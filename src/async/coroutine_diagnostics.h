// Include last in a file of long coroutines: g++ 12 pairs the coroutine
// frame's class-specific operator new with the wrong delete in its analysis
// of long coroutines (GCC bug 109224) and warns falsely for the rest of the
// file.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
