// The one translation unit that compiles Beast. Everything else includes its
// headers only (BOOST_BEAST_SEPARATE_COMPILATION is set for the whole core).
#if !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "Beast must be built in separate-compilation mode"
#endif

#include <boost/beast/src.hpp>
